qv_fuzz(NAME safe_exec SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/safe_exec.cpp DEPS qv_deobfuscator_helpers)
