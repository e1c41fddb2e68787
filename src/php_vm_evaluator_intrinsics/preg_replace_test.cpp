#include "php_vm_evaluator_intrinsics/preg_replace.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "php_vm_evaluator_intrinsics/limits.hpp"

namespace php_vm::evaluator::intrinsics {
namespace {

using namespace std::string_literals;

TEST(StripPhpRegex, Table) {
  struct Case {
    std::string pattern;
    bool ok;
    std::string body;
    std::string mods;
  };
  const Case kCases[] = {
      {"/ab/i", true, "ab", "i"},
      {"#a#", true, "a", ""},
      {"(a(b))x", true, "a(b)", "x"},
      {"{a}e", true, "a", "e"},
      {"[a]", true, "a", ""},
      {"/a/b/e", true, "a/b", "e"},  // the last closer ends the body
      {"~x~ms", true, "x", "ms"},
      {"@x@", true, "x", ""},
      {"", false, "", ""},
      {" /a/", false, "", ""},
      {"|a|", false, "", ""},
      {"+a+", false, "", ""},
      {"Array", false, "", ""},
      {"/abc", false, "", ""},
      {"/", false, "", ""},
      {"//", true, "", ""},
  };
  for (const auto& c : kCases) {
    auto r = strip_php_regex(c.pattern);
    ASSERT_EQ(r.has_value(), c.ok) << c.pattern;
    if (!r) continue;
    EXPECT_EQ(r->body, c.body) << c.pattern;
    EXPECT_EQ(r->modifiers, c.mods) << c.pattern;
  }
}

TEST(ReadModifiers, OnlyFourLettersCount) {
  auto m = read_modifiers("xuUeDi");
  EXPECT_TRUE(m.caseless);
  EXPECT_TRUE(m.eval);
  EXPECT_FALSE(m.multiline);
  EXPECT_FALSE(m.dotall);
  EXPECT_FALSE(read_modifiers("E").eval);
}

TEST(ExpandBackreferences, Table) {
  struct Case {
    std::string repl;
    GroupBytes groups;
    std::string want;
  };
  const std::string a = "a", b = "b", dollar1 = "$1";
  const Case kCases[] = {
      {"\\2$1", {"ab", a, b}, "ba"},
      {"${1}", {"ab", a}, "${1}"},
      {"$10", {"x", a}, "a0"},
      {"$2", {"x", a, dollar1}, "a"},  // a group text is expanded again by lower numbers
      {"\\\\1", {"x", a}, "\\a"},
      {"[$3]", {"x", a}, "[]"},
      {"<$1>", {"x", std::nullopt}, "<>"},
  };
  for (const auto& c : kCases) {
    auto got = expand_backreferences(c.repl, c.groups, 1 << 20);
    ASSERT_TRUE(got.has_value()) << c.repl;
    EXPECT_EQ(*got, c.want) << c.repl;
  }
}

TEST(ExpandBackreferences, GrowthIsBounded) {
  const std::string tmpl(1000, '$');
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "$1";
  const std::string group(1000, 'g');
  EXPECT_FALSE(expand_backreferences(many, {"x", std::string_view(group)}, 100'000).has_value());
  EXPECT_TRUE(expand_backreferences(many, {"x", std::string_view(group)}, 1'000'000).has_value());
}

struct Loop {
  std::string pattern;
  std::string subject;
  std::string replacement;
};

std::string run(const Loop& l, size_t cap = limits::kMaxPregReplacements, int* ticks = nullptr) {
  auto code = pcre2_utils::Pcre2Code::create(l.pattern, false, false, false, false);
  EXPECT_TRUE(code.has_value()) << l.pattern;
  auto ctx = make_preg_context();
  EXPECT_TRUE(ctx.has_value());
  int counted = 0;
  auto out = preg_replace_loop(
      *code, *ctx, l.subject, PregLoopConfig{cap, true, 1 << 24, std::nullopt},
      [&] { return ++counted, true; },
      [&](const GroupBytes& g, std::string& o) {
        auto e = expand_backreferences(l.replacement, g, 1 << 20);
        o += *e;
        return true;
      });
  if (ticks) *ticks = counted;
  EXPECT_TRUE(out.has_value());
  return out.value_or("<stopped>");
}

TEST(PregReplaceLoop, Table) {
  struct Case {
    Loop l;
    std::string want;
  };
  const Case kCases[] = {
      {{"x*", "ab", "R"}, "RaRb"},
      {{"x*", "", "R"}, "R"},
      {{"(a)(b)", "ab", "\\2$1"}, "ba"},
      {{"b", "abcb", "_"}, "a_c_"},
      {{"z", "abc", "_"}, "abc"},
      // Non-UTF-8 bytes are matched and copied as bytes, never repaired.
      {{"\\x00", "\xff\x00\xfe"s, "-"}, "\xff-\xfe"},
      {{".", "\xc3\xa9", "[$0]"}, "[\xc3][\xa9]"},
  };
  for (const auto& c : kCases) EXPECT_EQ(run(c.l), c.want) << c.l.pattern << " " << c.l.subject;
}

TEST(PregReplaceLoop, CapLeavesTheRestUnreplaced) {
  std::string subject(12, 'a');
  EXPECT_EQ(run({"a", subject, "b"}, 10), "bbbbbbbbbbaa");
  int ticks = 0;
  run({"a", "aaa", "b"}, 10, &ticks);
  // Two per replaced match except the last, which reaches the end of the subject.
  EXPECT_EQ(ticks, 5);
}

TEST(PregReplaceLoop, StopsAndLimits) {
  auto code = pcre2_utils::Pcre2Code::create("a", false, false, false, false);
  auto ctx = make_preg_context();
  auto keep = [](const GroupBytes&, std::string& o) { return o += "xxxxxxxx", true; };
  auto stop_tick = preg_replace_loop(
      *code, *ctx, "aaaa", {10, true, 1 << 20, std::nullopt}, [] { return false; }, keep);
  ASSERT_FALSE(stop_tick.has_value());
  EXPECT_EQ(stop_tick.error().kind, PregStop::Kind::kHook);
  auto stop_repl = preg_replace_loop(
      *code, *ctx, "aaaa", {10, true, 1 << 20, std::nullopt}, [] { return true; },
      [](const GroupBytes&, std::string&) { return false; });
  ASSERT_FALSE(stop_repl.has_value());
  auto too_big = preg_replace_loop(
      *code, *ctx, "aaaa", {10, true, 20, std::nullopt}, [] { return true; }, keep);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().kind, PregStop::Kind::kTooLarge);
}

TEST(PregReplaceLoop, MatchLimitEndsTheLoopQuietly) {
  // Catastrophic backtracking hits the match limit: what was replaced so far stays.
  auto code = pcre2_utils::Pcre2Code::create("(a+)+$", false, false, false, false);
  auto ctx = make_preg_context();
  const std::string subject = std::string(40, 'a') + "!";
  auto out = preg_replace_loop(
      *code, *ctx, subject, {10, true, 1 << 20, std::nullopt}, [] { return true; },
      [](const GroupBytes&, std::string& o) { return o += "X", true; });
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, subject);
}

// One search tries every start position, each up to the match limit: a subject that fails
// late from every one of them held the interpreter far past its deadline inside a single
// search. The search ends at the deadline, and the tick that follows stops the loop.
TEST(PregReplaceLoop, DeadlineEndsASearchInsideIt) {
  auto code =
      pcre2_utils::Pcre2Code::create(R"(/\*([^*]|\*[^/])*\*/\s*\()", false, false, false, false);
  auto ctx = make_preg_context();
  std::string segment;
  while (segment.size() < 15'000) segment += "/*a";
  segment += "*/;";
  std::string subject;
  for (int i = 0; i < 40; ++i) subject += segment;
  // The expression's last literal, which PCRE2 looks for before it tries anything.
  subject += "(";
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + std::chrono::milliseconds(100);
  PregLoopConfig config{10, true, 1 << 24, deadline};
  auto out = preg_replace_loop(
      *code, *ctx, subject, config, [&] { return std::chrono::steady_clock::now() <= deadline; },
      [](const GroupBytes&, std::string& o) { return o += "X", true; });
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, PregStop::Kind::kHook);
  // Against a hang only: the search alone takes minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  // Without a deadline nothing else changes: honest replacements run as before.
  config.deadline = started + std::chrono::hours(1);
  auto honest = preg_replace_loop(
      *code, *ctx, "a/*x*/(b/*y*/ (c", config, [] { return true; },
      [](const GroupBytes&, std::string& o) { return o += "X", true; });
  ASSERT_TRUE(honest.has_value());
  EXPECT_EQ(*honest, "aXbXc");
}

}  // namespace
}  // namespace php_vm::evaluator::intrinsics
