qv_bench(NAME content_pipeline SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/content_pipeline.cpp
         DEPS qv_scanner_content qv_scanner_content_testing qv_scanner_normalize qv_signatures
         qv_utils)
