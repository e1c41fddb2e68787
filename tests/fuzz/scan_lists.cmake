qv_fuzz(NAME scan_lists SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/scan_lists.cpp DEPS qv_scanner qv_whitelist qv_utils)
