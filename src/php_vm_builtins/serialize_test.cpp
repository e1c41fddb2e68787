/*
 * Checks the serialize, JSON and print builtins by name through the shared call helper, comparing
 * their results as rendered text. Expected values are mostly PhpValues passed through the same
 * render, so input and expectation meet in one notation where F is false and N is null. Besides
 * ordinary values, the tests fix which malformed input is tolerated and which limits on nesting,
 * array size, output size and time end a call. One test compares unserialize with an installed php
 * interpreter and is skipped when there is none.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "php_vm_builtins/data_testing.hpp"
#include "php_vm_builtins/php_oracle_testing.hpp"
#include "php_vm_builtins_hooks/deadline.hpp"
#include "php_vm_value/run_budget.hpp"

namespace php_vm::builtins {
namespace {

using namespace testing;
using namespace data_testing;

std::string unser(std::string_view text) { return render(call("unserialize", {S(text)})); }

TEST(Unserialize, FormsAndFailures) {
  // The rows separate tolerated damage from failure. A cut-off array keeps the elements read so
  // far, a repeated key keeps its last value, and an array used as a key becomes "Array". A bad
  // scalar or an unknown tag gives false, even inside an array. The two huge string lengths are
  // the largest 64-bit value and one that does not fit in 64 bits.
  struct Case {
    std::string text;
    std::string want;
  } const kCases[] = {
      {R"(a:2:{i:0;s:3:"abc";i:1;b:1;})", render(L({S("abc"), B(true)}))},
      {R"(a:2:{i:0;s:3:"abc";i:1;b:1;)", render(L({S("abc"), B(true)}))},
      {"a:3:{i:0;i:1;", render(L({I(1)}))},
      {R"(a:1:{s:1:"5";N;})", render(A({{K("5"), N()}}))},
      {"a:2:{i:0;i:1;i:0;i:2;}", render(A({{K(0), I(2)}}))},
      {R"(O:8:"stdClass":1:{s:1:"a";i:2;})", render(A({{K("a"), I(2)}}))},
      {R"(S:3:"\41";)", render(S("A"))},
      {"d:INF;", render(F(INFINITY))},
      {"d:-1.5e3;", render(F(-1500.0))},
      {"i:1.5;", "F"},
      {"i:;", "F"},
      {"i: 5;", "F"},
      {"i:-42;", "i-42"},
      {"a:1:{i:0;b:2;}", render(L({B(false)}))},
      {"a:1:{i:0;b:10;}", "F"},
      {"R:1;", "N"},
      {"r:xyz", "N"},
      {"", "F"},
      {"x:1;", "F"},
      {R"(s:18446744073709551615:"x";)", "F"},
      {R"(s:99999999999999999999:"x";)", "F"},
      {R"(s:+2:"ab")", render(S("ab"))},
      {R"(s:-1:"ab";)", "F"},
      {R"(s:5:"ab";)", "F"},
      {"b:1;trailing", "T"},
      {"a:1:{a:0:{}i:7;}", render(A({{K("Array"), I(7)}}))},
      {"a:2:{N;i:1;b:1;i:2;}", render(A({{K(""), I(1)}, {K("1"), I(2)}}))},
      {"a:1:{i:0;x;}", "F"},
      {"N", "F"},
  };
  for (const auto& c : kCases) EXPECT_EQ(unser(c.text), c.want) << c.text;
}

TEST(Unserialize, DeepNestingGivesFalse) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "a:1:{i:0;";
  EXPECT_EQ(unser(deep), "F");
  std::string ok;
  // Two hundred levels must still parse, although no closing brace is ever written.
  for (int i = 0; i < 200; ++i) ok += "a:1:{i:0;";
  ok += "N;";
  EXPECT_NE(unser(ok), "F");
}

TEST(Unserialize, ArraysPastTheRunLimitGiveFalse) {
  // The budget holds for this scope: three elements fit exactly and the fourth is refused.
  value::ScopedRunBudget budget(1 << 20, 3, SIZE_MAX);
  EXPECT_EQ(unser("a:3:{i:0;N;i:1;N;i:2;N;}"), render(L({N(), N(), N()})));
  EXPECT_EQ(unser("a:4:{i:0;N;i:1;N;i:2;N;i:3;N;}"), "F");
}

// Well-formed i/s/a/b/N/d values read as the reference reads them.
TEST(Unserialize, MatchesReferenceInterpreterOnWellFormedValues) {
  if (!php_available()) GTEST_SKIP() << "php not installed";
  const std::string texts[] = {
      "N;",
      "b:0;",
      "b:1;",
      "i:0;",
      "i:-9223372036854775808;",
      "i:9223372036854775807;",
      "d:0.5;",
      "d:-1.25E-7;",
      "d:1e300;",
      R"(s:0:"";)",
      "s:3:\"a\"\x00\";",
      R"(a:0:{})",
      R"(a:2:{i:0;s:1:"x";i:5;a:1:{s:1:"k";d:2.5;}})",
      R"(a:3:{s:3:"key";b:1;i:-3;N;i:7;i:8;})",
  };
  std::string code = kPhpRender;
  std::string want;
  // All texts go into one script, one output line each, so php starts once and both sides build
  // the same line-by-line text.
  for (const auto& t : texts) {
    code += "echo r(unserialize(" + php_bytes_literal(t) + ")), \"\\n\";\n";
    want += unser(t) + "\n";
  }
  const auto out = run_php(code);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, want);
}

// A missing or non-string result goes through render instead, so a failed call shows up as a
// readable mismatch and an empty optional is never dereferenced.
std::string json(const PhpValue& v) {
  const auto r = call("json_encode", {v});
  if (!r || !r->is_string()) return render(r);
  return std::string(r->string_if()->view());
}

TEST(JsonEncode, CompactForms) {
  // Keys 0 and 2 leave a gap, so that array is written as an object. String values escape quotes,
  // backslashes and common control characters, while slashes, byte 0x01 and keys pass through raw.
  struct Case {
    PhpValue v;
    std::string want;
  } const kCases[] = {
      {A({{K("a"), I(1)}, {K(0), S("xy")}}), R"({"a":1,"0":"xy"})"},
      {A({{K(0), S("a")}, {K(2), S("b")}}), R"({"0":"a","2":"b"})"},
      {L({}), "[]"},
      {L({I(1), N(), B(false), F(0.1)}), "[1,null,false,0.1]"},
      {S("q\"\\\t\n\r/\xc3\xa9\x01"), "\"q\\\"\\\\\\t\\n\\r/\xc3\xa9\x01\""},
      {F(1.0), "1"},
      {F(1e21), "1000000000000000000000"},
      {F(-0.0), "-0"},
      {F(NAN), "NaN"},
      {F(INFINITY), "inf"},
      {F(-INFINITY), "-inf"},
      {A({{K("k\"ey"), L({I(1)})}}), R"({"k"ey":[1]})"},
      {I(-5), "-5"},
  };
  for (const auto& c : kCases) EXPECT_EQ(json(c.v), c.want) << c.want;
  EXPECT_EQ(render(call("json_encode", {})), "-");
}

TEST(JsonEncode, ObjectsAndClosures) {
  value::PhpObject o("Thing");
  o.set("p", I(1));
  EXPECT_EQ(json(PhpValue(o)), R"({"p":1})");
  EXPECT_EQ(json(PhpValue(value::PhpObject("E"))), "{}");
}

TEST(JsonEncode, BoundsNestingAndSize) {
  PhpValue v = L({});
  for (int i = 0; i < 300; ++i) v = L({v});
  EXPECT_EQ(render(call("json_encode", {v})), "F");
  // One shared 1000-element array repeated: the text would be far larger than the value.
  std::vector<PhpValue> wide;
  ArrayMap m;
  for (int i = 0; i < 1000; ++i) m.set(PhpArrayKey(std::int64_t{i}), S("0123456789"));
  PhpValue row(PhpArray::from(std::move(m)));
  ArrayMap outer;
  // Each inner string takes about 13 bytes with quotes and comma, so a million of them would need
  // roughly 13 MB of text.
  for (int i = 0; i < 1000; ++i) outer.set(PhpArrayKey(std::int64_t{i}), row);
  EXPECT_EQ(render(call("json_encode", {PhpValue(PhpArray::from(std::move(outer)))})), "F");
}

TEST(JsonEncode, PassedDeadlineStopsLongEncodings) {
  ArrayMap m;
  for (int i = 0; i < 10000; ++i) m.set(PhpArrayKey(std::int64_t{i}), I(i));
  const PhpValue big(PhpArray::from(std::move(m)));
  ScopedVmDeadline passed(VmClock::now() - std::chrono::seconds(1));
  EXPECT_EQ(render(call("json_encode", {big})), "-");
  // The expired deadline is still in force here, so a short encoding must finish in spite of it.
  EXPECT_EQ(json(L({I(1)})), "[1]");
}

TEST(SimplifiedAnswers, SerializePrintRAndFriends) {
  const PhpValue list = L({I(1), I(2)});
  const auto s = call("serialize", {list});
  ASSERT_TRUE(s && s->is_array());
  // serialize hands its argument back as a value, and the array must share storage rather than be
  // copied.
  EXPECT_TRUE(s->array_if()->shares_storage_with(*list.array_if()));
  EXPECT_EQ(render(call("serialize", {})), "N");
  EXPECT_EQ(render(call("print_r", {L({I(1)})})), render(S("Array")));
  EXPECT_EQ(render(call("var_export", {B(true)})), render(S("1")));
  EXPECT_EQ(render(call("print_r", {})), "-");
  EXPECT_EQ(render(call("json_decode", {S("{}")})), "N");
  EXPECT_EQ(render(call("var_dump", {})), "N");
}

}  // namespace
}  // namespace php_vm::builtins
