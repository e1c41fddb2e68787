qv_fuzz(NAME sigdb_load SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sigdb_load.cpp DEPS qv_signatures)
if(NOT QV_FUZZ)
  # The replay driver uses std::sort without including <algorithm>.
  target_compile_options(fuzz_sigdb_load PRIVATE -include algorithm)
endif()
