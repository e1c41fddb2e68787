qv_fuzz(NAME text_decoding SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/text_decoding.cpp DEPS qv_utils)
if(NOT QV_FUZZ)
  # The replay driver uses std::sort without <algorithm>; g++ 12 needs it spelled out.
  target_compile_options(fuzz_text_decoding PRIVATE "SHELL:-include algorithm")
endif()
