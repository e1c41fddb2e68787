/*
 * Checks the array search, set, count and stack builtins by calling them by name and comparing a
 * short text rendering of the answer. A table pins the return value for ordinary, odd and missing
 * arguments, and a second test looks at key order, which a few small rows could miss. The last
 * test builds one PHP script from its cases and compares the real interpreter's output with the
 * builtins' answers, so both sides must render values alike. The table and the order test run
 * without PHP installed.
 */
#include <gtest/gtest.h>

#include "php_vm_builtins/data_testing.hpp"
#include "php_vm_builtins/php_oracle_testing.hpp"

namespace php_vm::builtins {
namespace {

using namespace testing;
using namespace data_testing;

TEST(ArraySearch, Table) {
  // Only return values are compared. Rows such as array_push ("i4" for two items plus two) or sort
  // ("T") say nothing about what happens to the array passed in.
  struct Case {
    const char* name;
    std::vector<PhpValue> args;
    // Numeric rows fix the result type as well as the value. With no float element the total is
    // cut to an integer: "2.5" + 1 is 3.5 and gives i3, while 2 * "1.5" gives i3 and not 2, so the
    // string's fraction counts until the end. INT64_MAX + 1 turns into the float 2^63 instead of
    // wrapping.
    std::string want;
  } const kCases[] = {
      {"in_array", {N(), L({I(0)})}, "T"},
      {"in_array", {S("abc"), L({I(0)}), B(true)}, "T"},
      {"in_array", {S("1e1"), L({S("10")})}, "T"},
      {"in_array", {S("x"), S("not an array")}, "F"},
      {"in_array", {S("x")}, "-"},
      {"array_search", {S("x"), A({{K("a"), S("x")}, {K("b"), S("x")}})}, render(S("a"))},
      {"array_search", {S("y"), S("not an array")}, "F"},
      {"array_search", {I(2), L({I(1), I(2)})}, "i1"},
      {"array_key_exists", {N(), A({{K(""), I(1)}})}, "T"},
      {"array_key_exists", {L({}), L({I(1)})}, "F"},
      {"array_key_exists", {S("1"), A({{K(1), S("a")}})}, "T"},
      {"array_key_exists", {S("01"), A({{K(1), S("a")}})}, "F"},
      {"array_key_exists", {F(1.9), A({{K(1), S("a")}})}, "T"},
      {"array_key_exists", {B(true), A({{K(1), S("a")}})}, "T"},
      {"array_key_exists", {I(0), L({})}, "F"},
      {"array_unique",
       {L({I(4), S("4"), S("a"), F(4.0)})},
       render(A({{K(0), I(4)}, {K(2), S("a")}}))},
      {"array_unique", {L({S("\xff"), S("\xfe")})}, render(L({S("\xff")}))},
      {"array_diff",
       {L({I(1), I(2), I(3)}), L({I(1)}), L({I(2)})},
       render(A({{K(1), I(2)}, {K(2), I(3)}}))},
      {"array_intersect",
       {A({{K("a"), S("1")}, {K("b"), I(2)}}), L({F(1.0)})},
       render(A({{K("a"), S("1")}}))},
      {"array_diff", {L({}), S("x")}, "-"},
      {"array_diff_key",
       {A({{K("a"), I(1)}, {K(1), I(2)}}), A({{K(1), I(0)}})},
       render(A({{K("a"), I(1)}}))},
      {"array_intersect_key",
       {A({{K("a"), I(1)}, {K(1), I(2)}}), A({{K(1), I(0)}})},
       render(A({{K(1), I(2)}}))},
      {"array_intersect_key", {A({{K("1"), I(1)}}), A({{K(1), I(0)}})}, "[]"},
      {"array_count_values",
       {L({S("a"), S("b"), S("a"), I(1), S("1"), N()})},
       render(A({{K("a"), I(2)}, {K("b"), I(1)}, {K(1), I(2)}, {K(""), I(1)}}))},
      {"array_sum", {L({I(1), F(2.5), S("3")})}, render(F(6.5))},
      {"array_sum", {L({S("2.5"), I(1)})}, "i3"},
      {"array_sum", {L({I(INT64_MAX), I(1)})}, render(F(9223372036854775808.0))},
      {"array_sum", {S("x")}, "i0"},
      {"array_sum", {}, "-"},
      {"array_product", {L({})}, "i1"},
      {"array_product", {S("x")}, "i0"},
      {"array_product", {}, "i0"},
      {"array_product", {L({I(2), S("1.5")})}, "i3"},
      {"array_product", {L({I(2), F(1.25)})}, render(F(2.5))},
      {"count", {N()}, "i0"},
      {"count", {S("abc")}, "i1"},
      {"count", {L({L({I(1), I(2)}), I(3)}), I(1)}, "i2"},
      {"sizeof", {L({I(1)})}, "i1"},
      {"count", {}, "-"},
      {"array_rand", {A({{K("x"), I(1)}, {K("y"), I(2)}}), I(2)}, render(S("x"))},
      {"array_rand", {L({})}, "N"},
      {"array_key_first", {A({{K("x"), I(1)}, {K(7), I(2)}})}, render(S("x"))},
      {"array_key_last", {A({{K("x"), I(1)}, {K(7), I(2)}})}, "i7"},
      {"array_key_last", {S("s")}, "N"},
      {"array_key_first", {}, "N"},
      {"array_map", {N(), L({I(3), I(4)})}, render(L({I(3), I(4)}))},
      {"array_map", {S("strtoupper"), L({S("a")})}, "-"},
      {"array_map", {N()}, "-"},
      {"array_push", {L({I(1), I(2)}), I(3), I(4)}, "i4"},
      {"array_push", {S("s"), I(1)}, "N"},
      {"array_unshift", {L({I(1)}), I(0)}, "i2"},
      {"array_pop", {L({I(1), I(2)})}, "i2"},
      {"array_pop", {L({})}, "N"},
      {"array_shift", {L({I(1), I(2)})}, "i1"},
      {"array_shift", {S("x")}, "N"},
      {"sort", {}, "T"},
      {"usort", {L({I(2), I(1)}), S("cmp")}, "T"},
      {"array_walk", {L({I(1)}), S("f")}, "T"},
  };
  // Many rows share a builtin, so the name printed on failure narrows it to a group; the two
  // rendered strings identify the row.
  for (const auto& c : kCases) EXPECT_EQ(render(call(c.name, c.args)), c.want) << c.name;
}

TEST(ArraySearch, CountValuesKeepsFirstAppearanceOrder) {
  // Many distinct forms: an unordered map would scramble them.
  ArrayMap m;
  // Values run down from "v199" to "v0", so a map sorted by key would fail as surely as a hashed
  // one. The "v" keeps them from being integer-like, since "1" would be counted under the integer
  // key 1.
  auto form = [](int i) { return std::string("v").append(std::to_string(199 - i)); };
  for (int i = 0; i < 200; ++i) m.set(PhpArrayKey(std::int64_t{i}), S(form(i)));
  const auto r = call("array_count_values", {PhpValue(PhpArray::from(std::move(m)))});
  ASSERT_TRUE(r && r->is_array());
  for (int i = 0; i < 200; ++i) {
    // Entries are read by position, not looked up by key, because only the position shows the
    // order.
    EXPECT_EQ(r->array_if()->map().nth(static_cast<std::size_t>(i)).key.as_string().view(),
              form(i));
  }
}

TEST(ArraySearchOracle, MatchesReferenceInterpreter) {
  if (!php_available()) GTEST_SKIP() << "php not installed";
  struct Case {
    // The PHP text and the name with its arguments state the same call twice by hand, so an edit
    // to one needs the same edit to the other.
    std::string php;
    const char* name;
    std::vector<PhpValue> args;
  } const kCases[] = {
      {"count([1, [2, 3], 'x'])", "count", {L({I(1), L({I(2), I(3)}), S("x")})}},
      {"count([])", "count", {L({})}},
      {"array_key_first(['q' => 1, 5 => 2])",
       "array_key_first",
       {A({{K("q"), I(1)}, {K(5), I(2)}})}},
      {"array_key_last(['q' => 1, 5 => 2])", "array_key_last", {A({{K("q"), I(1)}, {K(5), I(2)}})}},
      {"array_key_first([])", "array_key_first", {L({})}},
      {"array_diff([1, 'a', 2.5, 'b' => 'x'], ['x', 1])",
       "array_diff",
       {A({{K(0), I(1)}, {K(1), S("a")}, {K(2), F(2.5)}, {K("b"), S("x")}}), L({S("x"), I(1)})}},
      {"array_intersect(['k' => 'v', 3 => '7', 4 => 'z'], [7, 'v'])",
       "array_intersect",
       {A({{K("k"), S("v")}, {K(3), S("7")}, {K(4), S("z")}}), L({I(7), S("v")})}},
      {"array_diff([], [1])", "array_diff", {L({}), L({I(1)})}},
  };
  // All cases go into one script, so PHP is run once; kPhpRender has to define the r() that each
  // echo line calls.
  std::string code = kPhpRender;
  std::string want;
  for (const auto& c : kCases) {
    code += "echo r(" + c.php + "), \"\\n\";\n";
    want += render(call(c.name, c.args)) + "\n";
  }
  const auto out = run_php(code);
  ASSERT_TRUE(out);
  // Line n of both texts belongs to case n, so the first differing line points to the failing
  // call.
  EXPECT_EQ(*out, want);
}

}  // namespace
}  // namespace php_vm::builtins
