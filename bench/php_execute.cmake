qv_bench(NAME php_execute SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/php_execute.cpp DEPS qv_php_vm_evaluator)
