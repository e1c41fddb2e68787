/*
 * Tests pack and unpack as builtins called by name with PHP values, where the engine tests use
 * plain bytes. Results are compared in rendered form, in which "-" stands for a call that was not
 * handled and "F" for false. The cases cover value conversion, key writing, offsets and the array
 * size limit, and the last test compares unpack with an installed php.
 */
#include <gtest/gtest.h>

#include "php_vm_builtins/data_testing.hpp"
#include "php_vm_builtins/php_oracle_testing.hpp"
#include "php_vm_value/run_budget.hpp"

namespace php_vm::builtins {
namespace {

using namespace testing;
using namespace data_testing;

TEST(PackBuiltin, ConvertsValuesAndMapsOutcomes) {
  EXPECT_EQ(render(call("pack", {})), render(S("")));
  EXPECT_EQ(render(call("pack", {S("nvc*"), I(0x1234), I(0x5678), I(65), I(66)})),
            render(S("\x12\x34\x78\x56\x41\x42")));
  // 300.7 becomes the integer 300, or 0x12C, and C keeps its low byte 0x2C.
  EXPECT_EQ(render(call("pack", {S("C"), F(300.7)})), render(S("\x2c")));
  // Null, true, "7abc" and a one-element array convert to 0, 1, 7 and 1. The explicit length keeps
  // the leading NUL in the expected string.
  EXPECT_EQ(render(call("pack", {S("CCCC"), N(), B(true), S("7abc"), L({I(1)})})),
            render(S(std::string("\x00\x01\x07\x01", 4))));
  EXPECT_EQ(render(call("pack", {S("N")})), "-");
  EXPECT_EQ(render(call("pack", {S("Z5N"), I(1)})), "-");
  EXPECT_EQ(render(call("pack", {S("a999999999"), S("x")})), "F");
  EXPECT_EQ(render(call("pack", {S("H*"), S("3c3f706870")})), render(S("<?php")));
}

TEST(UnpackBuiltin, KeysAndArguments) {
  EXPECT_EQ(render(call("unpack", {S("C")})), "[]");
  EXPECT_EQ(render(call("unpack", {S("nlen/a*rest"), S(std::string("\x00\x05hello", 7))})),
            render(A({{K("len"), I(5)}, {K("rest"), S("hello")}})));
  EXPECT_EQ(render(call("unpack", {S("C2k"), S("AB")})),
            render(A({{K("k1"), I(65)}, {K("k2"), I(66)}})));
  // The engine returns two entries for x; writing them to the array in order leaves the later
  // value, 66.
  EXPECT_EQ(render(call("unpack", {S("Cx/Cx"), S("AB")})), render(A({{K("x"), I(66)}})));
  EXPECT_EQ(render(call("unpack", {S("C"), S("AB"), I(1)})), render(A({{K(1), I(66)}})));
  EXPECT_EQ(render(call("unpack", {S("C"), S("A"), I(-1)})), "[]");
  EXPECT_EQ(render(call("unpack", {S("a3"), S("A"), I(-1)})), render(A({{K(1), S("")}})));
  EXPECT_EQ(render(call("unpack", {S("C99999999999999999999"), S("A")})), "-");
}

TEST(UnpackBuiltin, ResultsPastTheRunLimitGiveFalse) {
  // Must stay in scope for both calls: under this budget four entries still fit, and a fifth turns
  // the result into false.
  value::ScopedRunBudget budget(1 << 20, 4, SIZE_MAX);
  EXPECT_EQ(render(call("unpack", {S("C*"), S("ABCD")})),
            render(A({{K(1), I(65)}, {K(2), I(66)}, {K(3), I(67)}, {K(4), I(68)}})));
  EXPECT_EQ(render(call("unpack", {S("C*"), S("ABCDE")})), "F");
}

TEST(UnpackBuiltin, MatchesReferenceInterpreter) {
  if (!php_available()) GTEST_SKIP() << "php not installed";
  // The data mixes signs and byte orders: FF FF FF FE under N is 4294967294, 01 02 under v is 513
  // and 80 under c is -128.
  struct Case {
    std::string format;
    std::string data;
  } const kCases[] = {
      {"nlen/a*rest", std::string("\x00\x05hello", 7)},
      {"C2", "AB"},
      {"A*", std::string("ab \0 ", 5)},
      {"H*", "\x4a\x0f"},
      {"h*", "\x4a\x0f"},
      {"x2/C", "ABC"},
      {"Nbig/vsmall/cneg", "\xff\xff\xff\xfe\x01\x02\x80"},
      {"V2", std::string("\x01\x00\x00\x00\x02\x00\x00\x00", 8)},
      {"c2x/Cy", "\xfe\x7f\x80"},
  };
  // The script starts with this text because the lines added below call r(), whose output must
  // match render() character for character.
  std::string code = kPhpRender;
  std::string want;
  for (const auto& c : kCases) {
    // The data travels as hex, so bytes such as 0xFF and NUL reach php unchanged.
    code += "echo r(unpack('" + c.format + "', " + php_bytes_literal(c.data) + ")), \"\\n\";\n";
    want += render(call("unpack", {S(c.format), S(c.data)})) + "\n";
  }
  const auto out = run_php(code);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, want);
}

}  // namespace
}  // namespace php_vm::builtins
