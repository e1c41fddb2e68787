qv_bench(NAME signatures_load SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/signatures_load.cpp
  DEPS qv_signatures qv_test_support qv_utils)
