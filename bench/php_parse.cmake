qv_bench(NAME php_parse SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/php_parse.cpp DEPS qv_php_vm)
