qv_fuzz(NAME safe_exec SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/safe_exec.cpp DEPS qv_deobfuscator_helpers)
if(NOT QV_FUZZ)
  # The replay driver uses std::sort without <algorithm>; g++ 12 needs it spelled out.
  target_compile_options(fuzz_safe_exec PRIVATE "SHELL:-include algorithm")
endif()
