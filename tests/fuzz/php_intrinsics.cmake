qv_fuzz(NAME php_intrinsics SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/php_intrinsics.cpp DEPS qv_php_vm_evaluator_intrinsics)
