qv_fuzz(NAME cloud_replies SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cloud_replies.cpp
  DEPS qv_cloudscan qv_cis)
