qv_fuzz(NAME inline_base64 SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/inline_base64.cpp
        DEPS qv_scanner_content qv_test_support qv_utils ZLIB::ZLIB)
