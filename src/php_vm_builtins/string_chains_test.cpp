// The builtin half of the string obfuscation patterns: each test runs, in order, the builtin
// calls a sample makes and checks that the benign marker payload comes out. The evaluator's
// own part (variables, array reads, eval) is played by the test. Where php is installed, the
// whole sample also runs there and must print the same payload.
#include <gtest/gtest.h>

#include "php_vm_builtins/builtins_testing.hpp"
#include "php_vm_builtins/registry.hpp"

namespace php_vm::builtins {
namespace {

using namespace testing;

constexpr std::string_view kPayload = "echo 'QV_BENIGN_MARKER_51c9';";

class StringChains : public ::testing::Test {
 protected:
  PhpValue call(std::string_view name, std::vector<PhpValue> args) {
    auto r = registry_.call(name, args);
    EXPECT_TRUE(r.has_value()) << name;
    return r ? *r : PhpValue::null();
  }
  static std::string text(const PhpValue& v) {
    return v.is_string() ? std::string(v.string_if()->view()) : render(v);
  }
  static PhpValue at(const PhpValue& array, int64_t i) {
    const PhpValue* v = array.is_array() ? array.array_if()->get(value::PhpArrayKey(i)) : nullptr;
    return v ? *v : PhpValue::null();
  }
  // The sample as PHP prints it (its last statement echoes the payload), when php exists.
  static void expect_php_agrees(const std::string& code) {
    const auto out = run_php("<?php " + code);
    if (!out) return;
    EXPECT_EQ(*out, kPayload);
  }
  BuiltinRegistry registry_;
};

// $d = "k9|" . str_pad("", 3, "#") . "|echo 'QV_BEN|IGN_MARKER_51c9';|zz";
// $p = explode("|", $d);
// $code = substr($p[2], 0, strpos($p[2], "'") + 100) . substr($p[3], 0, strlen($p[3]));
TEST_F(StringChains, SubstrStrposExplodeStrPad) {
  const PhpValue pad = call("str_pad", {S(""), I(3), S("#")});
  ASSERT_EQ(text(pad), "###");
  const std::string data = "k9|" + text(pad) + "|echo 'QV_BEN|IGN_MARKER_51c9';|zz";
  const PhpValue parts = call("explode", {S("|"), S(data)});
  const PhpValue quote = call("strpos", {at(parts, 2), S("'")});
  const PhpValue head = call("substr", {at(parts, 2), I(0), I(*quote.int_if() + 100)});
  const PhpValue len = call("strlen", {at(parts, 3)});
  const PhpValue tail = call("substr", {at(parts, 3), I(0), len});
  EXPECT_EQ(text(head) + text(tail), kPayload);
  expect_php_agrees(
      "$d = 'k9|' . str_pad('', 3, '#') . \"|echo 'QV_BEN|IGN_MARKER_51c9';|zz\";"
      "$p = explode('|', $d); $q = strpos($p[2], \"'\");"
      "echo substr($p[2], 0, $q + 100) . substr($p[3], 0, strlen($p[3]));");
}

// $f = strtr("rxsl 'JE_YRARTVP_ZNEXRE_51p9';", "a..z", rot13 table) via sprintf pieces.
TEST_F(StringChains, StrtrAndSprintf) {
  const std::string from = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const std::string to = "nopqrstuvwxyzabcdefghijklmNOPQRSTUVWXYZABCDEFGHIJKLM";
  const PhpValue word = call("strtr", {S("rpub"), S(from), S(to)});
  const PhpValue marker = call("strtr", {S("DI_ORAVTA_ZNEXRE_51p9"), S(from), S(to)});
  const PhpValue code = call("sprintf", {S("%s %c%s%c;"), word, I(39), marker, I(39)});
  EXPECT_EQ(text(code), kPayload);
  // The array form: longest keys first, replaced text never rescanned.
  const PhpValue mapped =
      call("strtr", {S("@1 #QV_BENIGN_MARKER_51c9#;"),
                     A({{S("@"), S("ec")}, {S("@1"), S("echo")}, {S("#"), S("'")}})});
  EXPECT_EQ(text(mapped), kPayload);
  expect_php_agrees(
      "$a = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ';"
      "$b = 'nopqrstuvwxyzabcdefghijklmNOPQRSTUVWXYZABCDEFGHIJKLM';"
      "echo sprintf('%s %c%s%c;', strtr('rpub', $a, $b), 39, "
      "strtr('DI_ORAVTA_ZNEXRE_51p9', $a, $b), 39);");
}

// preg_match picks the pieces out of noise, preg_split and implode rejoin them.
TEST_F(StringChains, PregMatchPicksThePieces) {
  const std::string noise = "/*x*/<<echo>>~~<<'QV_BENIGN_MARKER_51c9';>>/*y*/";
  const PhpValue first = call("preg_match", {S("/<<(\\w+)>>/"), S(noise)});
  const PhpValue second = call("preg_match", {S("#~~<<(.+?)>>#s"), S(noise)});
  EXPECT_EQ(text(at(first, 1)) + " " + text(at(second, 1)), kPayload);
  const PhpValue all = call("preg_match_all", {S("/<<(.*?)>>/"), S(noise)});
  const PhpValue joined = call("implode", {S(" "), at(all, 1)});
  EXPECT_EQ(text(joined), kPayload);
  const PhpValue split =
      call("preg_split", {S("/[<>~]+/"), S("echo<<>>~'QV_BENIGN_MARKER_51c9';")});
  EXPECT_EQ(text(call("implode", {S(" "), split})), kPayload);
  expect_php_agrees(
      "$n = \"/*x*/<<echo>>~~<<'QV_BENIGN_MARKER_51c9';>>/*y*/\";"
      "preg_match_all('/<<(.*?)>>/', $n, $m); echo implode(' ', $m[1]);");
}

}  // namespace
}  // namespace php_vm::builtins
