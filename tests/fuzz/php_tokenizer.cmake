qv_fuzz(NAME php_tokenizer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/php_tokenizer.cpp DEPS qv_php_vm)
