qv_fuzz(NAME hxia_config SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/hxia_config.cpp DEPS qv_hxia_config)
