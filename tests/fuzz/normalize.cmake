qv_fuzz(NAME normalize SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/normalize.cpp
        DEPS qv_scanner_normalize qv_scanner_php_tokenizer qv_utils)
