qv_fuzz(NAME zip_reader SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/zip_reader.cpp DEPS qv_archive)
