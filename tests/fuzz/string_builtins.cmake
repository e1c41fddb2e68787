qv_fuzz(NAME string_builtins SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/string_builtins.cpp
        DEPS qv_php_vm_builtins qv_php_vm_builtins_hooks)
