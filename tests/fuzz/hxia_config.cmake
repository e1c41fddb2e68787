qv_fuzz(NAME hxia_config SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/hxia_config.cpp DEPS qv_hxia_config)
if(NOT QV_FUZZ)
  # The replay driver uses std::sort without <algorithm>; g++ 12 needs it spelled out.
  target_compile_options(fuzz_hxia_config PRIVATE "SHELL:-include algorithm")
endif()
