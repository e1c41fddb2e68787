qv_fuzz(NAME content_core SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/content_core.cpp DEPS qv_scanner)
if(NOT QV_FUZZ)
  # The replay driver uses std::sort without <algorithm>; g++ 12 needs it spelled out.
  target_compile_options(fuzz_content_core PRIVATE "SHELL:-include algorithm")
endif()
