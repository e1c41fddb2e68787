qv_fuzz(NAME hs_db_load SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/hs_db_load.cpp DEPS qv_hyperscan)
if(NOT QV_FUZZ)
  # The replay driver uses std::sort without including <algorithm>.
  target_compile_options(fuzz_hs_db_load PRIVATE -include algorithm)
endif()
