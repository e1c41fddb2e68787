qv_bench(NAME fastpath SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fastpath.cpp
  DEPS qv_prefilter qv_test_support)
