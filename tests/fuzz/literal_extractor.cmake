qv_fuzz(NAME literal_extractor SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/literal_extractor.cpp DEPS qv_prefilter qv_utils)
