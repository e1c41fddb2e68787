qv_fuzz(NAME glob SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/glob.cpp DEPS qv_utils)
