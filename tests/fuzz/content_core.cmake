qv_fuzz(NAME content_core SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/content_core.cpp DEPS qv_scanner_content qv_signatures)
