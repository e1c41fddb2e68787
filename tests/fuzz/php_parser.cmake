qv_fuzz(NAME php_parser SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/php_parser.cpp DEPS qv_php_vm)
