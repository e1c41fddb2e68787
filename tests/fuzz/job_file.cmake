qv_fuzz(NAME job_file SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/job_file.cpp DEPS qv_resident)
