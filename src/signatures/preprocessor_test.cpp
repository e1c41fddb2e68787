/*
 * Checks the pattern rewrites and the sort key with tables of input and expected text, then sorts
 * a small list by that key. The cases show which pass acts on an input and where a row must leave
 * it alone. Raw strings keep the backslashes of the expressions as they are.
 */
#include "signatures/preprocessor.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace signatures::preprocessor {
namespace {

// The inputs are spelled so that the effect of one row shows: "\d+&@abc" is rewritten at the
// start, but "x\d+&@abc" stays because that row is anchored. "@*@*eval" loses only one "@*".
TEST(PreprocessPattern, Rewrites) {
  struct Case {
    std::string in, out;
  } const kCases[] = {
      // The exact row replaces only a whole pattern.
      {R"x([a-zA-Z0-9_]+?\(\s*[a-zA-Z0-9_]+?=\s*\))x",
       R"x(\((?<=[a-zA-Z0-9_].)\s*[a-zA-Z0-9_]++=\s*\))x"},
      // Inside a longer pattern only the lazy-class row applies.
      {R"x(x[a-zA-Z0-9_]+?\(\s*[a-zA-Z0-9_]+?=\s*\))x",
       R"x(x[a-zA-Z0-9_]+\(\s*[a-zA-Z0-9_]+=\s*\))x"},
      // Row expressions match caselessly.
      {R"x(foo[A-Za-z0-9_]+?bar)x", R"x(foo[a-zA-Z0-9_]+bar)x"},
      {R"x(\d+&@abc)x", R"x(&@(?<=\d..)abc)x"},
      {R"x(x\d+&@abc)x", R"x(x\d+&@abc)x"},
      {R"x(['"]{0,1}.x)x", "x"},
      {"@*eval", "eval"},
      {R"x(\s*eval)x", "eval"},
      {"@*@*eval", "@*eval"},
      {"", ""},
      // String rows.
      {R"x(a http://.+?/.+?\.php\?a b)x", R"x(a http://[^?\s]++(?<=\.php)\?a b)x"},
      {R"x(x\s*['"]\{0,1\}.+?['"]\{0,1\}\s*y)x", "x.+?y"},
      {R"x(x['"]\{0,1\}.+?['"]\{0,1\}y)x", "x.+?y"},
      {R"x(a([^\?\s])\({0,1}\.[\+\*]\){0,1}\2[a-z]*e)x",
       R"x(a(?J)\.[+*](?<=(?<d>[^\?\s])\(..|(?<d>[^\?\s])..)\)?\g{d}[a-z]*e)x"},
      {"plain", "plain"},
  };
  for (const auto& c : kCases) EXPECT_EQ(preprocess_pattern(c.in), c.out) << c.in;
}

// The noise is stripped as a repeated run here, so "@*" and "\s*" in front of "EVAL(" both go.
TEST(ComputeSortKey, IgnoresLeadingNoiseAndCase) {
  struct Case {
    std::string in, key;
  } const kCases[] = {
      {R"x(['"]{0,1}.Eval)x", "eval"},
      {"eval", "eval"},
      {"@*\\s*EVAL(", "eval("},
      {"", ""},
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},  // full Unicode lower-casing
      {R"x(\d+&@x)x", R"x(&@(?<=\d..)x)x"},
      {R"x(a[\'"]{0,1}.+?[\'"]{0,1}b)x", "a.+?b"},
  };
  for (const auto& c : kCases) EXPECT_EQ(compute_sort_key(c.in), c.key) << c.in;
  // Pins the length of the raw literal, where each backslash counts as a character; an edit to the
  // expression that changes its length must change this number.
  EXPECT_EQ(kLeadingNoise.size(), 36u);
}

TEST(ComputeSortKey, OrdersByKeyStably) {
  std::vector<std::string> list = {"eval(", R"x(['"]{0,1}.Eval)x", "abc", "", "eval"};
  std::stable_sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) {
    return compute_sort_key(a) < compute_sort_key(b);
  });
  // The quoted "Eval" entry and "eval" share the key "eval" and keep their input order; "eval("
  // follows because its key is longer with the same start.
  const std::vector<std::string> expected = {"", "abc", R"x(['"]{0,1}.Eval)x", "eval", "eval("};
  EXPECT_EQ(list, expected);
}

}  // namespace
}  // namespace signatures::preprocessor
