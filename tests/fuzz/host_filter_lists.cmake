qv_fuzz(NAME host_filter_lists SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/host_filter_lists.cpp DEPS qv_filters qv_utils)
