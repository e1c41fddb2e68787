qv_fuzz(NAME data_decoders SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/data_decoders.cpp DEPS qv_php_vm_builtins qv_php_vm_value)
