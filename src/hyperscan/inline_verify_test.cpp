#include "hyperscan/inline_verify.hpp"

#include <gtest/gtest.h>

#include <map>

#include "hyperscan/engine.hpp"
#include "pcre2_utils/pcre2_utils.hpp"
#include "signatures/compiler.hpp"
#include "tests/support/hs_builder.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace hyperscan {
namespace {

using engine::HyperscanEngine;
using signatures::compiler::CompiledSignature;
using signatures::loader::UnmergedSignatureLookup;
using test_support::HsFormat;
using test_support::HsPattern;
using test_support::LogCapture;
using test_support::TempDir;

void add(UnmergedSignatureLookup& lk, uint32_t id, const std::string& expr, uint8_t kind,
         const std::string& name) {
  auto code = signatures::compiler::compile_tesmira_pattern_impl("~" + expr + "~msi");
  ASSERT_TRUE(code.has_value()) << expr;
  auto sig = std::make_shared<CompiledSignature>();
  sig->name = name;
  sig->pattern = "~" + expr + "~msi";
  sig->regex = *code;
  sig->id = signatures::compiler::crc32(expr);
  sig->category = kind;
  lk[id] = sig;
}

// Hyperscan side: looser than PCRE2 on purpose where a test needs false positives.
struct Fixture {
  TempDir dir;
  UnmergedSignatureLookup lookup;
  std::shared_ptr<const HyperscanEngine> engine;
  pcre2_utils::Pcre2MatchContext ctx = pcre2_utils::Pcre2MatchContext::with_limits(1000000, 200000);

  explicit Fixture(std::map<std::string, std::vector<HsPattern>> files) {
    EXPECT_TRUE(test_support::write_hs_folder(dir.path(), files, HsFormat::Image));
    auto e = HyperscanEngine::load(dir.path());
    EXPECT_TRUE(e.has_value() && *e);
    if (e) engine = *e;
  }
  inline_verify::InlineVerifyOutcome run(std::string_view raw, std::string_view norm,
                                         bool cron = false, bool sus = false) {
    return engine->scan_inline_verify(raw, norm, lookup, ctx, cron, sus);
  }
};

const std::vector<HsPattern> kPhp = {{11, "bad_call\\(", 0}, {12, "loose[a-z]+", 0}};
const std::vector<HsPattern> kJs = {{21, "js_evil", 0}};
const std::vector<HsPattern> kSus = {{41, "sus_thing", 0}};
const std::vector<HsPattern> kCron = {{51, "wget_pipe", 0}};

void fill(UnmergedSignatureLookup& lk) {
  add(lk, 11, "bad_call\\(", 0, "QV-PHP-11-a");
  add(lk, 12, "loose[a-z]+strict", 0, "QV-PHP-12-b");  // PCRE2 is stricter than Hyperscan
  add(lk, 21, "js_evil", 1, "QV-JS-21-c");
  add(lk, 41, "sus_thing", 4, "QV-SUS-41-d");
  add(lk, 51, "wget_pipe", 0, "QV-CRON-51-e");
}

TEST(InlineVerify, ConfirmsAndReportsTheFirstPcreMatch) {
  Fixture f({{"hs_php.db", kPhp}, {"hs_js.db", kJs}});
  fill(f.lookup);
  // The PCRE2 match starts before the second Hyperscan report that set it off.
  const std::string text = "xx bad_call( yy bad_call( zz";
  auto out = f.run(text, text);
  ASSERT_TRUE(out.detection);
  EXPECT_EQ(out.detection->signature_name, "QV-PHP-11-a");
  EXPECT_EQ(out.detection->signature_id, signatures::compiler::crc32("bad_call\\("));
  EXPECT_EQ(out.detection->offset, 3u);
  EXPECT_EQ(out.detection->length, 9u);
  EXPECT_EQ(out.detection->kind, 0);
  EXPECT_FALSE(out.detection->in_raw);
  EXPECT_TRUE(out.raw_equals_normalized);
  EXPECT_EQ(out.pcre_confirms, 1u);
  EXPECT_TRUE(out.complete);
}

TEST(InlineVerify, Counters) {
  struct Case {
    const char* name;
    std::string raw;
    std::string normalized;
    bool detection;
    uint64_t hs, attempts, confirms;
    bool raw_equals;
  };
  const Case cases[] = {
      {"no match at all", "plain", "plain", false, 0, 0, 0, true},
      // Hyperscan hit, PCRE2 rejects; normalized then raw are both scanned. Every end offset
      // Hyperscan reports ("loosea", "looseab") is confirmed afresh.
      {"false positive twice", "loosex!", "loosey!", false, 2, 2, 0, false},
      {"hit only in raw", "bad_call(", "clean", true, 1, 1, 1, false},
      {"false positive then hit", "looseab bad_call(", "looseab bad_call(", true, 3, 3, 1, true},
  };
  Fixture f({{"hs_php.db", kPhp}});
  fill(f.lookup);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs("quorvane=debug");
    auto out = f.run(c.raw, c.normalized);
    EXPECT_EQ(out.detection.has_value(), c.detection);
    EXPECT_EQ(out.hs_matches, c.hs);
    EXPECT_EQ(out.pcre_attempts, c.attempts);
    EXPECT_EQ(out.pcre_confirms, c.confirms);
    EXPECT_EQ(out.raw_equals_normalized, c.raw_equals);
    EXPECT_EQ(logs.contains("HS matches"), !c.detection && c.hs > 0);
    if (out.detection && c.raw != c.normalized) {
      EXPECT_TRUE(out.detection->in_raw);
    }
  }
}

TEST(InlineVerify, UnknownIdCountsOnlyAsHyperscanMatch) {
  Fixture f({{"hs_php.db", kPhp}, {"hs_js.db", kJs}});
  LogCapture logs("quorvane=debug");
  auto out = f.run("bad_call(", "bad_call(");  // empty lookup
  EXPECT_FALSE(out.detection);
  EXPECT_EQ(out.hs_matches, 1u);
  EXPECT_EQ(out.pcre_attempts, 0u);
  EXPECT_TRUE(logs.contains("Unknown pattern_id 11 in inline verify"));
}

// A hit no signature of the database stands for is never taken as "not confirmed": the
// outcome is incomplete, so the cascade searches the file in full. An id the database knows
// but does not confirm in this scan (a section of another mode) is an ordinary miss.
TEST(InlineVerify, HitOfAnIdTheDatabaseDoesNotHoldIsIncomplete) {
  struct Case {
    const char* name;
    bool known_without_signature;
    bool complete;
    uint64_t unknown;
  } const kCases[] = {
      {"not in the database", false, false, 1},
      {"in the database, not in this mode", true, true, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f({{"hs_php.db", kPhp}, {"hs_js.db", kJs}});
    add(f.lookup, 21, "js_evil", 1, "QV-JS-21-c");
    if (c.known_without_signature) f.lookup[11] = nullptr;
    LogCapture logs("quorvane=debug");
    auto out = f.run("bad_call(", "bad_call(");
    EXPECT_FALSE(out.detection);
    EXPECT_EQ(out.hs_matches, 1u);
    EXPECT_EQ(out.pcre_attempts, 0u);
    EXPECT_EQ(out.complete, c.complete);
    EXPECT_EQ(out.unknown_ids, c.unknown);
  }
}

// A category without a database of its own is not searched by inline verify: a clean outcome
// would let the cascade skip its expressions, so the outcome is incomplete.
TEST(InlineVerify, CategoryWithoutDatabaseIsIncomplete) {
  struct Case {
    const char* name;
    std::map<std::string, std::vector<HsPattern>> files;
    bool crontab, with_suspicious, complete;
  } const kCases[] = {
      {"php and js", {{"hs_php.db", kPhp}, {"hs_js.db", kJs}}, false, false, true},
      {"php only", {{"hs_php.db", kPhp}}, false, false, false},
      {"js only", {{"hs_js.db", kJs}}, false, false, false},
      {"suspicious asked, no database",
       {{"hs_php.db", kPhp}, {"hs_js.db", kJs}},
       false,
       true,
       false},
      {"suspicious asked and there",
       {{"hs_php.db", kPhp}, {"hs_js.db", kJs}, {"hs_sus.db", kSus}},
       false,
       true,
       true},
      {"combined covers all three",
       {{"hs_combined.db", kPhp}, {"hs_cron.db", kCron}},
       false,
       true,
       true},
      {"crontab, cron database there",
       {{"hs_combined.db", kPhp}, {"hs_cron.db", kCron}},
       true,
       false,
       true},
      {"crontab, no cron database",
       {{"hs_combined.db", kPhp}, {"hs_php.db", kPhp}},
       true,
       false,
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.files);
    fill(f.lookup);
    auto out = f.run("nothing here", "nothing here", c.crontab, c.with_suspicious);
    EXPECT_FALSE(out.detection);
    EXPECT_EQ(out.complete, c.complete);
  }
}

TEST(InlineVerify, DatabaseChoice) {
  struct Case {
    const char* name;
    bool combined;
    const char* text;
    bool cron_path;
    bool with_sus;
    std::optional<uint8_t> kind;  // kind of the detection, none without one
  };
  const Case cases[] = {
      {"js db", false, "a js_evil b", false, false, 1},
      {"sus needs with_suspicious", false, "sus_thing", false, false, std::nullopt},
      {"sus with with_suspicious", false, "sus_thing", false, true, 4},
      {"combined ignores with_suspicious", true, "sus_thing", false, false, 4},
      {"cron only for crontab paths", false, "wget_pipe", false, false, std::nullopt},
      {"cron on crontab path", false, "wget_pipe", true, false, 0},
      {"cron after combined", true, "wget_pipe", true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::vector<HsPattern>> files = {{"hs_php.db", kPhp},
                                                           {"hs_cron.db", kCron}};
    if (c.combined) {
      std::vector<HsPattern> all = kJs;
      all.insert(all.end(), kSus.begin(), kSus.end());
      files["hs_combined.db"] = all;
    } else {
      files["hs_js.db"] = kJs;
      files["hs_sus.db"] = kSus;
    }
    Fixture f(files);
    fill(f.lookup);
    auto out = f.run(c.text, c.text, c.cron_path, c.with_sus);
    ASSERT_EQ(out.detection.has_value(), c.kind.has_value());
    if (c.kind) {
      EXPECT_EQ(out.detection->kind, *c.kind);
    }
  }
}

TEST(InlineVerify, RawBytesGoThroughEveryDatabase) {
  // The cascade skips raw-content matching after a clean inline verify, so inline verify
  // itself must see JS and suspicious hits that only the raw bytes hold.
  Fixture f({{"hs_php.db", kPhp}, {"hs_js.db", kJs}, {"hs_sus.db", kSus}});
  fill(f.lookup);
  struct Case {
    const char* raw;
    bool with_sus;
    std::optional<uint8_t> kind;
  };
  const Case cases[] = {
      {"x js_evil y", false, 1},
      {"x sus_thing y", true, 4},
      {"x sus_thing y", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto out = f.run(c.raw, "normalized text", false, c.with_sus);
    ASSERT_EQ(out.detection.has_value(), c.kind.has_value());
    if (c.kind) {
      EXPECT_EQ(out.detection->kind, *c.kind);
      EXPECT_TRUE(out.detection->in_raw);
    }
  }
}

TEST(InlineVerify, MatchLimitOnOnePatternDoesNotEndTheScan) {
  Fixture f({{"hs_php.db", {{61, "a+b", 0}, {62, "later_hit", 0}}}});
  add(f.lookup, 61, "(a|aa)+$", 0, "QV-PHP-61-x");
  add(f.lookup, 62, "later_hit", 0, "QV-PHP-62-y");
  f.ctx = pcre2_utils::Pcre2MatchContext::with_limits(1000, 1000);
  LogCapture logs("quorvane=debug");
  const std::string text = std::string(40, 'a') + "b later_hit " + std::string(40, 'a') + "!";
  auto out = f.run(text, text);
  ASSERT_TRUE(out.detection);
  EXPECT_EQ(out.detection->signature_name, "QV-PHP-62-y");
  EXPECT_TRUE(logs.contains("Inline verify: PCRE2 error for pattern 61: MatchLimitExceeded"));
  // The failed confirmation stays known: a hit that was not confirmed is no proof of absence.
  ASSERT_TRUE(out.failure);
  EXPECT_EQ(out.failure->signature_name, "QV-PHP-61-x");
  EXPECT_EQ(out.failure->error, pcre2_utils::MatchError::match_limit());
}

// A confirmation whose JIT stack runs out goes on in the interpreter, as the cascade's
// searches do; one that cannot finish even there is reported, never taken as no match.
TEST(InlineVerify, JitStackOverflowFallsBackAndAFailureIsReported) {
  struct Case {
    std::string text;
    bool confirmed;
  };
  // One group iteration per byte: far past the JIT stack, within the interpreter's depth limit.
  const std::string deep = "qv_stk" + std::string(60000, 'x') + "qv_end";
  // Deeper than the interpreter's depth limit too; Hyperscan reports it three times, and
  // the search that failed once is not run again on the same text.
  const std::string deeper = "qv_stk" + std::string(250000, 'x') + "qv_end qv_end qv_end";
  const Case cases[] = {{deep, true}, {deeper, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size());
    Fixture f({{"hs_php.db", {{71, "qv_end", 0}}}});
    add(f.lookup, 71, "qv_stk(x|y)*qv_end", 0, "QV-PHP-71-deep");
    auto out = f.run(c.text, c.text);
    EXPECT_EQ(out.detection.has_value(), c.confirmed);
    EXPECT_EQ(out.failure.has_value(), !c.confirmed);
    EXPECT_EQ(out.pcre_attempts, 1u);
    if (out.detection) {
      EXPECT_EQ(out.detection->offset, 0u);
    }
    if (out.failure) {
      EXPECT_EQ(out.failure->signature_name, "QV-PHP-71-deep");
      EXPECT_EQ(out.failure->error, pcre2_utils::MatchError::depth_limit());
    }
  }
}

TEST(InlineVerify, ContextWithoutMatchContextFailsAttemptAsOther) {
  UnmergedSignatureLookup lk;
  add(lk, 7, "abc", 0, "QV-PHP-7-z");
  inline_verify::InlineVerifyContext ctx;
  ctx.lookup = &lk;
  ctx.subject = "abc";
  LogCapture logs("quorvane=debug");
  EXPECT_EQ(inline_verify::inline_verify_callback(7, 0, 3, 0, &ctx), 0);
  EXPECT_EQ(ctx.pcre_attempts, 1u);
  EXPECT_TRUE(logs.contains("PCRE2 error for pattern 7: Other(-1)"));
}

}  // namespace
}  // namespace hyperscan
