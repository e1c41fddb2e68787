qv_fuzz(NAME host_filter_lists SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/host_filter_lists.cpp DEPS qv_filters)
if(NOT QV_FUZZ)
  # The replay driver uses std::sort without <algorithm>; g++ 12 needs it spelled out.
  target_compile_options(fuzz_host_filter_lists PRIVATE "SHELL:-include algorithm")
endif()
