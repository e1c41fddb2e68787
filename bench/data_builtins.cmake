qv_bench(NAME data_builtins SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/data_builtins.cpp DEPS qv_php_vm_builtins qv_php_vm_value)
