// Compiled only to build the test binaries' precompiled gtest headers; gtest_main runs nothing.
