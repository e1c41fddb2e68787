qv_bench(NAME comment_run SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/comment_run.cpp
         DEPS qv_scanner_content qv_pcre2_utils qv_signatures qv_utils)
