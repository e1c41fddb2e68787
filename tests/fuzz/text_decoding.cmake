qv_fuzz(NAME text_decoding SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/text_decoding.cpp DEPS qv_utils)
