qv_fuzz(NAME php_tokenizer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/php_tokenizer.cpp DEPS qv_php_vm)
# The shared replay driver relies on <algorithm> arriving through other headers.
if(NOT QV_FUZZ)
  target_compile_options(fuzz_php_tokenizer PRIVATE -include algorithm)
endif()
