qv_bench(NAME builtins SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/builtins.cpp DEPS qv_php_vm_builtins)
