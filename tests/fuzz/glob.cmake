qv_fuzz(NAME glob SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/glob.cpp DEPS qv_utils)
if(NOT QV_FUZZ)
  # The replay driver uses std::sort without <algorithm>; g++ 12 needs it spelled out.
  target_compile_options(fuzz_glob PRIVATE "SHELL:-include algorithm")
endif()
