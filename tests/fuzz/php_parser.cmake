qv_fuzz(NAME php_parser SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/php_parser.cpp DEPS qv_php_vm)
# The shared replay driver relies on <algorithm> arriving through other headers.
if(NOT QV_FUZZ)
  target_compile_options(fuzz_php_parser PRIVATE -include algorithm)
endif()
