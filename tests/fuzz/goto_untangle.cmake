qv_fuzz(NAME goto_untangle SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/goto_untangle.cpp DEPS qv_deobfuscator)
if(NOT QV_FUZZ)
  # The replay driver uses std::sort without <algorithm>; g++ 12 needs it spelled out.
  target_compile_options(fuzz_goto_untangle PRIVATE "SHELL:-include algorithm")
endif()
