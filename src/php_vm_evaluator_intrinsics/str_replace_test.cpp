#include "php_vm_evaluator_intrinsics/str_replace.hpp"

#include <gtest/gtest.h>

namespace php_vm::evaluator::intrinsics {
namespace {

using namespace std::string_literals;

const TickFn kNoLimit = [] { return true; };

TEST(ReplacePairs, Table) {
  struct Case {
    std::vector<std::string> search;
    std::vector<std::string> repl;
    bool one;
    CaseMode mode;
    std::string subject;
    std::string want;
  };
  const Case kCases[] = {
      {{"a", "b"}, {"1", "2"}, false, CaseMode::kExact, "ab", "12"},
      {{"a", "b"}, {"1", "2"}, false, CaseMode::kExact, "ba", "21"},
      // A plain replacement string serves every search entry.
      {{"a", "b"}, {"X"}, true, CaseMode::kExact, "ab", "XX"},
      // A shorter replacement list removes the unpaired searches.
      {{"a", "b", "c"}, {"1"}, false, CaseMode::kExact, "abc", "1"},
      // Later searches see earlier replacements.
      {{"a", "b"}, {"b", "c"}, false, CaseMode::kExact, "a", "c"},
      // An empty search is skipped but keeps its place in the pairing.
      {{"", "b"}, {"1", "2"}, false, CaseMode::kExact, "b", "2"},
      // A string search with a replacement list uses its first entry.
      {{"aa"}, {"x", "y"}, false, CaseMode::kExact, "aaaa", "xx"},
      {{"AB"}, {"xY"}, false, CaseMode::kAsciiFold, "aBab", "xYxY"},
      {{"AB"}, {"xY"}, false, CaseMode::kExact, "aBab", "aBab"},
      {{"long"}, {"x"}, false, CaseMode::kExact, "lo", "lo"},
      {{"aa"}, {"b"}, false, CaseMode::kExact, "aaa", "ba"},
      {{}, {"x"}, false, CaseMode::kExact, "abc", "abc"},
      // Bytes that are not UTF-8 are matched and copied as they are.
      {{"\xff"}, {"\x00\x01"s}, false, CaseMode::kExact, "a\xff\xfe", "a\x00\x01\xfe"s},
  };
  for (const auto& c : kCases) {
    ReplacePairs p{c.search, c.repl, c.one};
    auto got = replace_pairs(c.subject, p, c.mode, 1 << 20, kNoLimit);
    ASSERT_TRUE(got.has_value()) << c.subject;
    EXPECT_EQ(*got, c.want) << c.subject;
  }
}

TEST(ReplacePairs, TicksOncePerSearchEntry) {
  int ticks = 0;
  ReplacePairs p{{"a", "", "c"}, {"1"}, true};
  auto got = replace_pairs("abc", p, CaseMode::kExact, 100, [&] { return ++ticks, true; });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "1b1");
  EXPECT_EQ(ticks, 3);
}

TEST(ReplacePairs, TickFailureStops) {
  int ticks = 0;
  ReplacePairs p{{"a", "b"}, {"1", "2"}, false};
  auto got = replace_pairs("ab", p, CaseMode::kExact, 100, [&] { return ++ticks < 2; });
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ReplaceStop::Kind::kTick);
}

TEST(ReplacePairs, GrowthStopsAtTheSizeLimit) {
  // Every pass doubles the text: the limit ends it before memory is spent.
  ReplacePairs p;
  for (int i = 0; i < 64; ++i) p.searches.push_back("a");
  p.replacements = {"aa"};
  p.one_replacement = true;
  auto got = replace_pairs("aaaa", p, CaseMode::kExact, 4096, kNoLimit);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ReplaceStop::Kind::kTooLarge);
  EXPECT_GT(got.error().size, 4096u);
  // Exactly at the limit is allowed.
  ReplacePairs q{{"a"}, {"bb"}, true};
  auto fit = replace_pairs("aa", q, CaseMode::kExact, 4, kNoLimit);
  ASSERT_TRUE(fit.has_value());
  EXPECT_EQ(*fit, "bbbb");
}

// Rows where the behaviour is PHP's own: array search with one plain replacement string.
TEST(ReplacePairs, AgreesWithPhpForAPlainReplacementString) {
  if (std::system("php -v >/dev/null 2>&1") != 0) GTEST_SKIP() << "php not installed";
  struct Case {
    std::vector<std::string> search;
    std::string repl;
    std::string subject;
  };
  const Case kCases[] = {
      {{"a", "b"}, "X", "abcab"},
      {{"ab", "b"}, "b", "aabb"},
      {{"x", ""}, "yy", "xxx"},
      {{"aa", "a"}, "-", "aaaaa"},
  };
  for (const auto& c : kCases) {
    std::string code = "echo str_replace([";
    for (const auto& s : c.search) code += "'" + s + "',";
    code += "], '" + c.repl + "', '" + c.subject + "');";
    std::string cmd = "php -r \"" + code + "\"";
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string php;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) php.append(buf, n);
    pclose(f);
    ReplacePairs p{c.search, {c.repl}, true};
    auto got = replace_pairs(c.subject, p, CaseMode::kExact, 1 << 20, kNoLimit);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, php) << c.subject;
  }
}

TEST(ReplacePairs, LongRunsOfOneLetter) {
  // Needles that almost match everywhere: the search stays linear, the result exact.
  const std::string subject(200'000, 'a');
  ReplacePairs miss{{std::string(100'000, 'a') + "b"}, {"x"}, true};
  auto unchanged = replace_pairs(subject, miss, CaseMode::kExact, 1 << 22, kNoLimit);
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_EQ(*unchanged, subject);
  ReplacePairs hit{{std::string(1000, 'A')}, {"-"}, true};
  auto folded =
      replace_pairs(std::string(5'500, 'a'), hit, CaseMode::kAsciiFold, 1 << 22, kNoLimit);
  ASSERT_TRUE(folded.has_value());
  EXPECT_EQ(*folded, "-----" + std::string(500, 'a'));
  auto exact = replace_pairs(std::string(5'500, 'a'), hit, CaseMode::kExact, 1 << 22, kNoLimit);
  EXPECT_EQ(*exact, std::string(5'500, 'a'));
}

}  // namespace
}  // namespace php_vm::evaluator::intrinsics
