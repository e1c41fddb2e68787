qv_bench(NAME adversarial_passes SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/adversarial_passes.cpp
         DEPS qv_scanner_content qv_deobfuscator qv_test_support qv_utils ZLIB::ZLIB)
