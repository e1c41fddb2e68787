/*
 * Calls the encoding and URL builtins by name and compares the rendered result with an expected
 * text, so that one check covers both the type and the value. In that text "i" marks an integer,
 * "F" is false and "-" is a call that was not handled; strings and arrays are rendered from values
 * built with the shared helpers. Two of the tests first install a scoped run budget, and results
 * that would outgrow it must come back as false.
 */
#include <gtest/gtest.h>

#include "php_vm_builtins/data_testing.hpp"
#include "php_vm_value/run_budget.hpp"

namespace php_vm::builtins {
namespace {

using namespace testing;
using namespace data_testing;

TEST(EncodingBuiltins, ArgumentsAndFailureValues) {
  // One row is one call. The integer 101 given to bindec is read by its decimal digits as binary,
  // giving 5. The text "-1" given to dechex shows the unsigned 64-bit view, sixteen f digits, and
  // decbin drops the fraction of 5.9.
  struct Case {
    const char* name;
    std::vector<PhpValue> args;
    std::string want;
  } const kCases[] = {
      {"hexdec", {S("ff")}, "i255"},
      {"hexdec", {}, "-"},
      {"bindec", {I(101)}, "i5"},
      {"octdec", {S("777")}, "i511"},
      {"dechex", {I(255)}, render(S("ff"))},
      {"dechex", {S("-1")}, render(S("ffffffffffffffff"))},
      {"decbin", {F(5.9)}, render(S("101"))},
      {"decoct", {I(8)}, render(S("10"))},
      {"base_convert", {S("ff"), I(16), I(2)}, render(S("11111111"))},
      {"base_convert", {S("7")}, render(S("7"))},
      {"base_convert", {S("10"), I(1), I(10)}, "F"},
      {"bin2hex", {I(12)}, render(S("3132"))},
      {"hex2bin", {S("abc")}, "F"},
      {"hex2bin", {S("3c3f")}, render(S("<?"))},
      {"str_rot13", {S("Hello, World!")}, render(S("Uryyb, Jbeyq!"))},
      {"urlencode", {S("a b+c~")}, render(S("a%20b%2Bc~"))},
      {"rawurlencode", {S("a b+c~")}, render(S("a%20b%2Bc~"))},
      {"urldecode", {S("a+b%41%4")}, render(S("a bA%4"))},
      {"rawurldecode", {S("a+b%41%4")}, render(S("a bA%4"))},
      {"convert_uuencode", {S("Cat")}, render(S("#0V%T\n \n"))},
      {"convert_uudecode", {S("#0V%T\n \n")}, render(S("Cat"))},
      {"quoted_printable_encode", {S("a=b")}, render(S("a=3Db"))},
      {"quoted_printable_decode", {S("a=3Db=\r\nc=")}, render(S("a=bc="))},
      {"ip2long", {S("192.168.1.1")}, "i3232235777"},
      {"ip2long", {S("1.2.3")}, "F"},
      {"long2ip", {I(-1)}, render(S("255.255.255.255"))},
  };
  // The name is streamed because the rows share this line and a failure would not tell them apart.
  for (const auto& c : kCases) EXPECT_EQ(render(call(c.name, c.args)), c.want) << c.name;
}

TEST(EncodingBuiltins, GrowingResultsStayWithinTheRunBudget) {
  value::ScopedRunBudget budget(100, 1000, SIZE_MAX);
  std::string hex;
  for (int i = 0; i < 40; ++i) hex += "61";
  // 40 bytes become 80 hex digits, which fit the budget of 100; the 60 bytes below would need 120.
  EXPECT_EQ(render(call("bin2hex", {S(std::string(40, 'a'))})), render(S(hex)));
  EXPECT_EQ(render(call("bin2hex", {S(std::string(60, 'a'))})), "F");
  // Each space becomes the three bytes "%20", so 40 spaces need 120.
  EXPECT_EQ(render(call("urlencode", {S(std::string(40, ' '))})), "F");
}

TEST(UrlBuiltins, ParseUrl) {
  EXPECT_EQ(
      render(call("parse_url", {S("abc://name:81/a/b?x=1#f")})),
      render(
          A({{K("scheme"), S("abc")}, {K("host"), S("name:81")}, {K("path"), S("/a/b?x=1#f")}})));
  EXPECT_EQ(render(call("parse_url", {S("abc://host")})),
            render(A({{K("scheme"), S("abc")}, {K("host"), S("host")}})));
  // Without "://" nothing is reported, whereas "://x/y" below has it and reports an empty scheme.
  EXPECT_EQ(render(call("parse_url", {S("//host/x")})), "[]");
  EXPECT_EQ(render(call("parse_url", {S("mailto:x")})), "[]");
  EXPECT_EQ(render(call("parse_url", {S("://x/y")})),
            render(A({{K("scheme"), S("")}, {K("host"), S("x")}, {K("path"), S("/y")}})));
  EXPECT_EQ(render(call("parse_url", {S("a://h/p"), I(1)})),
            render(A({{K("scheme"), S("a")}, {K("host"), S("h")}, {K("path"), S("/p")}})));
  EXPECT_EQ(render(call("parse_url", {})), "-");
}

TEST(UrlBuiltins, ParseStrAndBuildQuery) {
  EXPECT_EQ(
      render(call("parse_str", {S("a=1&b=hello+world&c=%41&&d")})),
      render(A({{K("a"), S("1")}, {K("b"), S("hello world")}, {K("c"), S("A")}, {K("d"), S("")}})));
  // Brackets are kept as plain key bytes, so the second value overwrites the first.
  EXPECT_EQ(render(call("parse_str", {S("x[]=1&x[]=2")})), render(A({{K("x[]"), S("2")}})));
  EXPECT_EQ(render(call("parse_str", {S("5=a")})), render(A({{K("5"), S("a")}})));
  EXPECT_EQ(render(call("parse_str", {S("")})), "[]");
  EXPECT_EQ(
      render(call("http_build_query", {A({{K("a"), S("x y")}, {K(0), B(true)}, {K("n"), N()}})})),
      render(S("a=x y&0=1&n=")));
  EXPECT_EQ(render(call("http_build_query", {S("str")})), render(S("")));
  EXPECT_EQ(render(call("http_build_query", {A({{K("k"), L({I(1)})}})})), render(S("k=Array")));
  EXPECT_EQ(render(call("http_build_query", {})), "-");
}

TEST(UrlBuiltins, ParseStrPastTheRunLimitGivesFalse) {
  value::ScopedRunBudget budget(1 << 20, 2, SIZE_MAX);
  // The third pair reuses key "a", so only two entries exist; three distinct keys below pass the
  // limit.
  EXPECT_EQ(render(call("parse_str", {S("a=1&b=2&a=3")})),
            render(A({{K("a"), S("3")}, {K("b"), S("2")}})));
  EXPECT_EQ(render(call("parse_str", {S("a&b&c")})), "F");
}

}  // namespace
}  // namespace php_vm::builtins
