/*
 * Checks the byte engines directly, with no PHP values involved, and then against a real php
 * interpreter when one is installed. FakeArgs supplies each argument in both its text and its
 * integer form, and the table tests run a format and compare status and bytes, or the entries as
 * rendered text. Separate tests cover the length bound, the entry bound and refused formats. The
 * oracle test sends its cases to php as one script and compares the whole output.
 */
#include "php_vm_builtins/pack_core.hpp"

#include <gtest/gtest.h>

#include "php_vm_builtins/php_oracle_testing.hpp"
#include "utils/hex.hpp"

namespace php_vm::builtins::packing {
namespace {

// Arguments given as (text, integer) pairs, as the value conversions would make them.
class FakeArgs : public PackArgs {
 public:
  struct Arg {
    std::string text;
    std::int64_t integer;
  };
  explicit FakeArgs(std::vector<Arg> args) : args_(std::move(args)) {}
  std::size_t count() const override { return args_.size(); }
  // at() throws on a bad index, so an engine that reads past count() fails the test instead of
  // reading stray memory.
  std::string text(std::size_t i) const override { return args_.at(i).text; }
  std::int64_t integer(std::size_t i) const override { return args_.at(i).integer; }

 private:
  std::vector<Arg> args_;
};

FakeArgs::Arg s(std::string t) { return {t, 0}; }
// Fills both forms, so a number also works under a text code; s leaves the integer form at 0.
FakeArgs::Arg n(std::int64_t v) { return {std::to_string(v), v}; }

constexpr std::size_t kMax = 2 * 1024 * 1024;

// Expected bytes that contain NULs are built with an explicit length, since a plain literal would
// end at the first one. In the first row n writes 0x1234 high byte first, v writes 0x5678 low byte
// first, and c* takes the two values left.
TEST(Pack, FormatTable) {
  struct Case {
    std::string format;
    std::vector<FakeArgs::Arg> args;
    PackStatus status;
    std::string bytes;
  } const kCases[] = {
      {"nvc*", {n(0x1234), n(0x5678), n(65), n(66)}, PackStatus::kOk, "\x12\x34\x78\x56\x41\x42"},
      {"A5a3", {s("ab"), s("x")}, PackStatus::kOk, std::string("ab   x\0\0", 8)},
      {"a2", {s("hello")}, PackStatus::kOk, "he"},
      {"a*", {s("hello")}, PackStatus::kOk, "hello"},
      {"a0", {s("hello")}, PackStatus::kOk, ""},
      {"H3", {s("abc")}, PackStatus::kOk, "\xab\xc0"},
      {"h*", {s("1f")}, PackStatus::kOk, "\xf1"},
      {"H*", {s("4g")}, PackStatus::kOk, "\x40"},
      {"N", {}, PackStatus::kNotHandled, ""},
      {"N*", {}, PackStatus::kOk, ""},
      {"Z5", {s("x")}, PackStatus::kOk, ""},
      {"Z5N", {n(1)}, PackStatus::kNotHandled, ""},
      {"C", {n(300)}, PackStatus::kOk, "\x2c"},
      {"NV", {n(0x01020304), n(-1)}, PackStatus::kOk, "\x01\x02\x03\x04\xff\xff\xff\xff"},
      {"", {n(1)}, PackStatus::kOk, ""},
      {"C99999999999999999999", {n(1)}, PackStatus::kNotHandled, ""},
      {"a999999999", {s("x")}, PackStatus::kTooLong, ""},
      {"C3", {n(1), n(2)}, PackStatus::kNotHandled, ""},
  };
  for (const auto& c : kCases) {
    const auto r = pack(c.format, FakeArgs(c.args), kMax);
    EXPECT_EQ(r.status, c.status) << c.format;
    EXPECT_EQ(r.bytes, c.bytes) << c.format;
  }
}

// a10 fills the bound of 10 exactly and passes; one more byte from C does not. 22 hex digits need
// 11 bytes. The last count is 2^64 - 1, the largest that read_repeat accepts, so it must fail on
// length and not on parsing.
TEST(Pack, StopsAtTheLengthLimitWithoutBuilding) {
  EXPECT_EQ(pack("a10", FakeArgs({s("x")}), 10).status, PackStatus::kOk);
  EXPECT_EQ(pack("a10C", FakeArgs({s("x"), n(1)}), 10).status, PackStatus::kTooLong);
  EXPECT_EQ(pack("H*", FakeArgs({s(std::string(22, 'a'))}), 10).status, PackStatus::kTooLong);
  EXPECT_EQ(pack("A18446744073709551615", FakeArgs({s("x")}), kMax).status, PackStatus::kTooLong);
}

// Strings are quoted and integers are not, so an entry keyed 1 differs from one keyed '1'.
// Duplicate keys stay visible because nothing is merged.
std::string render(const std::vector<UnpackEntry>& entries) {
  std::string out;
  auto part = [](const UnpackScalar& v) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    return "'" + std::get<std::string>(v) + "'";
  };
  for (const auto& e : entries) out += part(e.key) + "=>" + part(e.value) + ";";
  return out;
}

// An offset of -1 cast to unsigned stands for a position far past the data: C then gives nothing,
// while a3 still gives an entry with an empty string. C/X/C steps back one byte and reads the same
// A twice, under keys 1 and 2.
TEST(Unpack, FormatTable) {
  struct Case {
    std::string format;
    std::string data;
    std::uint64_t offset;
    std::string want;
  } const kCases[] = {
      {"nlen/a*rest", std::string("\x00\x05hello", 7), 0, "'len'=>5;'rest'=>'hello';"},
      {"C2", "AB", 0, "1=>65;2=>66;"},
      {"C2k", "AB", 0, "'k1'=>65;'k2'=>66;"},
      {"C*/N", "\x01\x02\x03\x04", 0, "1=>1;2=>2;3=>3;4=>4;"},
      {"N", "abc", 0, ""},
      {"a5", "abc", 0, "1=>'abc';"},
      {"A*", std::string("ab \0 ", 5), 0, "1=>'ab';"},
      {"A*", "ab\t\n", 0, "1=>'ab\t\n';"},
      {"H*", "\x4a\x0f", 0, "1=>'4a0f';"},
      {"H3", "\x4a\x0f", 0, "1=>'4a0';"},
      {"h*", "\x4a\x0f", 0, "1=>'a4f0';"},
      {"x2/C", "ABC", 0, "1=>67;"},
      {"x9/a*", "ABC", 0, "1=>'';"},
      {"C/X/C", "A", 0, "1=>65;2=>65;"},
      {"Z*", "AB", 0, ""},
      {"C/Z/C", "AB", 0, "1=>65;"},
      {"C", "A", static_cast<std::uint64_t>(-1), ""},
      {"a3", "A", static_cast<std::uint64_t>(-1), "1=>'';"},
      {"c", "\xff", 0, "1=>-1;"},
      {"nx/vy", "\x01\x02\x01\x02", 0, "'x'=>258;'y'=>513;"},
      {"V", "\xff\xff\xff\xff", 0, "1=>4294967295;"},
      {"C", "AB", 1, "1=>66;"},
      {"Cx/Cx", "AB", 0, "'x'=>65;'x'=>66;"},  // the caller's key write keeps one entry
      {"X*/C", "AB", 0, "1=>65;"},
      {"", "AB", 0, ""},
  };
  for (const auto& c : kCases) {
    // The bound of 10000 lies far above what the rows produce, and the null pointer shows that the
    // truncated flag is optional.
    const auto r = unpack(c.format, c.data, c.offset, 10000, nullptr);
    ASSERT_TRUE(r) << c.format;
    EXPECT_EQ(render(*r), c.want) << c.format;
  }
}

// The first count does not fit 64 bits, and a lone 0xFF byte is not valid UTF-8. Both must give no
// result at all, which differs from an empty list.
TEST(Unpack, RefusesBadCountsAndNames) {
  EXPECT_EQ(unpack("C99999999999999999999", "A", 0, 100, nullptr), std::nullopt);
  EXPECT_EQ(unpack("Ck\xff", "A", 0, 100, nullptr), std::nullopt);
}

TEST(Unpack, ReportsWhenTheEntryBoundIsReached) {
  bool truncated = false;
  const auto r = unpack("C*", std::string(50, 'a'), 0, 10, &truncated);
  ASSERT_TRUE(r);
  EXPECT_TRUE(truncated);
  EXPECT_EQ(r->size(), 10u);
  // truncated is still true from the first call, so this also checks that unpack resets it. Ten
  // entries against a bound of 10 are full but not cut short.
  const auto ok = unpack("C*", std::string(10, 'a'), 0, 10, &truncated);
  EXPECT_FALSE(truncated);
}

TEST(PackOracle, MatchesReferenceInterpreter) {
  if (!testing::php_available()) GTEST_SKIP() << "php not installed";
  // args and php_args must describe the same values, since one feeds the engine and the other goes
  // into the script as PHP source.
  struct Case {
    std::string format;
    std::vector<FakeArgs::Arg> args;
    std::string php_args;
  } const kCases[] = {
      {"nvc*", {n(0x1234), n(0x5678), n(65), n(66)}, "0x1234, 0x5678, 65, 66"},
      {"A5a3", {s("ab"), s("x")}, "'ab', 'x'"},
      {"a2A*", {s("hello"), s("world")}, "'hello', 'world'"},
      {"H3h*H*", {s("abc"), s("1f"), s("4142")}, "'abc', '1f', '4142'"},
      {"NnVvCc", {n(-2), n(70000), n(1), n(2), n(300), n(-1)}, "-2, 70000, 1, 2, 300, -1"},
  };
  std::string code = "<?php\n";
  std::string want;
  for (const auto& c : kCases) {
    // Hex output keeps arbitrary bytes intact on the way back. The format goes into a
    // single-quoted PHP literal unescaped, so it must hold no quote or backslash.
    code += "echo bin2hex(pack('" + c.format + "', " + c.php_args + ")), \"\\n\";\n";
    want += utils::hex::encode_bytes(pack(c.format, FakeArgs(c.args), kMax).bytes) + "\n";
  }
  const auto out = testing::run_php(code);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, want);
}

}  // namespace
}  // namespace php_vm::builtins::packing
