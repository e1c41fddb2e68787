#include "scanner_content/confirm.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "scanner_content/content_db_testing.hpp"
#include "tests/support/log_capture.hpp"

namespace scanner::confirm {
namespace {

using content_test::DbSections;
using content_test::make_db;
using signatures::compiler::CompiledSignature;

TEST(ExceptionWindow, SlidesAndClips) {
  struct Case {
    size_t text_len;
    size_t offset;
    size_t start, len;
  };
  const Case kCases[] = {
      {40, 5, 0, 40},                       // near the start the window begins at 0 and is clipped
      {50, 4, 0, 50},     {200, 3, 0, 70},  // 70 bytes from the start, not 60 after the match
      {200, 100, 90, 70}, {200, 180, 170, 30}, {0, 0, 0, 0},
  };
  for (const auto& c : kCases) {
    std::string text(c.text_len, 'x');
    auto w = exception_window(text, c.offset);
    EXPECT_EQ(static_cast<size_t>(w.data() - text.data()), c.start) << c.offset;
    EXPECT_EQ(w.size(), c.len) << c.offset;
  }
}

TEST(MatchSignature, VetoedMatchIsSearchedAgainAfterItsStart) {
  MatchCaches caches;
  auto db = make_db(
      {.php = {{"~evil_call~", "Evil", 7}}, .except = {{"~wrapper\\(evil_call~", "ex", 1}}});
  const auto& sig = db->flex_db_she.at(0);
  std::string text = "harmless_wrapper(evil_call);" + std::string(100, ' ') + "evil_call();";
  auto d = match_signature_with_offset_ctx(text, sig, *db, scanning_context(), caches);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->offset, text.rfind("evil_call"));
  EXPECT_EQ(d->length, 9u);
  EXPECT_EQ(d->signature_name, "Evil");
  EXPECT_EQ(d->signature_id, 7u);
  EXPECT_EQ(d->kind, detection::DetectionKind::PhpMalware);

  std::string only_vetoed = "harmless_wrapper(evil_call);";
  EXPECT_FALSE(match_signature_with_offset_ctx(only_vetoed, sig, *db, scanning_context(), caches));
}

TEST(MatchSignature, VetoAtLastByteEndsTheSearch) {
  MatchCaches caches;
  auto db = make_db({.php = {{"~z$~", "Z", 3}}, .except = {{"~z~", "ex", 1}}});
  EXPECT_FALSE(match_signature_with_offset_ctx("abcz", db->flex_db_she.at(0), *db,
                                               scanning_context(), caches));
}

TEST(MatchSignature, EmptyTextIsSearchedOnce) {
  MatchCaches caches;
  auto db = make_db({.php = {{"~^~", "Empty", 9}}});
  auto d =
      match_signature_with_offset_ctx("", db->flex_db_she.at(0), *db, scanning_context(), caches);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->offset, 0u);
  EXPECT_EQ(d->length, 0u);
  auto vetoing = make_db({.php = {{"~^~", "Empty", 9}}, .except = {{"~^$~", "ex", 1}}});
  EXPECT_FALSE(match_signature_with_offset_ctx("", vetoing->flex_db_she.at(0), *vetoing,
                                               scanning_context(), caches));
}

TEST(MatchSignature, RestartedSearchTreatsStartAsBeginning) {
  MatchCaches caches;
  // The veto covers only the first window; after it the subject starts one byte after the
  // match, so "^w" matches there although it is not the text's start.
  auto db = make_db({.php = {{"~\\bv|^w~", "VW", 2}}, .except = {{"~^\\s{10}v~", "ex", 1}}});
  const std::string text = "          vw";
  auto d =
      match_signature_with_offset_ctx(text, db->flex_db_she.at(0), *db, scanning_context(), caches);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->offset, 11u);
  EXPECT_EQ(d->length, 1u);
}

TEST(MatchSignature, MergedGroupIdAndNameResolution) {
  MatchCaches caches;
  auto db_mut = std::make_shared<signatures::loader::SignatureDatabase>();
  auto code = pcre2_utils::Pcre2Code::create("(first)|(second)|(third)", true, true, true, true);
  ASSERT_TRUE(code);
  CompiledSignature merged;
  merged.name = "merged";
  merged.pattern = "~(first)|(second)|(third)~msi";
  merged.regex = std::make_shared<const pcre2_utils::Pcre2Code>(std::move(*code));
  merged.group_ids = {{1, 100}, {2, 31}, {3, 5}};
  merged.id = 100;
  db_mut->mnemo[5] = "Named.Five";

  struct Case {
    const char* text;
    uint64_t id;
    const char* name;
  };
  const Case kCases[] = {
      {"xx first", 100, "merged"},
      {"xx second", 31, "sig_0000001f"},
      {"xx third", 5, "Named.Five"},
  };
  for (const auto& c : kCases) {
    auto d = match_signature_with_offset_ctx(c.text, merged, *db_mut, scanning_context(), caches);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(d->signature_id, c.id) << c.text;
    EXPECT_EQ(d->signature_name, c.name) << c.text;
  }
}

TEST(MatchSignature, MatchLimitErrorIsNoFindingAndWalkGoesOn) {
  MatchCaches caches;
  test_support::LogCapture logs("quorvane=debug");
  // Catastrophic backtracking without JIT hits the match limit.
  auto slow = pcre2_utils::Pcre2Code::create("(a+)+$", false, false, false, false);
  ASSERT_TRUE(slow);
  CompiledSignature bad;
  bad.name = "slow";
  bad.id = 77;
  bad.regex = std::make_shared<const pcre2_utils::Pcre2Code>(std::move(*slow));
  auto db = make_db({.php = {{"~a{5}~", "Five", 8}}});
  std::vector<CompiledSignature> section = {bad, db->flex_db_she.at(0)};
  std::string text(40, 'a');
  text += "!";
  auto d = check_signatures_first(text, section, *db, nullptr, caches);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->signature_name, "Five");
  EXPECT_TRUE(logs.contains("PCRE error for signature 77: PCRE2 match limit exceeded"));
}

TEST(CheckSignaturesFirst, CandidateBitsChooseAndStopAtSectionEnd) {
  MatchCaches caches;
  auto db = make_db({.php = {{"~alpha~", "A", 1}, {"~beta~", "B", 2}, {"~gamma~", "C", 3}}});
  const std::string text = "alpha beta gamma";
  struct Case {
    const char* name;
    CandidateBits bits;
    const char* expected;  // nullptr: no finding
  };
  const Case kCases[] = {
      {"only the third", {false, false, true}, "C"},
      {"second and third", {false, true, true}, "B"},
      {"none set", {false, false, false}, nullptr},
      {"bit beyond section ends the walk", {false, false, false, true}, nullptr},
      {"shorter set", {false, true}, "B"},
  };
  for (const auto& c : kCases) {
    auto d = check_signatures_first(text, db->flex_db_she, *db, &c.bits, caches);
    if (c.expected == nullptr) {
      EXPECT_FALSE(d) << c.name;
    } else {
      ASSERT_TRUE(d) << c.name;
      EXPECT_EQ(d->signature_name, c.expected) << c.name;
    }
  }
  auto all = check_signatures_first(text, db->flex_db_she, *db, nullptr, caches);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->signature_name, "A");
}

TEST(MatchesExceptionWindow, AnyExpressionMatches) {
  auto db = make_db({.except = {{"~nope~", "a", 1}, {"~fine~", "b", 2}}});
  EXPECT_TRUE(matches_exception_window("all fine here", db->except_flex));
  EXPECT_FALSE(matches_exception_window("nothing", db->except_flex));
  EXPECT_FALSE(matches_exception_window("fine", {}));
}

}  // namespace
}  // namespace scanner::confirm

namespace scanner::confirm {
namespace {

// A prefix merge of a runaway expression (id 0x65) and a plain one (id 0x66): the merge and
// its first member exceed the match limit, the second member matches.
CompiledSignature runaway_merge() {
  const std::string pattern =
      R"(~qv_pre(?:(\w+\s*)+(?:qv_end|;;)(?<X00000065>)|_hit_[0-9]+(?<X00000066>))~)";
  auto re = signatures::compiler::compile_tesmira_pattern_impl(pattern);
  EXPECT_TRUE(re);
  CompiledSignature sig;
  sig.pattern = pattern;
  sig.regex = std::move(*re);
  sig.group_ids = signatures::loader::SignatureDatabase::extract_all_sig_ids(pattern);
  sig.id = 0x65;
  sig.name = "Runaway";
  return sig;
}

const std::string kRunawayText = "qv_pre" + std::string(40, 'a') + "! qv_pre_hit_42";

TEST(MergedMembers, EachEngineNamesMembersFromItsDatabaseAndWarnsOnce) {
  const CompiledSignature sig = runaway_merge();
  ASSERT_EQ(sig.group_ids.size(), 2u);
  for (const char* name : {"Hit.First", "Hit.Second"}) {
    test_support::LogCapture logs("quorvane=warn");
    MatchCaches engine;
    auto db = std::make_shared<signatures::loader::SignatureDatabase>();
    db->mnemo[0x66] = name;
    for (int file = 0; file < 2; ++file) {
      clear_incomplete_note();
      auto d = match_signature_with_offset_ctx(kRunawayText, sig, *db, scanning_context(), engine);
      ASSERT_TRUE(d) << name;
      EXPECT_EQ(d->signature_id, 0x66u);
      EXPECT_EQ(d->signature_name, name);
      EXPECT_EQ(take_incomplete_note(),
                "signature matching incomplete: Runaway: PCRE2 match limit exceeded");
    }
    EXPECT_EQ(logs.matching("Signature matching incomplete: Runaway").size(), 1u) << name;
  }
}

TEST(MergedMembers, SharedByManyThreads) {
  test_support::LogCapture logs("quorvane=warn");
  const CompiledSignature sig = runaway_merge();
  auto db = std::make_shared<signatures::loader::SignatureDatabase>();
  db->mnemo[0x66] = "Hit";
  MatchCaches engine;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        clear_incomplete_note();
        auto d = check_signatures_first(kRunawayText, {sig}, *db, nullptr, engine);
        if (!d || d->signature_name != "Hit" || !take_incomplete_note()) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(logs.matching("Signature matching incomplete: Runaway").size(), 1u);
}

// "<?php", `n` times "/*a", then `tail`.
std::string comment_run(size_t n, std::string_view tail) {
  std::string s = "<?php\n";
  for (size_t i = 0; i < n; ++i) s += "/*a";
  s += tail;
  return s;
}

CompiledSignature expression(const std::string& pattern, bool jit) {
  CompiledSignature sig;
  sig.name = "Comment";
  sig.id = 91;
  auto code = pcre2_utils::Pcre2Code::create(pattern, true, true, true, jit);
  EXPECT_TRUE(code) << pattern;
  if (code) sig.regex = std::make_shared<const pcre2_utils::Pcre2Code>(std::move(*code));
  return sig;
}

// PCRE2's own limits start afresh at every start position: an expression that fails late from
// each "/*" before the hit's line costs their number times the length. The search of one text
// has one budget for all of them, whatever engine runs, so such a text ends as not searched to
// the end, while the same shape at a small size is still found. The JIT code has a share of
// time that honest texts never use up, and then the counted copy takes over: the JIT finds the
// long forms only where one pass from the first "/*" does. Either way the text is never passed
// as searched and clean.
TEST(MatchSignature, SearchCostIsBoundedOverAllStartPositions) {
  struct Case {
    const char* pattern;
    size_t units;
    std::string_view tail;
    bool found_by_jit;
    bool found_by_interpreter;
  };
  const char* lazy = R"(/\*[^\n]*?\*/\s*eval\()";
  const char* grouped = R"(/\*(?:[^*\n]|\*(?!/))*\*/\s*eval\()";
  const std::string_view own_line = "\n/*x*/eval($_POST[1]);";
  const Case kCases[] = {
      {lazy, 700, own_line, true, true},
      {lazy, 20'000, own_line, false, false},
      {grouped, 700, own_line, true, true},
      // Deep enough for the JIT stack to run out at the first "/*".
      {grouped, 20'000, own_line, false, false},
      // Found from the first "/*": one pass, within the budget.
      {grouped, 20'000, "/*x*/eval($_POST[1]);", true, true},
  };
  auto db = make_db({});
  for (const auto& c : kCases) {
    const std::string text = comment_run(c.units, c.tail);
    for (bool jit : {false, true}) {
      SCOPED_TRACE(std::string(c.pattern) + " x" + std::to_string(c.units) +
                   (jit ? " jit" : " interpreter"));
      const auto sig = expression(c.pattern, jit);
      const bool found = jit && sig.regex->jit() ? c.found_by_jit : c.found_by_interpreter;
      MatchCaches caches;
      clear_incomplete_note();
      auto d = match_signature_with_offset_ctx(text, sig, *db, scanning_context(), caches);
      EXPECT_EQ(d.has_value(), found);
      if (d) {
        // The hit's own "/*", or the first one when the match runs from there.
        EXPECT_EQ(d->offset, c.tail.starts_with("\n") ? text.rfind("/*x*/") : text.find("/*"));
      }
      EXPECT_EQ(take_incomplete_note(),
                found ? std::nullopt
                      : std::optional<std::string>(
                            "signature matching incomplete: Comment: PCRE2 match limit exceeded"));
    }
  }
}

}  // namespace
}  // namespace scanner::confirm
