/*
 * Exercises the quick regex helpers: matching, capturing, replacing, escaping, and the per-thread
 * stores behind them. Most tests compare a helper's result with a fixed string, and one checks the
 * owned replace functions against their copying counterparts. The regex cache and the context pool
 * outlive a single call, so tests on one thread see what earlier tests left there. The cache test
 * therefore measures growth from a starting count, and the pool test empties the pool before
 * counting.
 */
#include "pcre2_utils/quick.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

namespace pcre2_utils::quick {
namespace {

TEST(Quick, CompilesCaselessMultilineDotall) {
  // Needs all three modes: ^ matches after the first newline, b matches B, and the dot matches the
  // second newline.
  EXPECT_TRUE(is_match("^b.c$", "a\nB\nC"));
  EXPECT_FALSE(is_match("^x", "abc"));
}

TEST(Quick, InvalidExpressionBehavesLikeNoMatch) {
  // The second round repeats the calls after the expression has already failed once, so a
  // remembered failure must give the same results.
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(is_match("(", "(((("));
    EXPECT_EQ(replace_all_str("(", "a(b", "x"), "a(b");
    EXPECT_FALSE(captures("(", "(").has_value());
    EXPECT_TRUE(captures_iter("(", "(").empty());
    EXPECT_FALSE(captures_with_offsets("(", "(").has_value());
    EXPECT_EQ(replace_all("(", "a(b", [](const CaptureList&) { return std::string("x"); }), "a(b");
  }
  auto cached = get_cached_regex("(");
  EXPECT_FALSE(cached.has_value());
}

TEST(Quick, ReplacementIsLiteral) {
  EXPECT_EQ(replace_all_str("b", "abc", "$0"), "a$0c");
  EXPECT_EQ(replace_all_str("(b)", "abc", "\\1"), "a\\1c");
}

TEST(Quick, OwnedSubjectWithoutAMatchComesBackWithoutACopy) {
  const auto upper = [](const CaptureList& caps) {
    std::string s = *caps[0];
    for (char& c : s) c = static_cast<char>(c - 32);
    return s;
  };
  struct Case {
    std::string expression, subject;
  };
  // Covers several matches, no match, empty matches, an invalid expression, an empty subject and
  // non-ASCII bytes. The last literal is split because a following b would be read as part of the
  // hex escape.
  const Case kCases[] = {
      {"b+", "abbbcb"},
      {"z", "abc"},
      {"", "abc"},
      {"(", "a(b"},
      {"c", ""},
      {"\\w",
       "a\xC3\xA9"
       "b"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(replace_all_owned(c.expression, c.subject, upper),
              replace_all(c.expression, c.subject, upper))
        << c.expression;
    EXPECT_EQ(replace_all_str_owned(c.expression, c.subject, "-"),
              replace_all_str(c.expression, c.subject, "-"))
        << c.expression;
  }
  // One mebibyte is far beyond any inline string storage, so the heap pointer taken here survives
  // moves and exposes a copy.
  std::string long_text(1 << 20, 'q');
  const char* buffer = long_text.data();
  const std::string back = replace_all_owned("z", std::move(long_text), upper);
  EXPECT_EQ(back.data(), buffer);
  EXPECT_EQ(back.size(), 1u << 20);
}

TEST(Quick, CallbacksMayNest) {
  auto out = replace_all("\\w+", "ab cd", [](const CaptureList& caps) {
    return replace_all_str("[a-z]", *caps[0], "x");
  });
  EXPECT_EQ(out, "xx xx");
  EXPECT_LE(pooled_ctx_count(), 4u);
}

TEST(Quick, CacheIsPerThreadAndCaseSensitive) {
  const size_t before = cached_regex_count();
  EXPECT_TRUE(is_match("quick-cache-probe", "x QUICK-CACHE-PROBE"));
  EXPECT_TRUE(is_match("quick-cache-probe", "quick-cache-probe"));
  EXPECT_EQ(cached_regex_count(), before + 1);
  // The match ignores case, but the cache key doesn't, so the other spelling adds a second entry.
  EXPECT_TRUE(is_match("QUICK-cache-probe", "quick-cache-probe"));
  EXPECT_EQ(cached_regex_count(), before + 2);
  size_t other_thread = 99;
  std::thread t([&] {
    is_match("quick-cache-probe", "x");
    other_thread = cached_regex_count();
  });
  // Joining first makes the other thread's write to other_thread visible here.
  t.join();
  EXPECT_EQ(other_thread, 1u);
}

TEST(Quick, PoolKeepsAtMostFourContexts) {
  std::vector<Pcre2MatchContext> taken;
  // Earlier tests may have left contexts in the pool; taking six drains up to four of them.
  for (int i = 0; i < 6; ++i) taken.push_back(get_ctx());
  EXPECT_EQ(pooled_ctx_count(), 0u);
  for (int i = 0; i < 5; ++i) {
    return_ctx(std::move(taken.back()));
    taken.pop_back();
  }
  EXPECT_EQ(pooled_ctx_count(), 4u);
  EXPECT_EQ(get_ctx().match_limit(), 4'000'000u);
}

TEST(Quick, CapturesAndOffsets) {
  auto caps = captures("(\\d+)", "ab 42");
  ASSERT_TRUE(caps.has_value());
  EXPECT_EQ((*caps)[1], std::optional<std::string>("42"));
  auto off = captures_with_offsets("(\\d+)", "ab 42");
  ASSERT_TRUE(off.has_value());
  // Offsets are half-open: 42 occupies bytes 3 and 4, so the end is 5.
  EXPECT_EQ(off->offsets[1], std::make_pair(size_t{3}, size_t{5}));
  EXPECT_EQ(captures_iter("\\d", "1a2b3").size(), 3u);
}

TEST(Quick, EscapeQuotesFourteenMetacharacters) {
  struct Case {
    const char* in;
    const char* out;
  } const kCases[] = {
      {"a.b(c)", "a\\.b\\(c\\)"},
      {"a-b/c", "a-b/c"},
      {"$()*+.?[\\]^{|}", "\\$\\(\\)\\*\\+\\.\\?\\[\\\\\\]\\^\\{\\|\\}"},
      {"# \xC3\xA9", "# \xC3\xA9"},
  };
  for (const auto& c : kCases) EXPECT_EQ(escape(c.in), c.out);
  EXPECT_TRUE(is_match(fmt::format("^{}$", escape("s:4:\"a.b\";")), "s:4:\"a.b\";"));
}

}  // namespace
}  // namespace pcre2_utils::quick
