qv_fuzz(NAME goto_untangle SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/goto_untangle.cpp DEPS qv_deobfuscator qv_utils)
