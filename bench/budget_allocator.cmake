qv_bench(NAME budget_allocator SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/budget_allocator.cpp DEPS qv_utils)
