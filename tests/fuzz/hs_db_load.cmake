qv_fuzz(NAME hs_db_load SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/hs_db_load.cpp DEPS qv_hyperscan qv_utils)
