qv_fuzz(NAME cache_record SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cache_record.cpp DEPS qv_dazozavod)
