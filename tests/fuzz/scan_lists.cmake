qv_fuzz(NAME scan_lists SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/scan_lists.cpp DEPS qv_scanner qv_whitelist)
if(NOT QV_FUZZ)
  # The replay driver uses std::sort without <algorithm>; g++ 12 needs it spelled out.
  target_compile_options(fuzz_scan_lists PRIVATE "SHELL:-include algorithm")
endif()
