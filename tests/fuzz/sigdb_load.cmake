qv_fuzz(NAME sigdb_load SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sigdb_load.cpp DEPS qv_signatures qv_utils)
