qv_fuzz(NAME literal_extractor SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/literal_extractor.cpp DEPS qv_prefilter)
if(NOT QV_FUZZ)
  # The replay driver uses std::sort without including <algorithm>.
  target_compile_options(fuzz_literal_extractor PRIVATE -include algorithm)
endif()
