qv_bench(NAME walk SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/walk.cpp DEPS qv_scanner_finder qv_scanner_finder_testing qv_filters)
