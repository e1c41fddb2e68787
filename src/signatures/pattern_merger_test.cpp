#include "signatures/pattern_merger.hpp"

#include <gtest/gtest.h>

namespace signatures::pattern_merger {
namespace {

using List = std::vector<std::string>;

TEST(OptMergePrefixes, MergesSharedPrefixes) {
  struct Case {
    List in, out;
  } const kCases[] = {
      {{}, {}},
      {{"abcdef"}, {"abcdef"}},
      {{"abcdef", "abcxyz"}, {"abc(?:def|xyz)"}},
      {{"abcxyz", "abcdef"}, {"abc(?:def|xyz)"}},  // sorted first
      // Back-references follow their own group in the merged expression.
      {{R"x(p(a)\1x)x", R"x(p(b)\1y)x"}, {R"x(p(?:(a)\1x|(b)\2y))x"}},
      // The same group name twice can never compile: both stay as they were.
      {{"x(?<n>a)", "x(?<n>b)"}, {"x(?<n>a)", "x(?<n>b)"}},
      // Case-insensitive for ASCII: the first member's spelling of the prefix is kept.
      {{"ABCdef", "abcxyz"}, {"ABC(?:def|xyz)"}},
      // Markers stay at the end of their alternative.
      {{"evil1(?<X00000001>)", "evil2(?<X00000002>)"}, {"evil(?:1(?<X00000001>)|2(?<X00000002>))"}},
  };
  for (const auto& c : kCases) {
    List l = c.in;
    opt_merge_prefixes(l);
    EXPECT_EQ(l, c.out) << (c.in.empty() ? "" : c.in[0]);
  }
}

TEST(OptMergePrefixes, QuantifierAfterPrefixSetsAside) {
  // "ab+c" cannot join "ab..." at two units because "+" follows the shared "ab"; at one unit
  // ("a") the two merge.
  List l = {"ab(x)", "ab+c"};
  opt_merge_prefixes(l);
  EXPECT_EQ(l, (List{"a(?:b(x)|b+c)"}));
}

TEST(OptMergePrefixes, NonAsciiCaseDifferenceIsSetAside) {
  // At two units the prefix is "x\u00C9": the others share it only in lower case, so they are
  // set aside behind it; at one unit ("x") all three merge.
  List two = {
      "x\xC3\x89"
      "a",
      "x\xC3\xA9"
      "b",
      "x\xC3\xA9"
      "c"};
  opt_merge_prefixes(two);
  EXPECT_EQ(two, (List{"x(?:\xC3\x89"
                       "a|\xC3\xA9"
                       "b|\xC3\xA9"
                       "c)"}));
  // A non-ASCII character right after the shared prefix joins the group like any other.
  List split = {"ab", "a\xC3\xA9"};
  opt_merge_prefixes(split);
  EXPECT_EQ(split, (List{"a(?:b|\xC3\xA9)"}));
}

TEST(MergeGroupWithLimit, SplitsAtTheLimitAndKeepsOversizedMembers) {
  const List list = {"pre" + std::string(50, 'a'), "pre" + std::string(50, 'b'),
                     "pre" + std::string(50, 'c'), "pre" + std::string(300, 'd')};
  auto out = merge_group_with_limit(list, {0, 1, 2, 3}, "pre", 120);
  // "c" no longer fits beside "a" and "b" and starts a new expression; the 303-byte member
  // exceeds the limit and is passed on as it is, ahead of the still open "c" expression.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], "pre(?:" + std::string(50, 'a') + "|" + std::string(50, 'b') + ")");
  EXPECT_EQ(out[1], list[3]);
  EXPECT_EQ(out[2], "pre" + std::string(50, 'c'));
}

TEST(MergeGroupWithLimit, LongMemberNeverMergedOthersStillAre) {
  List l = {"zz" + std::string(8001, 'q'), "zzab", "zzcd"};
  opt_merge_prefixes(l);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].size(), 8003u);
  EXPECT_EQ(l[1], "zz(?:ab|cd)");
}

TEST(ExtractQuantifier, Forms) {
  struct Case {
    const char* text;
    size_t pos;
    const char* q;
    size_t n;
  } const kCases[] = {
      {"a*b", 1, "*", 1},  {"a+?b", 1, "+?", 2}, {"a?+", 1, "?+", 2}, {"a{2,3}?b", 1, "{2,3}?", 6},
      {"a{}", 1, "{}", 2}, {"a{2", 1, "", 0},    {"ab", 1, "", 0},    {"a", 5, "", 0},
  };
  for (const auto& c : kCases) {
    auto [q, n] = extract_quantifier(c.text, c.pos);
    EXPECT_EQ(q, c.q) << c.text;
    EXPECT_EQ(n, c.n) << c.text;
  }
}

TEST(PrefixUnits, Atoms) {
  struct Case {
    const char* text;
    size_t units;
    const char* prefix;
  } const kCases[] = {
      {"abc", 2, "ab"},
      {"a+bc", 1, "a+"},
      {"(a|b)+c", 1, "(a|b)+"},
      {"(a[)]b)c", 1, "(a[)]b)"},
      {"[^]a]bc", 1, "[^]a]"},
      {"[a\\]]x", 1, "[a\\]]"},
      {"\\d+x", 1, "\\d+"},
      {"\\123x", 1, "\\123"},
      {"\\12", 1, "\\1"},  // the last digit is not taken when nothing follows it
      {"(unclosed", 1, "(unclosed"},
      {"a", 3, "a"},
  };
  for (const auto& c : kCases) EXPECT_EQ(prefix_units(c.text, c.units), c.prefix) << c.text;
}

TEST(CountGroups, CapturingOnly) {
  struct Case {
    const char* text;
    size_t n;
  } const kCases[] = {
      {"(a)(b)", 2},
      {"(?:a)(?=b)(?!c)(?<=d)(?<!e)(?>f)(?#g)", 0},
      {"(?<n>a)(?P<m>b)(?'o'c)", 3},
      {"(?i)(?|a)", 2},
      {"\\(a\\)", 0},
      {"[(]", 0},
      {"\\\\(a)", 1},
      {"(?", 1},
  };
  for (const auto& c : kCases) EXPECT_EQ(count_groups(c.text), c.n) << c.text;
}

TEST(RecalculateBackrefs, RenumbersOwnGroupsOnly) {
  struct Case {
    const char* text;
    size_t p, offset, g;
    bool keep;
    const char* out;
  } const kCases[] = {
      {"(b)\\1y", 0, 1, 1, false, "(b)\\2y"},
      {"\\1\\2", 1, 3, 1, false, "\\1\\4"},  // \1 is the prefix's own group
      {"\\12", 0, 0, 20, false, "\\12"},
      {"\\12", 0, 5, 20, false, "\\17"},
      {"\\0\\g{1}\\k<a>", 0, 5, 3, false, "\\0\\g{1}\\k<a>"},
      {"\\99999999999999999999999", 0, 1, 1, false, "\\99999999999999999999999"},
      {"\\1", 0, 5, 1, true, "\\1"},
      {"x\\", 0, 5, 1, false, "x\\"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(recalculate_backrefs(c.text, c.p, c.offset, c.g, c.keep), c.out) << c.text;
  }
}

TEST(BuildMergedPattern, Shapes) {
  EXPECT_FALSE(build_merged_pattern("p", {}).has_value());
  EXPECT_EQ(*build_merged_pattern("p", {"a"}), "pa");
  EXPECT_EQ(*build_merged_pattern("p", {"a", "b"}), "p(?:a|b)");
}

}  // namespace
}  // namespace signatures::pattern_merger
