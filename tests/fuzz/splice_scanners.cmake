qv_fuzz(NAME splice_scanners SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/splice_scanners.cpp DEPS qv_php_vm)
