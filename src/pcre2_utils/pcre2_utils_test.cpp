#include "pcre2_utils/pcre2_utils.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "pcre2_utils/limits.hpp"
#include "utils/text.hpp"

namespace pcre2_utils {
namespace {

using Opt = std::optional<std::string>;

Pcre2Code compile(std::string_view p, bool jit = true, bool caseless = false) {
  auto c = Pcre2Code::create(p, caseless, false, false, jit);
  EXPECT_TRUE(c.has_value()) << p;
  return std::move(*c);
}

TEST(Pcre2Code, CompileErrorNamesOffsetAndMessage) {
  auto c = Pcre2Code::create("ab(c", false, false, false, true);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message, "PCRE2 compile error at offset 4: missing closing parenthesis");
}

TEST(Pcre2Code, JitOnlyWhenRequested) {
  EXPECT_FALSE(compile("abc", false).jit());
  if (pcre2_version_info().jit_available) {
    EXPECT_TRUE(compile("abc", true).jit());
  }
}

TEST(Pcre2Code, OptionsAreTheThreeFlags) {
  auto ctx = Pcre2MatchContext::with_limits(limits::kScanMatchLimit, limits::kScanDepthLimit);
  struct Case {
    const char* pattern;
    bool caseless, multiline, dotall;
    const char* subject;
    bool matches;
  } const kCases[] = {
      {"abc", false, false, false, "ABC", false},
      {"abc", true, false, false, "ABC", true},
      {"^b", false, false, false, "a\nb", false},
      {"^b", false, true, false, "a\nb", true},
      {"a.b", false, false, false, "a\nb", false},
      {"a.b", false, false, true, "a\nb", true},
      // Byte mode: a non-ASCII character is two bytes, so "^..$" matches it.
      {"^..$", false, false, false, "\xC3\xA9", true},
      // Invalid UTF-8 subjects are fine: no UTF checking.
      {"\\xff", false, false, false, "a\xff", true},
  };
  for (const auto& c : kCases) {
    for (bool jit : {false, true}) {
      auto code = Pcre2Code::create(c.pattern, c.caseless, c.multiline, c.dotall, jit);
      ASSERT_TRUE(code.has_value()) << c.pattern;
      auto r = code->is_match(c.subject, ctx);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, c.matches) << c.pattern << " jit=" << jit;
    }
  }
}

TEST(Pcre2Code, CaptureListsFollowTheReturnCount) {
  auto ctx = Pcre2MatchContext::for_deobfuscation();
  struct Case {
    const char* pattern;
    const char* subject;
    std::optional<CaptureList> expected;
  } const kCases[] = {
      {"(a)(x)?(b)", "abc", CaptureList{Opt("ab"), Opt("a"), std::nullopt, Opt("b")}},
      {"(a)(x)?", "abc", CaptureList{Opt("a"), Opt("a")}},
      {"(a)", "xyz", std::nullopt},
      {"(\\xff)", "a\xff", CaptureList{Opt("\xEF\xBF\xBD"), Opt("\xEF\xBF\xBD")}},
  };
  for (const auto& c : kCases) {
    for (bool jit : {false, true}) {
      auto r = compile(c.pattern, jit).captures(c.subject, ctx);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, c.expected) << c.pattern;
    }
  }
}

TEST(Pcre2Code, CapturesWithOffsetsStartsAtTheOffset) {
  auto ctx = Pcre2MatchContext::for_deobfuscation();
  auto code = compile("a(b)?");
  auto r = code.captures_with_offsets_at("abxa", 1, ctx);
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((*r)->captures, (CaptureList{Opt("a")}));
  ASSERT_EQ((*r)->offsets.size(), 1u);
  EXPECT_EQ((*r)->offsets[0], std::make_pair(size_t{3}, size_t{4}));
  auto none = code.captures_with_offsets_at("abxa", 5, ctx);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST(Pcre2Code, FindReportsWholeMatch) {
  auto ctx = Pcre2MatchContext::for_deobfuscation();
  auto r = compile("b+").find("abbbc", ctx);
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ(**r, (MatchSpan{1, 4}));
}

TEST(Pcre2Code, CapturedGroupsNameTheMatchingAlternative) {
  auto ctx = Pcre2MatchContext::for_deobfuscation();
  struct Case {
    const char* subject;
    std::vector<uint32_t> groups;
  } const kCases[] = {{"b", {2}}, {"a", {1}}, {"xab", {1}}};
  for (bool jit : {false, true}) {
    auto code = compile("(?<X00000001>a)|(?<X00000002>b)", jit);
    for (const auto& c : kCases) {
      auto r = code.find_with_captured_groups(c.subject, ctx);
      ASSERT_TRUE(r.has_value() && r->has_value());
      EXPECT_EQ((*r)->groups, c.groups) << c.subject;
    }
  }
}

TEST(Pcre2Code, CapturedGroupsBeyondMatchDataAreInvisible) {
  // 300 groups; the match sets group 300, more than the 255 the match data holds.
  std::string pattern;
  for (int i = 0; i < 299; ++i) pattern += "(x)?";
  pattern += "(a)";
  auto ctx = Pcre2MatchContext::for_deobfuscation();
  auto code = compile(pattern);
  auto r = code.find_with_captured_groups("a", ctx);
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_TRUE((*r)->groups.empty());
  auto caps = code.captures("a", ctx);
  ASSERT_TRUE(caps.has_value() && caps->has_value());
  EXPECT_TRUE((*caps)->empty());
}

TEST(Pcre2Code, CapturesIterWalksSuccessiveMatches) {
  auto ctx = Pcre2MatchContext::for_deobfuscation();
  EXPECT_TRUE(compile("x*").captures_iter("", ctx).empty());
  auto all = compile("a(\\d)").captures_iter("a1 a2 a3", ctx);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2], (CaptureList{Opt("a3"), Opt("3")}));
  // Empty matches move on one byte; no match is tried at the very end.
  EXPECT_EQ(compile("x*").captures_iter("ab", ctx).size(), 2u);
}

TEST(Pcre2Code, ReplaceLoops) {
  auto ctx = Pcre2MatchContext::for_deobfuscation();
  struct Case {
    const char* pattern;
    const char* subject;
    const char* replacement;
    const char* expected;
  } const kCases[] = {
      {"x*", "ab", "-", "-a-b"},    {"b", "abcb", "$1", "a$1c$1"},
      {"b", "abc", "\\0", "a\\0c"}, {"z", "abc", "-", "abc"},
      {"z", "", "-", ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(compile(c.pattern).replace_all_str_fast(c.subject, ctx, c.replacement), c.expected)
        << c.pattern;
  }
  auto upper = compile("([a-z])=(\\d)").replace_all("a=1, b=2", ctx, [](const CaptureList& caps) {
    return *caps[2] + "=" + *caps[1];
  });
  EXPECT_EQ(upper, "1=a, 2=b");
}

TEST(Pcre2Code, ReplaceKeepsTextValidWhenAMatchSplitsACharacter) {
  auto ctx = Pcre2MatchContext::for_deobfuscation();
  // \xA9 is the second byte of "é": replacing it alone would leave a stray lead byte.
  auto out = compile("\\xA9").replace_all_str_fast("caf\xC3\xA9!", ctx, "e");
  EXPECT_TRUE(utils::utf8_valid(out));
  EXPECT_EQ(out,
            "caf\xEF\xBF\xBD"
            "e!");
}

// Output is repaired exactly when it is ill-formed and the subject was well-formed, whatever
// the cuts and the inserted bytes look like.
TEST(Pcre2Code, ReplaceRepairsOnlyWhatItBroke) {
  auto ctx = Pcre2MatchContext::for_deobfuscation();
  struct Case {
    const char* name;
    const char* pattern;
    std::string subject;
    std::string replacement;
    std::string expected;
  };
  const std::string e_acute = "\xC3\xA9";
  const std::string bad = "\xEF\xBF\xBD";
  const Case kCases[] = {
      {"whole characters", "\\xC3\\xA9", "caf" + e_acute + "!", "e", "cafe!"},
      {"ill-formed insert", "a", "xay", "\xFF", "x" + bad + "y"},
      {"cut after a lead byte", "\\xC3", "caf" + e_acute, "", "caf" + bad},
      {"cut that rejoins", "\\xC3", "caf" + e_acute, "\xC3", "caf" + e_acute},
      {"insert completes a cut", "\\xC3\\xA9", "a" + e_acute + "b", "\xC3\xA9",
       "a" + e_acute + "b"},
      {"ill-formed subject kept", "a",
       "\xFF"
       "a",
       "b",
       "\xFF"
       "b"},
      {"empty match inside a character", "x*", e_acute, "-", "-" + bad + "-" + bad},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(compile(c.pattern).replace_all_str_fast(c.subject, ctx, c.replacement), c.expected)
        << c.name;
    EXPECT_EQ(compile(c.pattern).replace_all(c.subject, ctx,
                                             [&](const CaptureList&) { return c.replacement; }),
              c.expected)
        << c.name;
  }
}

// Against a replace loop that always reads its output whole to decide on a repair, over
// subjects and replacements pieced together from whole characters and stray bytes.
TEST(Pcre2Code, ReplaceAgreesWithReadingTheOutputWhole) {
  auto ctx = Pcre2MatchContext::for_deobfuscation();
  const std::string kPieces[] = {"a", "b ", "\xC3\xA9", "\xC3", "\xA9", "\xFF", "\xE2\x82\xAC"};
  const char* kPatterns[] = {"\\xC3", "\\xA9", "a", "x*", "\\xC3\\xA9", ".", "\\xE2\\x82"};
  auto reference = [&](const Pcre2Code& code, const std::string& subject, const std::string& rep) {
    std::string out;
    size_t last = 0, offset = 0;
    bool changed = false;
    while (offset < subject.size()) {
      auto r = code.captures_with_offsets_at(subject, offset, ctx);
      if (!r || !*r || (*r)->offsets.empty() || !(*r)->offsets[0]) break;
      const auto [s, e] = *(*r)->offsets[0];
      if (s > last) out.append(subject, last, s - last);
      out += rep;
      changed = true;
      last = std::max(last, e);
      offset = e == s ? e + 1 : e;
    }
    if (last < subject.size()) out.append(subject, last);
    if (changed && !utils::utf8_valid(out) && utils::utf8_valid(subject)) {
      return utils::utf8_lossy(out);
    }
    return out;
  };
  std::uint32_t seed = 7;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (const char* pattern : kPatterns) {
    const Pcre2Code code = compile(pattern);
    for (int i = 0; i < 300; ++i) {
      std::string subject, rep;
      for (uint32_t k = next() % 6; k > 0; --k) subject += kPieces[next() % std::size(kPieces)];
      for (uint32_t k = next() % 3; k > 0; --k) rep += kPieces[next() % std::size(kPieces)];
      const std::string want = reference(code, subject, rep);
      EXPECT_EQ(code.replace_all_str_fast(subject, ctx, rep), want) << pattern;
      EXPECT_EQ(code.replace_all(subject, ctx, [&](const CaptureList&) { return rep; }), want)
          << pattern;
    }
  }
}

TEST(Pcre2Limits, CatastrophicExpressionStopsAtTheMatchLimit) {
  auto ctx = Pcre2MatchContext::with_limits(limits::kScanMatchLimit, limits::kScanDepthLimit);
  const std::string subject = std::string(40, 'a') + "!";
  for (bool jit : {false, true}) {
    auto code = compile("^(a+)+$", jit);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = code.is_match(subject, ctx);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r.has_value()) << "jit=" << jit;
    EXPECT_EQ(r.error(), MatchError::match_limit());
    EXPECT_EQ(r.error().to_string(), "PCRE2 match limit exceeded");
    // A bound on hanging, not a speed measurement.
    EXPECT_LT(took, std::chrono::seconds(20));
  }
}

TEST(Pcre2Limits, DepthLimitWithoutJitJitStackWithJit) {
  auto ctx = Pcre2MatchContext::with_limits(limits::kDeobfuscationMatchLimit, 50);
  // "d" is present, so PCRE2's required-character shortcut does not decide the match early.
  const std::string subject = std::string(5000, 'a') + "cd";
  auto interp = compile("(a|b)*d", false).is_match(subject, ctx);
  ASSERT_FALSE(interp.has_value());
  EXPECT_EQ(interp.error(), MatchError::depth_limit());
  EXPECT_EQ(interp.error().to_string(), "PCRE2 depth limit exceeded");

  auto jitted = compile("(a|b)*d", true);
  if (!jitted.jit()) GTEST_SKIP() << "no JIT";
  // The JIT ignores the depth limit: the same match completes (it finds the lone "d") ...
  auto r = jitted.is_match(subject, ctx);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  // ... and its own bound is the JIT stack.
  auto deep = jitted.is_match(std::string(2'000'000, 'a') + "cd", ctx);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().kind(), MatchError::Kind::Other);
  EXPECT_EQ(deep.error().to_string(), "PCRE2 error: -46");
  EXPECT_EQ(deep.error().debug(), "Other(-46)");
}

// A deferred JIT is in place before the very first match: the first match already runs
// under the JIT's bounds (it ignores the depth limit the interpreter would hit), from any
// number of threads starting at once.
TEST(Pcre2Code, JitOnFirstUseIsInPlaceForTheFirstMatch) {
  auto bad = Pcre2Code::create_jit_on_first_use("ab(c", false, false, false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "PCRE2 compile error at offset 4: missing closing parenthesis");
  if (!pcre2_version_info().jit_available) GTEST_SKIP() << "no JIT";

  const std::string subject = std::string(5000, 'a') + "cd";
  for (int threads : {1, 8}) {
    auto code = Pcre2Code::create_jit_on_first_use("(a|b)*d", false, false, false);
    ASSERT_TRUE(code.has_value());
    std::vector<int> ok(static_cast<size_t>(threads), 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        auto ctx = Pcre2MatchContext::with_limits(limits::kDeobfuscationMatchLimit, 50);
        auto r = code->is_match(subject, ctx);
        ok[static_cast<size_t>(t)] = r.has_value() && *r;
      });
    }
    for (auto& t : pool) t.join();
    EXPECT_EQ(ok, std::vector<int>(static_cast<size_t>(threads), 1)) << threads;
    EXPECT_TRUE(code->jit());
  }
  // Asked before any match, jit() compiles it too.
  EXPECT_TRUE(Pcre2Code::create_jit_on_first_use("x", false, false, false)->jit());
}

TEST(Pcre2Limits, MatchErrorEndsReplaceQuietly) {
  auto ctx = Pcre2MatchContext::with_limits(10'000, 10'000);
  const std::string subject = "X " + std::string(30, 'a') + " X!";
  for (bool jit : {false, true}) {
    auto code = compile("X|(a+)+!", jit);
    auto caps = code.captures_with_offsets_at(subject, 1, ctx);
    ASSERT_FALSE(caps.has_value());
    EXPECT_EQ(caps.error(), MatchError::match_limit());
    EXPECT_EQ(code.replace_all_str_fast(subject, ctx, "R"), "R " + std::string(30, 'a') + " X!");
  }
}

TEST(MatchError, Texts) {
  struct Case {
    int code;
    const char* display;
    const char* debug;
  } const kCases[] = {
      {-47, "PCRE2 match limit exceeded", "MatchLimitExceeded"},
      {-53, "PCRE2 depth limit exceeded", "DepthLimitExceeded"},
      {-46, "PCRE2 error: -46", "Other(-46)"},
      {-2, "PCRE2 error: -2", "Other(-2)"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(MatchError::from_code(c.code).to_string(), c.display);
    EXPECT_EQ(MatchError::from_code(c.code).debug(), c.debug);
    EXPECT_EQ(fmt::format("{}", MatchError::from_code(c.code)), c.display);
  }
}

TEST(Pcre2MatchContext, KeepsItsLimits) {
  auto ctx = Pcre2MatchContext::try_new(123, 45);
  ASSERT_TRUE(ctx.has_value());
  EXPECT_EQ(ctx->match_limit(), 123u);
  EXPECT_EQ(ctx->depth_limit(), 45u);
  EXPECT_TRUE(ctx->has_jit_stack());
  auto deob = Pcre2MatchContext::for_deobfuscation();
  EXPECT_EQ(deob.match_limit(), 4'000'000u);
  EXPECT_EQ(deob.depth_limit(), 40'000u);
  EXPECT_EQ(to_string(Pcre2AllocationError::MatchDataAllocationFailed),
            "MatchDataAllocationFailed");
}

TEST(Pcre2Version, ReportsVersionAndJit) {
  auto info = pcre2_version_info();
  EXPECT_EQ(info.version.rfind("10.", 0), 0u) << info.version;
  EXPECT_EQ(info.jit_target.empty(), !info.jit_available);
}

TEST(Utf8, LossyReplacesMaximalSubparts) {
  struct Case {
    std::string in, out;
    bool valid;
  } const kCases[] = {
      {"abc", "abc", true},
      {"\xC3\xA9", "\xC3\xA9", true},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b",
       false},
      {"\xE2\x82", "\xEF\xBF\xBD", false},  // truncated 3-byte sequence: one U+FFFD
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},  // surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", false},                  // overlong
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(utils::utf8_lossy(c.in), c.out);
    EXPECT_EQ(utils::utf8_valid(c.in), c.valid);
  }
}

// A signature search: the JIT code while it keeps within its share of time, then a copy that
// counts its steps, with one budget for all start positions together whatever engine runs.
TEST(Search, OneBudgetForAllStartPositionsWhateverTheEngine) {
  auto ctx = Pcre2MatchContext::with_limits(limits::kScanMatchLimit, limits::kScanDepthLimit);
  // Each "ab" starts an attempt that runs to the end of the text before it fails.
  auto ab_run = [](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "ab";
    return s;
  };
  const std::string late = ab_run(3000);
  constexpr size_t kNoMatch = SIZE_MAX;
  constexpr size_t kOutOfSteps = SIZE_MAX - 1;
  struct Case {
    const char* pattern;
    std::string subject;
    size_t want;  // start of the match, kNoMatch or kOutOfSteps
  };
  const Case kCases[] = {
      // Past the plain JIT stack: the counted copy finds it.
      {"(x|y)*z", std::string(60'000, 'x') + "z", 0},
      {"a(?:b|a)*c", late + "c", 0},
      // The attempts' lengths paid once per start position: tens of seconds for the JIT code
      // alone; every engine ends on the budget instead.
      {"a(?:b|a)*\\d", ab_run(20'000) + "c", kOutOfSteps},
      // The same behind an alternative at the top level.
      {"q|a(?:b|a)*\\d", ab_run(20'000) + "c", kOutOfSteps},
      {"a(?:b|a)*\\d", late.substr(0, 200) + "c ab1", 202},
      {"a(?:b|a)*\\d", late.substr(0, 200) + "c", kNoMatch},
  };
  for (const auto& c : kCases) {
    for (bool jit : {false, true}) {
      SCOPED_TRACE(std::string(c.pattern) + " over " + std::to_string(c.subject.size()) +
                   (jit ? " jit" : ""));
      auto code = compile(c.pattern, jit);
      // The lone search gets the budget of its subject; a caller may share one over several.
      auto r = code.search(c.subject, ctx);
      SearchBudget budget(c.subject.size());
      auto shared = code.search(c.subject, ctx, &budget);
      if (c.want == kOutOfSteps) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), MatchError::match_limit());
        ASSERT_FALSE(shared.has_value());
        EXPECT_EQ(budget.steps, 0u);
        continue;
      }
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      ASSERT_TRUE(shared.has_value()) << shared.error().to_string();
      EXPECT_EQ(r->has_value(), c.want != kNoMatch);
      EXPECT_EQ(shared->has_value(), c.want != kNoMatch);
      if (*r) {
        EXPECT_EQ((*r)->start, c.want);
      }
      if (*shared) {
        EXPECT_EQ((*shared)->start, c.want);
      }
    }
  }
  // A budget used up by earlier searches ends the next one at once, JIT code or not.
  for (bool jit : {false, true}) {
    SearchBudget none(0);
    none.steps = 0;
    none.jit_until = SearchBudget::Clock::time_point::min();
    auto ended = compile("a(?:b|a)*c", jit).search(late + "c", ctx, &none);
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error(), MatchError::match_limit());
  }
}

// Steps cannot see everything: a possessive class that scans the rest of the text is one step,
// so "x[^;]*+y" over a long run of x costs the square of the run in a handful of steps per
// start position. The clock ends it, with the JIT code and without.
TEST(Search, TimeBoundsWhatStepsDoNotSee) {
  auto ctx = Pcre2MatchContext::with_limits(limits::kScanMatchLimit, limits::kScanDepthLimit);
  const std::string subject = std::string(150'000, 'x') + ";y";
  for (bool jit : {false, true}) {
    SCOPED_TRACE(jit ? "jit" : "interpreter");
    auto code = compile("x[^;]*+y", jit);
    const auto started = std::chrono::steady_clock::now();
    auto r = code.search(subject, ctx);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), MatchError::match_limit());
    // Against a hang only: the square of the run takes minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  }
}

std::chrono::nanoseconds thread_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// A search's deadline counts its own time: a thread that shares its core with another (a
// busy machine) still finishes an answer its budget has room for. Without that, honest texts
// came out "incomplete" whenever the machine was loaded.
TEST(Search, AThreadWaitingForACoreKeepsItsTime) {
  auto ctx = Pcre2MatchContext::with_limits(limits::kScanMatchLimit, limits::kScanDepthLimit);
  auto code = compile("x[^;]*+y", false);
  // The counted engine alone, with a deadline the test sets.
  auto budget_until = [](std::chrono::nanoseconds d) {
    SearchBudget b(0);
    b.steps = UINT64_MAX;
    b.jit_until = SearchBudget::Clock::time_point::min();
    b.until = SearchBudget::Clock::now() + d;
    return b;
  };
  // A text that costs this thread about 30 ms on its own.
  std::string text;
  std::chrono::nanoseconds cost{0};
  for (size_t n = 1000; cost < std::chrono::milliseconds(30) && n < 4'000'000; n *= 2) {
    text = std::string(n, 'x') + ";y";
    auto b = budget_until(std::chrono::hours(1));
    const auto before = thread_cpu();
    ASSERT_TRUE(code.search(text, ctx, &b).has_value());
    cost = thread_cpu() - before;
  }
  ASSERT_GE(cost, std::chrono::milliseconds(30));

  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  std::atomic<bool> stop{false};
  std::thread hog([&] {
    sched_setaffinity(0, sizeof(one), &one);
    while (!stop.load(std::memory_order_relaxed)) {
    }
  });
  // Sharing one core, the search's wall time is about twice its cost.
  auto b = budget_until(cost * 8 / 5);
  auto r = code.search(text, ctx, &b);
  stop = true;
  hog.join();
  sched_setaffinity(0, sizeof(all), &all);
  ASSERT_TRUE(r.has_value()) << "cut short after " << cost.count() << " ns of own time";
  EXPECT_FALSE(r->has_value());
}

// The searches of one file share its scope's time besides their own budgets: once a search
// that runs to its own end has used it up, the next one ends at once even on a text it would
// answer in no time; time spent outside searches is not counted, and the end of the scope
// gives searches their own budgets back.
TEST(Search, ScopeTimeIsSharedByItsSearches) {
  auto ctx = Pcre2MatchContext::with_limits(limits::kScanMatchLimit, limits::kScanDepthLimit);
  auto easy = compile("b", true);
  const std::string hostile_text = std::string(300'000, 'x') + ";y";
  auto hostile = compile("x[^;]*+y", true);
  auto answered = [&] {
    auto r = easy.search("abc", ctx);
    return r.has_value() && r->has_value();
  };
  {
    const SearchScope file(0);
    // Outside searches: not the scope's time.
    std::this_thread::sleep_for(search_scope_time(0) + std::chrono::milliseconds(100));
    EXPECT_TRUE(answered());
    // Its own deadline lies past the scope's time.
    ASSERT_GT(search_time(hostile_text.size()), search_scope_time(0));
    auto r = hostile.search(hostile_text, ctx);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), MatchError::match_limit());
    auto next = easy.search("abc", ctx);
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error(), MatchError::match_limit());
  }
  EXPECT_TRUE(answered());
}

// The timed JIT code runs a copy of the expression with a callout in front; the copy must
// match exactly what the expression does: every alternative, groups, quoted runs left open,
// the settings that must open a pattern.
TEST(Search, TimedCopyMatchesAsTheExpressionDoes) {
  auto ctx = Pcre2MatchContext::with_limits(limits::kScanMatchLimit, limits::kScanDepthLimit);
  struct Case {
    const char* pattern;
    const char* subject;
  };
  const Case kCases[] = {
      {"ab|cd", "xxcd"},
      {"(a)|(b)c|d", "zbc"},
      {"x\\Qa|b", "xa|b"},
      {"x\\Qa|b", "xa"},
      {"(*NO_START_OPT)(*LIMIT_MATCH=1000)b|c", "abc"},
      {"(*UTF)\\x{e9}|q", "caf\xC3\xA9"},
      {"^b|c$", "abc"},
      {"(?i)AB|(?-i)CD", "xcdCDab"},
      {"(?|(a)|(b))\\1", "bb"},
      {"\\((?:[^()]|(?R))*\\)|q", "x(a(b)c)"},
      {"(?<=a)b|c", "ab"},
      {"ab*c", "xacabbc"},
      {"a\\.b{2}", "a.ba.bb"},
      {"\\/\\*x", "/*/*x"},
      {"abc", "zabc"},
      {"(*UTF)caf\xC3\xA9+", "caf\xC3\xA9\xC3\xA9"},
      {"(?x) a b | c", "c"},
      {"a(?#c|d)b|q", "abq"},
      {"[|]x|y", "y|x"},
      // The groups of the attempt that matched, \K moving the match's start past it.
      {"x(a)?(b)?\\K(c)", "xbxac"},
      {"\\Gab|(c)d", "abcd"},
      {"\\Gab|(c)d", "zcd"},
      // Signature id markers, and references that count groups.
      {"ab(?<X7>)|c(?<X8>)", "xc"},
      {"ab(?<Xd0d06667>)|c(?<X4b25ab7d>)", "xc"},
      {"(x)(?<X3>)y\\1", "xyxxyx"},
      {"(a)(?<n>b)\\1", "abbaba"},
      {"(a)(?<X1>)|(b)(?<X2>)\\3", "bb"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pattern);
    auto plain = compile(c.pattern, false);
    auto timed = compile(c.pattern, true);
    if (!timed.jit()) GTEST_SKIP() << "no JIT";
    auto want = plain.find_with_captured_groups(c.subject, ctx);
    // No steps for the counted copy: the answer is the timed copy's.
    SearchBudget budget(std::string_view(c.subject).size());
    budget.steps = 0;
    auto got = timed.search(c.subject, ctx, &budget);
    ASSERT_TRUE(want.has_value());
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    ASSERT_EQ(want->has_value(), got->has_value());
    if (!*want) continue;
    EXPECT_EQ((*got)->start, (*want)->start);
    EXPECT_EQ((*got)->end, (*want)->end);
    EXPECT_EQ((*got)->groups, (*want)->groups);
  }
}

// A search under a deadline answers as captures_with_offsets_at does, groups, offsets and the
// start offset included, with JIT code and without; one that fails late from every start
// position ends at the deadline instead of paying every attempt (minutes for this subject).
TEST(Search, DeadlineEndsWhatTheMatchLimitDoesNot) {
  auto ctx = Pcre2MatchContext::with_limits(limits::kDeobfuscationMatchLimit,
                                            limits::kDeobfuscationDepthLimit);
  struct Case {
    const char* pattern;
    const char* subject;
    size_t start;
  };
  const Case kCases[] = {
      {"a(b)?(c)", "xacabc", 0}, {"a(b)?(c)", "xacabc", 2}, {"ab|(c)d", "zcd", 0},
      {"(?<=a)b|q", "ab", 0},    {"x\\Qa|b", "xa|b", 0},    {"(a)|(b)\\2", "bb", 1},
      {"nothing", "abc", 0},     {"^b", "ab", 1},           {"(x)(?<n>y)\\1", "xyxxyx", 0},
  };
  const auto later = std::chrono::steady_clock::now() + std::chrono::hours(1);
  for (const auto& c : kCases) {
    for (bool jit : {false, true}) {
      SCOPED_TRACE(std::string(c.pattern) + (jit ? " jit" : ""));
      auto code = compile(c.pattern, jit);
      auto want = code.captures_with_offsets_at(c.subject, c.start, ctx);
      auto got = code.captures_with_offsets_until(c.subject, c.start, ctx, later);
      ASSERT_TRUE(want.has_value());
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      ASSERT_EQ(want->has_value(), got->has_value());
      if (!*want) continue;
      EXPECT_EQ((*got)->captures, (*want)->captures);
      EXPECT_EQ((*got)->offsets, (*want)->offsets);
    }
  }
  std::string segment;
  while (segment.size() < 15'000) segment += "/*a";
  segment += "*/;";
  std::string hostile;
  for (int i = 0; i < 40; ++i) hostile += segment;
  // The expression's last literal, which PCRE2 looks for before it tries anything.
  hostile += "(";
  for (bool jit : {false, true}) {
    SCOPED_TRACE(jit ? "jit" : "interpreter");
    auto code = compile(R"(/\*([^*]|\*[^/])*\*/\s*\()", jit);
    const auto started = std::chrono::steady_clock::now();
    auto r =
        code.captures_with_offsets_until(hostile, 0, ctx, started + std::chrono::milliseconds(100));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), MatchError::match_limit());
    // Against a hang only.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  }
}

}  // namespace
}  // namespace pcre2_utils
