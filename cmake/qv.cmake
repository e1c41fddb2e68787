# Helpers that keep each module's CMakeLists.txt to a few lines.

# The warning set, and -Werror with QV_WERROR, reach every target of the tree: libraries, tests,
# the executable, benchmarks and fuzz targets alike, so no file is built outside them.
set(QV_WARNINGS -Wall -Wextra -Wno-unused-parameter)
if(QV_WERROR)
  list(APPEND QV_WARNINGS -Werror)
endif()
if(QV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(QV_SANITIZE=1)
endif()
if(QV_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # clang links its runtime statically, operators new and delete included, and those clash with
    # the budget's own (utils_global_alloc). With the shared runtime, as g++ links it, the
    # executable's operators win.
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-runtime-dir
                    OUTPUT_VARIABLE qv_sanitizer_runtime_dir OUTPUT_STRIP_TRAILING_WHITESPACE)
    add_link_options(-shared-libsan "LINKER:-rpath,${qv_sanitizer_runtime_dir}")
    add_library(qv_tsan_symbolizer OBJECT ${CMAKE_CURRENT_LIST_DIR}/tsan_symbolizer.cpp)
    target_compile_options(qv_tsan_symbolizer PRIVATE ${QV_WARNINGS})
    link_libraries($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:qv_tsan_symbolizer>)
  endif()
  add_compile_definitions(QV_TSAN=1)
endif()
# For every target declared from here on; after the sanitizer options, so that command lines keep
# their order of flags.
add_compile_options(${QV_WARNINGS})

# Compile options of the libraries alone (the modules, their *_testing libraries and the test
# support), not of the test files that call them: an instrumented build optimises the code its
# tests spend their time in, while the many test files, which run little of their own, build
# quickly without optimisation.
set(QV_LIBRARY_OPTIONS "" CACHE STRING "Extra compile options of the libraries, not of test code")
# And those of the test files alone. The release build compiles them at -O1 (Makefile): they test
# the optimised libraries and run little of their own, and at -O3 they were over half of its
# compile time.
set(QV_TEST_OPTIONS "" CACHE STRING "Extra compile options of the test files")

# Every test file includes gtest, whose headers (most of the standard library with them) were
# about half of each test file's compile time, in every build of the tree: they are compiled once
# per build and reused by every test binary. Only gtest, which each test file includes anyway, so
# that no test file sees a declaration it would not see without it.
option(QV_TEST_PCH "Compile gtest's headers once per build for all test binaries" ON)
if(QV_TEST_PCH)
  add_executable(qv_test_pch ${CMAKE_CURRENT_LIST_DIR}/test_pch.cpp)
  target_link_libraries(qv_test_pch PRIVATE GTest::gtest GTest::gtest_main)
  target_compile_options(qv_test_pch PRIVATE ${QV_TEST_OPTIONS})
  target_precompile_headers(qv_test_pch PRIVATE <gtest/gtest.h>)
endif()
function(qv_test_pch target)
  if(QV_TEST_PCH)
    target_precompile_headers(${target} REUSE_FROM qv_test_pch)
  endif()
endfunction()

# A gtest binary runs as this many CTest entries, each with its share of the tests, so that a
# slow binary (the sanitizer build multiplies run times) does not serialise the end of a run.
set(QV_TEST_SHARDS 4 CACHE STRING "CTest entries per unit-test binary")
set(QV_E2E_TEST_SHARDS 8 CACHE STRING "CTest entries for the end-to-end test binary")

# qv_add_sharded_test(binary shards): registers `binary` as `shards` CTest entries named
# binary, binary.1, ... that split its tests with gtest's sharding variables. Each entry leaves
# its results in test-results/<entry>.xml, from which scripts/skipped-tests.py lists the tests
# that skipped (CTest counts a binary whose tests skipped as passed).
function(qv_add_sharded_test bin shards)
  set(names)
  math(EXPR last "${shards} - 1")
  foreach(i RANGE ${last})
    if(i EQUAL 0)
      set(name ${bin})
    else()
      set(name ${bin}.${i})
    endif()
    list(APPEND names ${name})
    add_test(NAME ${name}
             COMMAND ${bin} --gtest_brief=1 --gtest_output=xml:${CMAKE_BINARY_DIR}/test-results/${name}.xml
             WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
    set_tests_properties(${name} PROPERTIES TIMEOUT 600
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}")
  endforeach()
  set_property(GLOBAL PROPERTY ${bin}_ENTRIES ${names})
endfunction()

# qv_long_tests(binary test...): each test (Suite.Name) of a sharded binary that takes minutes in
# the instrumented builds runs alone, as entry binary.Suite.Name, which CTest starts before all
# others; the shards leave it out. In a shard, a long test would start behind the tests before
# it, and late when the shard itself does, and set the end of the whole run.
function(qv_long_tests bin)
  get_property(names GLOBAL PROPERTY ${bin}_ENTRIES)
  list(JOIN ARGN ":" long)
  set_property(TEST ${names} APPEND PROPERTY ENVIRONMENT "GTEST_FILTER=-${long}")
  foreach(test ${ARGN})
    set(name ${bin}.${test})
    add_test(NAME ${name}
             COMMAND ${bin} --gtest_brief=1 --gtest_filter=${test}
                     --gtest_output=xml:${CMAKE_BINARY_DIR}/test-results/${name}.xml
             WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
    # A test renamed without its entry here would leave the entry running nothing.
    set_tests_properties(${name} PROPERTIES TIMEOUT 600 COST 1000
      FAIL_REGULAR_EXPRESSION "\\] 0 tests from 0 test suites ran")
  endforeach()
endfunction()

# qv_test_cost(binary cost): CTest starts the entries of a higher COST first. A fresh build has
# no timings of its own and runs entries in the order they were added, so a slow binary added
# late would start last and set the end of the whole run.
function(qv_test_cost bin cost)
  get_property(names GLOBAL PROPERTY ${bin}_ENTRIES)
  if(names)
    set_tests_properties(${names} PROPERTIES COST ${cost})
  endif()
endfunction()

# Everything the quorvane executable links; modules append themselves with QV_IN_MAIN.
add_library(qv_main_deps INTERFACE)

# qv_module(NAME name [DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...] [NO_MAIN] [OWN_TEST_MAIN])
# Builds library qv_<name> from every *.cpp in the calling folder except *_test.cpp and
# *_testing.cpp, and, when *_test.cpp files exist, test binary qv_<name>_test registered with
# CTest. Test-only code shared by tests and benchmarks is named *_testing.hpp/.cpp: it becomes
# library qv_<name>_testing (with the module and its TEST_DEPS), which the module's test binary
# links and no library or executable of the product does.
# OWN_TEST_MAIN: one of the tests defines main() (for a child mode chosen before gtest starts)
# instead of gtest's.
function(qv_module)
  cmake_parse_arguments(M "NO_MAIN;OWN_TEST_MAIN" "NAME" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB testing CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_testing.cpp)
  file(GLOB testing_headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_testing.hpp)
  if(tests OR testing)
    list(REMOVE_ITEM srcs ${tests} ${testing})
  endif()
  set(lib qv_${M_NAME})
  if(srcs)
    add_library(${lib} STATIC ${srcs})
    target_include_directories(${lib} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${lib} PUBLIC ${M_DEPS} fmt::fmt PRIVATE ${M_PRIVATE_DEPS})
    target_compile_options(${lib} PRIVATE ${QV_LIBRARY_OPTIONS})
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${lib} INTERFACE ${M_DEPS} fmt::fmt)
  endif()
  if(NOT M_NO_MAIN)
    target_link_libraries(qv_main_deps INTERFACE ${lib})
  endif()
  if(testing)
    add_library(${lib}_testing STATIC ${testing})
    target_include_directories(${lib}_testing PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${lib}_testing PUBLIC ${lib} ${M_TEST_DEPS})
    target_compile_options(${lib}_testing PRIVATE ${QV_LIBRARY_OPTIONS})
  elseif(testing_headers)
    add_library(${lib}_testing INTERFACE)
    target_include_directories(${lib}_testing INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${lib}_testing INTERFACE ${lib} ${M_TEST_DEPS})
  endif()
  if(tests)
    set(tbin ${lib}_test)
    add_executable(${tbin} ${tests})
    target_include_directories(${tbin} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${tbin} PRIVATE ${lib} ${M_TEST_DEPS} GTest::gtest GTest::gmock)
    if(TARGET ${lib}_testing)
      target_link_libraries(${tbin} PRIVATE ${lib}_testing)
    endif()
    if(NOT M_OWN_TEST_MAIN)
      target_link_libraries(${tbin} PRIVATE GTest::gtest_main)
    endif()
    target_compile_definitions(${tbin} PRIVATE
      QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QV_BINARY_DIR="${CMAKE_BINARY_DIR}"
      QV_CORPUS_DIR="${QV_CORPUS_DIR}")
    target_compile_options(${tbin} PRIVATE ${QV_TEST_OPTIONS})
    qv_test_pch(${tbin})
    qv_add_sharded_test(${tbin} ${QV_TEST_SHARDS})
  endif()
endfunction()
