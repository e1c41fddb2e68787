/*
 * Drives the content pipeline with small in-memory databases and fake stages, and compares the
 * single detection, or its absence, with what the order of the stages should give. scanner_for and
 * with_interpreter build a scanner with just the stages a test needs, and scan_one runs it and
 * unwraps the nested result. The fakes return fixed answers and count their calls, so a stage that
 * was not reached can be told from one that found nothing. Stage timings and the incomplete note
 * outlive a scan, so tests that read them empty them first.
 */
#include "scanner_content/content.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "php_vm_builtins_hooks/execute_via_vm.hpp"
#include "php_vm_builtins_hooks/library.hpp"
#include "scanner_content/base64_expand.hpp"
#include "scanner_content/content_db_testing.hpp"
#include "scanner_content/perf_timings.hpp"
#include "scanner_normalize/normalize.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tesmira_writer.hpp"
#include "utils/hash.hpp"

namespace scanner {
namespace {

using content::CandidateFinder;
using content::CandidateSets;
using content::ContentComponents;
using content::ContentOptions;
using content::HyperscanStage;
using content::InlineVerifyOutcome;
using content::PrecheckResult;
using content_test::DbSections;
using content_test::make_db;
using detection::Detection;
using detection::DetectionContext;
using detection::DetectionKind;

// Hyperscan stand-in: answers fixed outcomes and records what it was asked.
class FakeHyperscan : public HyperscanStage {
 public:
  // While this is false a file goes through precheck; set to true, precheck is not called at all,
  // as InlineVerifyCandidates checks.
  bool inline_verify = false;
  InlineVerifyOutcome outcome;
  std::optional<uint32_t> esus_on_scanning;
  std::optional<uint32_t> esus_on_raw;
  // The default asks for no category, which ends a php file at the gate before the cascade.
  PrecheckResult pre;
  // The stage interface is const, hence mutable. These are plain integers without a lock, so one
  // fake must not serve several scan threads at once.
  mutable int inline_calls = 0;
  mutable int precheck_calls = 0;
  mutable std::string last_esus_text;

  bool has_inline_verify() const override { return inline_verify; }
  InlineVerifyOutcome scan_inline_verify(std::string_view, std::string_view, std::string_view, bool,
                                         pcre2_utils::Pcre2MatchContext&) const override {
    ++inline_calls;
    return outcome;
  }
  // Tells the two texts apart by call order: the first call stores its text and answers for the
  // scanning text, later calls answer for the raw bytes. The stored text is never reset, so a fake
  // serves one file only, and an empty first text would not count as a call.
  std::optional<uint32_t> scan_extended_suspicious(std::string_view text) const override {
    if (last_esus_text.empty()) {
      last_esus_text = std::string(text);
      return esus_on_scanning;
    }
    return esus_on_raw;
  }
  PrecheckResult precheck(std::string_view, std::string_view, bool) const override {
    ++precheck_calls;
    return pre;
  }
};

// Prefilter stand-in: every bit set, counting the texts it was asked about.
class AllCandidates : public CandidateFinder {
 public:
  // Bit i stands for expression i, so n should cover the largest section of the database. With n =
  // 2 and a single JS expression the second JS bit simply names nothing.
  explicit AllCandidates(size_t n) : n_(n) {}
  mutable int calls = 0;
  CandidateSets find_candidates(std::string_view) const override {
    ++calls;
    CandidateSets s;
    s.php.assign(n_, true);
    s.js.assign(n_, true);
    s.sus.assign(n_, true);
    s.cron.assign(n_, true);
    return s;
  }

 private:
  size_t n_;
};

// Prefilter stand-in that offers nothing: only expressions the pipeline tries without a
// candidate set can match.
class NoCandidates : public CandidateFinder {
 public:
  // Empty sets are an answer and not a missing one: the filtered sections are then not searched,
  // whereas a null prefilter makes the pipeline try every expression.
  CandidateSets find_candidates(std::string_view) const override { return {}; }
};

// Pointers left null switch their stage off. A caller that passes its own hs or pf keeps a share
// of the same fake, so it can read the counters after the scan.
ContentScanner scanner_for(std::shared_ptr<const signatures::loader::SignatureDatabase> db,
                           ContentOptions opts = {},
                           std::shared_ptr<const HyperscanStage> hs = nullptr,
                           std::shared_ptr<const CandidateFinder> pf = nullptr) {
  ContentComponents c;
  c.db = std::move(db);
  c.hyperscan = std::move(hs);
  c.prefilter = std::move(pf);
  return ContentScanner(std::move(c), opts);
}

// Returns nothing both for a scan error and for no finding; the error also records a test failure,
// so the two are not confused. EXPECT is used because the ASSERT macros can only return from void
// functions.
std::optional<Detection> scan_one(const ContentScanner& s, std::string_view content,
                                  std::string_view ext, std::string_view path = "/srv/a") {
  DetectionContext ctx{std::string(path), content.size(), 0, 0};
  auto r = s.scan_content_core(content, path, ext, ctx);
  EXPECT_TRUE(r.has_value());
  if (!r || !r->has_value()) return std::nullopt;
  EXPECT_EQ((*r)->size(), 1u);
  return (*r)->front();
}

// Built on the first call and then shared by the tests, so the built-in expressions are prepared
// once.
std::shared_ptr<const signatures::loader::SignatureDatabase> builtin_db() {
  static auto db = std::make_shared<const signatures::loader::SignatureDatabase>(
      signatures::loader::SignatureDatabase::builtin());
  return db;
}

TEST(ScanContentCore, BuiltinSetFindsEvalOfPostVariable) {
  const std::string raw = "<?php eval($_POST['x']);";
  auto s = scanner_for(builtin_db());
  // The two times differ so that a mix-up of mtime and created would show in the last checks.
  DetectionContext ctx{"/www/x.php", raw.size(), 1700000001, 1600000002};
  auto r = s.scan_content_core(raw, "/www/x.php", "php", ctx);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value());
  ASSERT_EQ((*r)->size(), 1u);
  const Detection& d = (*r)->front();
  // A reference into the database is fine although the returned pointer is a temporary, because
  // builtin_db keeps its own share in a static.
  const auto& sig = builtin_db()->flex_db_she.front();
  EXPECT_EQ(d.kind, DetectionKind::PhpMalware);
  EXPECT_EQ(d.signature_id, sig.id);
  EXPECT_EQ(d.signature_name, sig.name);
  EXPECT_EQ(d.sha256, utils::sha256_hex(raw));
  EXPECT_EQ(d.sha1, compute_sha1(raw));
  EXPECT_EQ(d.sha1.size(), 40u);
  // Offsets refer to the text that matched, here the normalized one, so the expected position is
  // searched there. The hints must be those the pipeline derives for this input: PHP yes, HTML no.
  const std::string normalized = normalize::normalize_content_with_hints(raw, false, true, false);
  EXPECT_EQ(d.offset, normalized.find("eval"));
  // The match is the 11 bytes up to and including _POST; the bracket after it is not part of it.
  EXPECT_EQ(d.length, std::string_view("eval($_POST").size());
  EXPECT_EQ(d.path, "/www/x.php");
  EXPECT_EQ(d.size, raw.size());
  EXPECT_EQ(d.mtime, 1700000001);
  EXPECT_EQ(d.created, 1600000002);
}

// The bytes stay the same, so each difference comes from the extension: woff and mp4 end the file
// without a finding although the expression would match, and the three JavaScript extensions
// change the kind. The upper-case rows fail if the pipeline decides before it lower-cases.
TEST(ScanContentCore, ExtensionDecidesGateAndKind) {
  const std::string raw = "<?php eval($_POST['x']);";
  auto s = scanner_for(builtin_db());
  struct Case {
    const char* ext;
    std::optional<DetectionKind> kind;
  };
  const Case kCases[] = {
      {"php", DetectionKind::PhpMalware},
      {"woff", std::nullopt},
      {"WOFF", std::nullopt},
      {"mp4", std::nullopt},
      {"js", DetectionKind::JsMalware},
      {"JSX", DetectionKind::JsMalware},
      {"mjs", DetectionKind::JsMalware},
      {"txt", DetectionKind::PhpMalware},
  };
  for (const auto& c : kCases) {
    DetectionContext ctx{"/a", raw.size(), 0, 0};
    auto r = s.scan_content_core(raw, "/a", c.ext, ctx);
    ASSERT_TRUE(r.has_value()) << c.ext;
    if (!c.kind) {
      EXPECT_FALSE(r->has_value()) << c.ext;
      continue;
    }
    ASSERT_TRUE(r->has_value()) << c.ext;
    EXPECT_EQ((*r)->front().kind, *c.kind) << c.ext;
  }
}

TEST(ScanContentCore, TraceSubsteps) {
  struct Case {
    const char* ext;
    std::vector<std::string> substeps;
  };
  const Case kCases[] = {
      {"php", {"normalization", "deobfuscation", "pcre_matching"}},
      {"WOFF", {}},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> seen;
    ContentComponents comp;
    comp.db = builtin_db();
    // The callback keeps a reference to seen, which therefore has to be declared before the
    // scanner that holds the callback.
    comp.record_substate = [&seen](std::string_view step, double secs) {
      EXPECT_GE(secs, 0.0);
      seen.emplace_back(step);
    };
    ContentScanner s(comp, {});
    DetectionContext ctx{"/a", 0, 0, 0};
    ASSERT_TRUE(s.scan_content_core("<?php eval($_POST['x']);", "/a", c.ext, ctx).has_value());
    EXPECT_EQ(seen, c.substeps) << c.ext;
  }
}

// A trace that says it does not want the file's sub-steps gets none (and costs no clock reads).
TEST(ScanContentCore, TraceSubstepsNotWanted) {
  std::vector<std::string> seen;
  ContentComponents comp;
  comp.db = builtin_db();
  comp.record_substate = [&seen](std::string_view step, double) { seen.emplace_back(step); };
  // substates_wanted is a plain function pointer, so this lambda cannot capture anything; state
  // for it would have to be static.
  comp.substates_wanted = [] { return false; };
  ContentScanner s(comp, {});
  DetectionContext ctx{"/a", 0, 0, 0};
  ASSERT_TRUE(s.scan_content_core("<?php eval($_POST['x']);", "/a", "php", ctx).has_value());
  EXPECT_TRUE(seen.empty());
}

// All three sections sit in one database, and each row opens or shuts one gate: the extension for
// phishing, the option for suspicious, the path for cron. The two cron rows have the same content
// and extension and differ in the path alone.
TEST(ScanContentCore, CategoriesFollowExtensionOptionsAndPath) {
  DbSections sections;
  sections.phishing = {{"~verify your quorbank account~", "Phish.Q", 11}};
  sections.sus = {{"~odd_helper_call~", "Sus.Odd", 12}};
  sections.cron = {{"~wget_qv_payload~", "Cron.Wget", 13}};
  auto db = make_db(sections);
  struct Case {
    const char* name;
    std::string content;
    const char* ext;
    const char* path;
    bool with_suspicious;
    const char* expected;  // nullptr: no finding
  };
  const Case kCases[] = {
      {"phishing in txt never tried", "please verify your quorbank account", "txt", "/a", false,
       nullptr},
      {"phishing in phtml", "please verify your quorbank account", "phtml", "/a", false, "Phish.Q"},
      {"phishing in shtml", "please verify your quorbank account", "shtml", "/a", false, "Phish.Q"},
      {"phishing in tpl", "please verify your quorbank account", "tpl", "/a", false, "Phish.Q"},
      {"suspicious off", "x odd_helper_call()", "php", "/a", false, nullptr},
      {"suspicious on", "x odd_helper_call()", "php", "/a", true, "Sus.Odd"},
      {"cron elsewhere", "* * * * * wget_qv_payload", "", "/etc/crontab", false, nullptr},
      {"cron spool", "* * * * * wget_qv_payload", "", "/var/spool/cron/crontabs/root", false,
       "Cron.Wget"},
  };
  for (const auto& c : kCases) {
    ContentOptions o;
    o.with_suspicious = c.with_suspicious;
    auto s = scanner_for(db, o);
    DetectionContext ctx{c.path, c.content.size(), 0, 0};
    auto r = s.scan_content_core(c.content, c.path, c.ext, ctx);
    ASSERT_TRUE(r.has_value()) << c.name;
    if (!c.expected) {
      EXPECT_FALSE(r->has_value()) << c.name;
    } else {
      ASSERT_TRUE(r->has_value()) << c.name;
      EXPECT_EQ((*r)->front().signature_name, c.expected) << c.name;
    }
  }
}

TEST(ScanContentCore, SyntheticDatabaseFromFileVetoAndLaterMatch) {
  test_support::TempDir dir;
  test_support::TesmiraDb tdb;
  tdb.sections[2] = {"qv_backdoor_gate\\("};
  tdb.sections[5] = {"shim\\s*\\(\\s*qv_backdoor_gate"};
  // The name is tied to the expression text and not to its index, so it is passed the very string
  // stored in the section.
  test_support::add_name(tdb, tdb.sections[2][0], "QV.Backdoor.Gate");
  const auto path = dir / "test.db";
  ASSERT_TRUE(test_support::write_file(path.string(), test_support::build_file(tdb)));
  auto loaded = signatures::loader::SignatureDatabase::load_from_file(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  // Merging changes the database, so it has to happen before the move into a const pointer; the
  // scanner expects a database already merged for its mode.
  loaded->premerge_by_mode(signatures::ScanMode::Paranoid);
  auto db = std::make_shared<const signatures::loader::SignatureDatabase>(std::move(*loaded));
  auto s = scanner_for(db);

  // Only a vetoed occurrence: nothing.
  EXPECT_FALSE(scan_one(s, "<?php legacy_shim(qv_backdoor_gate($a));", "php"));

  // A later occurrence far enough away survives with its own offset.
  const std::string text = "<?php legacy_shim(qv_backdoor_gate($a));\n$pad = '" +
                           std::string(100, 'x') + "';\nqv_backdoor_gate($b);";
  // The exception window opens 10 bytes ahead of a hit. For the first call that is "gacy_shim(",
  // which brings the exempting text into the window; for the second it is the end of the padding,
  // so this hit stands. One vetoed occurrence must not end the search for the expression.
  auto d = scan_one(s, text, "php");
  ASSERT_TRUE(d.has_value()) << normalize::normalize_content_with_hints(text, false, true, false)
                             << "\n"
                             << db->flex_db_she.at(0).pattern << " / "
                             << db->except_flex.at(0).pattern;
  EXPECT_EQ(d->signature_name, "QV.Backdoor.Gate");
  const std::string normalized = normalize::normalize_content_with_hints(text, false, true, false);
  // rfind picks the second call; find would return the vetoed one.
  EXPECT_EQ(d->offset, normalized.rfind("qv_backdoor_gate("));
}

TEST(ScanContentCore, CategoriesRunBeforeTexts) {
  // The PHP expression matches only the raw bytes (a comment the normaliser removes); the JS
  // expression matches the scanning text. PHP malware wins.
  DbSections sections;
  sections.php = {{"~/\\*\\s*qv-raw-only-marker\\s*\\*/~", "Php.RawOnly", 21}};
  sections.js = {{"~qv_js_beacon~", "Js.Beacon", 22}};
  auto db = make_db(sections);
  const std::string raw = "<?php /* qv-raw-only-marker */ qv_js_beacon(); ?>";
  const std::string normalized = normalize::normalize_content_with_hints(raw, false, true, false);
  // Guards the premise: if normalisation kept the comment, the PHP expression would match the
  // first text as well and the test would say nothing about order.
  ASSERT_EQ(normalized.find("qv-raw-only-marker"), std::string::npos) << normalized;
  auto d = scan_one(scanner_for(db), raw, "php");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->signature_name, "Php.RawOnly");
  // The hit was made on the raw bytes, so its offset counts from their start and not from that of
  // the normalized text.
  EXPECT_EQ(d->offset, raw.find("/*"));
}

// The table scans with db2, whose expression matches the content, so a finding named Txt means
// that the cascade ran. The expression in db matches nothing, which lets the last scan pass
// through the cascade and reach the fallback.
TEST(ScanContentCore, FallbackAndPrecheckGate) {
  DbSections sections;
  sections.php = {{"~qv_never_here~", "Never", 31}};
  auto db = make_db(sections);
  struct Case {
    const char* name;
    std::optional<uint32_t> esus;
    const char* ext;
    uint8_t mode;
    PrecheckResult pre;
    const char* expected;
  };
  // An empty precheck result keeps a php file out of the cascade, so rows one and two do not
  // report Txt although it would match. The txt rows show that the mode decides as well: mode 1
  // lets the file through, mode 0 stops it.
  const Case kCases[] = {
      {"gate ends with fallback", 4242, "php", 2, {}, "SMW-ESUS-4242"},
      {"gate ends with nothing", std::nullopt, "php", 2, {}, nullptr},
      {"txt in mode 1 goes to the cascade", std::nullopt, "txt", 1, {}, "Txt"},
      {"txt in mode 0 stops", std::nullopt, "txt", 0, {}, nullptr},
      {"precheck php runs cascade", std::nullopt, "php", 2, {.php = true}, "Txt"},
  };
  DbSections sections2;
  sections2.php = {{"~plain words~", "Txt", 32}};
  auto db2 = make_db(sections2);
  for (const auto& c : kCases) {
    auto hs = std::make_shared<FakeHyperscan>();
    // The id is set for the second question only, so the first row passes just when the pipeline
    // asks about the raw bytes after the scanning text gave nothing.
    hs->esus_on_raw = c.esus;
    hs->pre = c.pre;
    ContentOptions o;
    o.mode = signatures::ScanMode{c.mode};
    auto s = scanner_for(db2, o, hs);
    DetectionContext ctx{"/a", 11, 0, 0};
    auto r = s.scan_content_core("plain words", "/a", c.ext, ctx);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(hs->precheck_calls, 1) << c.name;
    if (!c.expected) {
      EXPECT_FALSE(r->has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(r->has_value()) << c.name;
    EXPECT_EQ((*r)->front().signature_name, c.expected) << c.name;
  }

  // Fallback after a cascade without a match: ExtendedSuspicious with the id, no offsets.
  auto hs = std::make_shared<FakeHyperscan>();
  // Here the scanning text itself gives the id, while pre.php sends the file through the cascade
  // first. The fallback knows an id but no position, hence the zero offset and length below; the
  // hash is still filled in.
  hs->esus_on_scanning = 4242;
  hs->pre.php = true;
  auto d = scan_one(scanner_for(db, {}, hs), "<?php echo 1;", "php");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->signature_name, "SMW-ESUS-4242");
  EXPECT_EQ(d->signature_id, 4242u);
  EXPECT_EQ(d->offset, 0u);
  EXPECT_EQ(d->length, 0u);
  EXPECT_EQ(d->kind, DetectionKind::ExtendedSuspicious);
  EXPECT_EQ(d->sha256, utils::sha256_hex("<?php echo 1;"));
}

// A precheck that takes a known time, so the stage timing can be checked against it.
class SlowPrecheck : public FakeHyperscan {
 public:
  // sleep_for blocks for at least the time asked, which makes 2 ms a sure lower bound. The call is
  // then passed on so that precheck_calls still counts it.
  PrecheckResult precheck(std::string_view raw, std::string_view scanning,
                          bool with_suspicious) const override {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return FakeHyperscan::precheck(raw, scanning, with_suspicious);
  }
};

// take_perf_timings hands over this thread's timings and resets them. The result of the first call
// is dropped to clear what earlier tests left, so the time read at the end belongs to this scan.
TEST(ScanContentCore, APrecheckThatSettlesTheFileStillCountsAsHyperscanTime) {
  auto hs = std::make_shared<SlowPrecheck>();  // nothing matches: the precheck ends the file
  const auto s = scanner_for(make_db({}), {}, hs);
  (void)take_perf_timings();
  DetectionContext ctx{"/srv/a", 13, 0, 0};
  auto r = s.scan_content_core("<?php echo 1;", "/srv/a", "php", ctx);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(hs->precheck_calls, 1);
  EXPECT_GE(take_perf_timings().scan_hs, std::chrono::milliseconds(2));
}

// The cascade has an expression of its own for the same content, so the reported name tells who
// decided: HS.Hit comes from inline verify, Cascade and Ad from the cascade.
TEST(ScanContentCore, InlineVerifyCandidates) {
  DbSections sections;
  sections.php = {{"~qv_cascade_hit~", "Cascade", 41}};
  sections.adware = {{"~qv_adware_banner~", "Ad", 42}};
  sections.except = {{"~qv_exempt~", "ex", 43}};
  auto db = make_db(sections);
  auto candidate = [](DetectionKind kind, uint64_t offset) {
    Detection d;
    d.signature_name = "HS.Hit";
    d.signature_id = 99;
    d.offset = offset;
    d.length = 3;
    d.kind = kind;
    return d;
  };
  const std::string raw = "<?php qv_cascade_hit(); // padding padding padding";
  struct Case {
    const char* name;
    std::string content;
    std::optional<Detection> candidate;
    bool hit_in_raw;
    const char* expected;
  };
  // The hit is placed at offset 2, closer to the start than the 10 bytes a window reaches back, so
  // the window begins at 0 and takes in qv_exempt whole.
  const std::string vetoed_raw = "qv_exempt " + std::string(100, ' ') + " tail";
  // In the third row the PHP expression would match, yet nothing is reported: inline verify ran to
  // the end on these texts without a hit, so the cascade does not search them for PHP again. The
  // adware row shows that this skip does not extend to adware. A Suspicious candidate is dropped
  // here with --with-suspicious off and does not end the file.
  const Case kCases[] = {
      {"php candidate ends the file", raw, candidate(DetectionKind::PhpMalware, 4), false,
       "HS.Hit"},
      {"suspicious candidate dropped, cascade runs", raw, candidate(DetectionKind::Suspicious, 4),
       false, "Cascade"},
      {"no candidate: inline skip keeps PHP off the same texts", raw, std::nullopt, false, nullptr},
      {"no candidate: adware still found", "<?php qv_adware_banner();", std::nullopt, false, "Ad"},
      {"window cut from the raw text when the hit was there", vetoed_raw,
       candidate(DetectionKind::PhpMalware, 2), true, nullptr},
  };
  for (const auto& c : kCases) {
    auto hs = std::make_shared<FakeHyperscan>();
    hs->inline_verify = true;
    hs->outcome.detection = c.candidate;
    hs->outcome.hit_in_raw = c.hit_in_raw;
    hs->outcome.hs_matches = 1;
    ContentComponents comp;
    comp.db = db;
    comp.hyperscan = hs;
    comp.inline_stats = std::make_shared<InlineVerifyAggregateStats>();
    // comp is copied and not moved, so its inline_stats still points to the counters the scanner
    // updates.
    ContentScanner s(comp, {});
    DetectionContext ctx{"/a", c.content.size(), 0, 0};
    auto r = s.scan_content_core(c.content, "/a", "php", ctx);
    ASSERT_TRUE(r.has_value()) << c.name;
    // Inline verify takes the place of the precheck, even in the rows where it found nothing.
    EXPECT_EQ(hs->precheck_calls, 0) << c.name;
    EXPECT_EQ(comp.inline_stats->files_scanned.load(), 1u) << c.name;
    if (!c.expected) {
      EXPECT_FALSE(r->has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(r->has_value()) << c.name;
    EXPECT_EQ((*r)->front().signature_name, c.expected) << c.name;
  }
}

TEST(ScanContentCore, InlineVerifyWindowComesFromTheHitText) {
  // The same offset lands on the exception text in the normalized text only; a hit confirmed
  // on the raw bytes is judged on the raw bytes and stands.
  DbSections sections;
  sections.except = {{"~qv_exempt~", "ex", 43}};
  auto db = make_db(sections);
  const std::string raw = "<?php\n" + std::string(300, ' ') + "qv_bad(); qv_exempt();";
  const std::string normalized = normalize::normalize_content_with_hints(raw, false, true, false);
  const size_t off = normalized.find("qv_bad");
  ASSERT_NE(off, std::string::npos);
  // In the raw text the blanks begin at byte 6, qv_bad stands at 306 and qv_exempt at 316. An
  // offset below 100 keeps the raw window among the blanks, out of reach of qv_exempt, while in
  // the normalized text qv_exempt follows 10 bytes after the hit. Without the collapse both
  // offsets would be equal and the two rounds could not differ.
  ASSERT_LT(off, 100u) << "blank run expected to collapse";
  for (bool in_raw : {false, true}) {
    auto hs = std::make_shared<FakeHyperscan>();
    hs->inline_verify = true;
    Detection d;
    d.signature_name = "HS.Hit";
    d.offset = off;
    d.length = 6;
    hs->outcome.detection = d;
    hs->outcome.hit_in_raw = in_raw;
    DetectionContext ctx{"/a", raw.size(), 0, 0};
    auto r = scanner_for(db, {}, hs).scan_content_core(raw, "/a", "php", ctx);
    ASSERT_TRUE(r.has_value());
    // A finding is expected just when in_raw is true; in the other round the exception removes it.
    EXPECT_EQ(r->has_value(), in_raw) << in_raw;
  }
}

TEST(ScanContentCore, InlineConfirmationThatFailedClearsNothing) {
  // Inline verify could not finish a hit's search: the file is noted as not searched to the
  // end, and the cascade still tries every text inline verify would otherwise have cleared.
  auto db = make_db({.php = {{"~qv_other_sink~", "Other", 61}}});
  // One input the cascade can match and one it cannot, so the note is checked with and without a
  // finding.
  const std::string inputs[] = {"<?php qv_other_sink();", "<?php echo 1;"};
  for (const auto& raw : inputs) {
    auto hs = std::make_shared<FakeHyperscan>();
    hs->inline_verify = true;
    hs->outcome.hs_matches = 1;
    // outcome.complete stays true, so the failure alone has to keep the cascade from skipping its
    // texts. Compare the row without a candidate in InlineVerifyCandidates, where the PHP
    // expression is not tried.
    hs->outcome.failure.emplace("QV-Slow", pcre2_utils::MatchError::depth_limit());
    // The note outlives a scan; clearing it first makes sure that the text read below was written
    // by this one.
    confirm::clear_incomplete_note();
    DetectionContext ctx{"/a", raw.size(), 0, 0};
    auto r = scanner_for(db, {}, hs).scan_content_core(raw, "/a", "php", ctx);
    ASSERT_TRUE(r.has_value()) << raw;
    const bool hit = raw.find("qv_other_sink") != std::string::npos;
    ASSERT_EQ(r->has_value(), hit) << raw;
    if (hit) {
      EXPECT_EQ((*r)->front().signature_name, "Other");
    }
    // Checked for both inputs: a finding from the cascade does not hide that another signature's
    // search was cut short.
    EXPECT_EQ(confirm::take_incomplete_note(),
              "signature matching incomplete: QV-Slow: PCRE2 depth limit exceeded")
        << raw;
  }
}

// Each input is scanned without a prefilter, with one that passes everything, and with one that is
// installed but disabled by the option. The three results must be equal, which for "nothing" means
// empty three times.
TEST(ScanContentCore, PrefilterDoesNotChangeResults) {
  DbSections sections;
  sections.php = {{"~qv_alpha_sink~", "A", 51}, {"~qv_beta_sink~", "B", 52}};
  sections.js = {{"~qv_gamma_sink~", "G", 53}};
  auto db = make_db(sections);
  const std::string inputs[] = {"<?php qv_beta_sink();", "var a = qv_gamma_sink;", "nothing"};
  for (const auto& in : inputs) {
    auto plain = scan_one(scanner_for(db), in, "php");
    auto pf = std::make_shared<AllCandidates>(2);
    auto filtered = scan_one(scanner_for(db, {}, nullptr, pf), in, "php");
    ContentOptions off;
    off.disable_prefilter = true;
    auto pf2 = std::make_shared<AllCandidates>(2);
    auto disabled = scan_one(scanner_for(db, off, nullptr, pf2), in, "php");
    EXPECT_EQ(plain, filtered) << in;
    EXPECT_EQ(plain, disabled) << in;
    // The option wins over an installed prefilter, which must not even be asked; the active one is
    // asked also for input without a match.
    EXPECT_EQ(pf2->calls, 0) << in;
    EXPECT_GT(pf->calls, 0) << in;
  }
  // Candidate sets that offer nothing keep PCRE2 away from the filtered sections.
  EXPECT_FALSE(scan_one(scanner_for(db, {}, nullptr, std::make_shared<NoCandidates>()),
                        "<?php qv_beta_sink();", "php"));
}

TEST(ScanContentCore, WhitelistAndIgnoreList) {
  auto db = builtin_db();
  const std::string text = "<?php eval($_POST['x']);";
  // The length is given because a string built from a plain literal would end at the NUL. The
  // visible text is 24 bytes, and the NUL makes 25.
  const std::string with_nul = std::string("<?php eval($_POST['x']);\0", 25);
  struct Case {
    const char* name;
    std::string content;
    bool use_whitelist;
    std::string key;
  };
  // Content without a NUL is looked up by the hash of its normalized form, so the key has to be
  // built with the hints the pipeline derives. The NUL row is keyed by its raw bytes instead.
  const std::string norm_key =
      utils::sha1_normalized(normalize::normalize_content_with_hints(text, false, true, false));
  const Case kCases[] = {
      {"text keyed by normalized sha1", text, true, norm_key},
      {"NUL content keyed by raw sha1", with_nul, true, utils::sha1_hex(with_nul)},
      {"ignore list by sha256", text, false, utils::sha256_hex(text)},
  };
  for (const auto& c : kCases) {
    ContentComponents comp;
    comp.db = db;
    std::string seen;
    // Accepts the expected key only, and seen keeps the last key asked for.
    // BuiltinSetFindsEvalOfPostVariable shows that this text is normally reported, so an empty
    // result means that the lookup stopped it.
    auto lookup = [&seen, key = c.key](std::string_view k) {
      seen = std::string(k);
      return k == key;
    };
    if (c.use_whitelist) {
      comp.whitelisted = lookup;
    } else {
      comp.ignored = lookup;
    }
    ContentScanner s(comp, {});
    DetectionContext ctx{"/a", c.content.size(), 0, 0};
    auto r = s.scan_content_core(c.content, "/a", "php", ctx);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_FALSE(r->has_value()) << c.name;
    EXPECT_EQ(seen, c.key) << c.name;
  }
}

TEST(Classify, Table) {
  struct Case {
    const char* name;
    std::string content;
    bool php;
  };
  // 1,500 bytes push whatever follows past the first 1,024, so these rows test the search for a
  // tag beyond the head.
  const std::string filler(1500, 'a');
  // Two spellings of the tag count, all lower or all upper case. In "<?<?PHP" the first opener
  // fails, and the search must go on directly behind it. The comment rows sit on both sides of the
  // 21-byte minimum, with nine and ten letters of filling. The row with blanks is 191 bytes long
  // and has its goto at byte 180, still within the 200-byte window.
  const Case kCases[] = {
      {"tag past the head", filler + "<?PHP echo 1;" + std::string(487, 'b'), true},
      {"other case mixture past the head", filler + "<?Php echo 1;" + std::string(487, 'b'), false},
      {"lower-case tag past the head", filler + "<?php", true},
      {"tag cut short at the end", filler + "<?ph", false},
      {"tag after a bare opener", filler + "<?<?PHP", true},
      {"openers without a tag", filler + "<? <?= <?xml", false},
      {"20 bytes comment goto", "/*!aaaaaaaaa*/goto x", false},
      {"21 bytes comment goto", "/*!aaaaaaaaaa*/goto x", true},
      {"blanks before comment goto",
       std::string(150, ' ') + "/*!" + std::string(27, 'c') + "goto label;", true},
      {"dollar with eval", "$x = 'abc'; eval($x); #######", true},
      {"plain prose", "This is a plain document with words.", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(content::classify(c.content).php_hint, c.php) << c.name;
  }
}

// Obfuscated fixtures: each is found by an expression that does not match its raw bytes.
TEST(ScanContentCore, ObfuscatedFixturesFoundAfterNormalisation) {
  struct Case {
    const char* file;
    const char* ext;
    const char* expression;
  };
  const Case kCases[] = {
      {"concat.php", "php", "~=\\s*'system'\\s*;~"},
      {"chr_chain.php", "php", "~'shell_exec'~"},
      {"hex_escapes.php", "php", "~\"passthru\"~"},
      {"octal_escapes.php", "php", "~\"popen\"~"},
      {"entities.html", "html", "~<script>\\s*blackcoal_miner\\.start~"},
      {"percent.html", "html", "~<iframe src=\"http://plumtree-tracker~"},
      {"base64_eval.php", "php", "~system\\(\\$_POST\\['cmd'\\]\\)~"},
      {"gzinflate_eval.php", "php", "~passthru\\(\\$_GET\\['ridge_cmd'\\]\\)~"},
  };
  for (const auto& c : kCases) {
    std::ifstream in(std::string(QV_SOURCE_DIR) + "/tests/content/" + c.file, std::ios::binary);
    // These fixtures belong to the source tree, so a missing one fails the test, unlike the
    // optional corpus of the robustness pass.
    ASSERT_TRUE(in) << c.file;
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string raw = ss.str();
    auto db = make_db({.php = {{c.expression, "Fixture", 61}}});
    // make_db leaves out an expression that does not compile; without this check the index below
    // could run past the end.
    ASSERT_EQ(db->flex_db_she.size(), 1u) << c.expression;
    // Proves that the raw bytes alone would not be found. An expression that matched them would
    // let the test pass without any decoding.
    auto raw_hit = db->flex_db_she[0].regex->is_match(raw, scanning_context());
    ASSERT_TRUE(raw_hit.has_value());
    EXPECT_FALSE(*raw_hit) << c.file << ": expression already matches the raw bytes";
    auto d = scan_one(scanner_for(db), raw, c.ext);
    EXPECT_TRUE(d.has_value()) << c.file << "\nnormalized: "
                               << normalize::normalize_content_with_hints(
                                      raw, false, content::classify(raw).php_hint,
                                      content::classify(raw).html_hint);
  }
}

}  // namespace
}  // namespace scanner

namespace scanner {
namespace {

// Interpreter stand-in with a fixed answer.
class FakeInterpreter : public content::InterpreterStage {
 public:
  // The source is to replace the scanning text and the optional second text is tried next to it;
  // skipped says that the stage did not run the file. Both texts are empty unless a test sets
  // them.
  content::InterpreterResult answer;
  mutable int calls = 0;
  content::InterpreterResult run(std::string_view, std::string_view) const override {
    ++calls;
    return answer;
  }
};

ContentScanner with_interpreter(std::shared_ptr<const signatures::loader::SignatureDatabase> db,
                                std::shared_ptr<const content::InterpreterStage> vm,
                                bool deobfuscate) {
  ContentComponents c;
  c.db = std::move(db);
  c.interpreter = std::move(vm);
  ContentOptions o;
  o.deobfuscate = deobfuscate;
  return ContentScanner(std::move(c), o);
}

const std::string kObfuscated = "<?php $k = base64_decode('cXY='); eval($k . 'x');";

TEST(ScanContentCore, InterpreterStageConditionsAndTexts) {
  auto db = make_db(
      {.php = {{"~qv_unwrapped_marker~", "Src", 71}, {"~qv_payload_marker~", "Payload", 72}}});
  struct Case {
    const char* name;
    std::string content;
    bool deobfuscate;
    content::InterpreterResult answer;
    int calls;
    const char* expected;
  };
  // 45 bytes of code and 80 of filling make 125, above the 100 under which a source can be dropped
  // for the goto fallback.
  const std::string long_src =
      "<?php /* unwrapped */ qv_unwrapped_marker(); " + std::string(80, 'z');
  const Case kCases[] = {
      {"source becomes the scanning text", kObfuscated, true, {long_src, std::nullopt}, 1, "Src"},
      {"payload text is tried",
       kObfuscated,
       true,
       {"<?php echo 'nothing here at all';", "<?php qv_payload_marker();"},
       1,
       "Payload"},
      {"off without --deobfuscate", kObfuscated, false, {long_src, std::nullopt}, 0, nullptr},
      {"plain code is not run",
       "<?php echo 'hello world';",
       true,
       {long_src, std::nullopt},
       0,
       nullptr},
      {"encoded files are not run",
       kObfuscated + " // ioncube",
       true,
       {long_src, std::nullopt},
       0,
       nullptr},
      {"not PHP or HTML",
       "Some notes: Eval then more words here",
       true,
       {long_src, std::nullopt},
       0,
       nullptr},
  };
  for (const auto& c : kCases) {
    auto vm = std::make_shared<FakeInterpreter>();
    vm->answer = c.answer;
    auto d = scan_one(with_interpreter(db, vm, c.deobfuscate), c.content, "php");
    EXPECT_EQ(vm->calls, c.calls) << c.name;
    if (!c.expected) {
      EXPECT_FALSE(d) << c.name;
    } else {
      ASSERT_TRUE(d) << c.name;
      EXPECT_EQ(d->signature_name, c.expected) << c.name;
    }
  }
}

// A file the stage skipped (no run slot or memory room) counts once in the thread's timings,
// for the summary's "Skipped (VM)" line; one it ran does not.
TEST(ScanContentCore, ASkippedInterpreterRunIsCounted) {
  auto db = make_db({.php = {{"~qv_unwrapped_marker~", "Src", 71}}});
  // The skipped round comes first, so the second also shows that its count was not carried over.
  for (const bool skipped : {true, false}) {
    auto vm = std::make_shared<FakeInterpreter>();
    vm->answer.skipped = skipped;
    (void)take_perf_timings();
    (void)scan_one(with_interpreter(db, vm, true), kObfuscated, "php");
    // The stage is called in both rounds: the skip is its own answer and not a decision of the
    // pipeline.
    EXPECT_EQ(vm->calls, 1) << skipped;
    EXPECT_EQ(take_perf_timings().vm_skipped, skipped ? 1u : 0u) << skipped;
  }
}

TEST(ScanContentCore, InterpreterSourceWithBase64EvalIsExpanded) {
  // The unwrapped source still carries an inline payload; it is expanded before matching.
  auto db = make_db({.php = {{"~qv_hidden_in_base64~", "Hidden", 73}}});
  auto vm = std::make_shared<FakeInterpreter>();
  vm->answer.source = "<?php eval(base64_decode('" +
                      test_support::base64_encode("qv_hidden_in_base64();") + "')); // tail";
  auto d = scan_one(with_interpreter(db, vm, true), kObfuscated, "php");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->signature_name, "Hidden");
}

TEST(ScanContentCore, SameLengthBase64ExpansionIsIgnored) {
  // This call inflates to a payload exactly as long as the call itself.
  const std::string call = "eval(gzinflate(base64_decode('KyyLL07MTY3PSc2LTywkiQMA')));";
  // These two checks fix the premise: the text changes while its length does not. The pipeline
  // treats an equal length as nothing expanded, so it goes on with the unexpanded source and the
  // scan below finds nothing.
  ASSERT_EQ(base64_expand::expand_inline_base64_evals(call).size(), call.size());
  ASSERT_NE(base64_expand::expand_inline_base64_evals(call), call);
  auto db = make_db({.php = {{"~qv_same_len_aqv_same~", "Payload", 74}}});
  auto vm = std::make_shared<FakeInterpreter>();
  // The text around the call adds the same bytes before and after expansion, so the lengths stay
  // equal for the whole source.
  vm->answer.source = "<?php " + call + " // unwrapped";
  EXPECT_FALSE(scan_one(with_interpreter(db, vm, true), kObfuscated, "php"));
}

const std::string kGotoSample =
    "<?php goto L1; L3: $c = 'three'; goto L4; L2: $b = 'two'; goto L3; "
    "L1: $a = 'one'; goto L2; L4: echo $a . $b . $c;";

TEST(ScanContentCore, GotoFallbackUntanglesWithDeobfuscate) {
  // Matches only when the blocks stand in execution order.
  auto db =
      make_db({.php = {{"~'one';\\s*\\$b\\s*=\\s*'two';\\s*\\$c\\s*=\\s*'three'~", "Order", 81}}});
  auto plain_hit = db->flex_db_she[0].regex->is_match(kGotoSample, scanning_context());
  // First that the search itself succeeded, then that it found nothing, so a later match is owed
  // to the reordering.
  ASSERT_TRUE(plain_hit && !*plain_hit);
  // Set up before the scan so that the pipeline's info lines are caught; the tests know the
  // fallback by these lines.
  test_support::LogCapture logs("quorvane=info");
  // The interpreter is null, so the fallback depends on the option alone; the last check repeats
  // the scan with it off and finds nothing.
  auto d = scan_one(with_interpreter(db, nullptr, true), kGotoSample, "php");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->signature_name, "Order");
  EXPECT_TRUE(logs.contains("goto fallback (with function scope) applied"));
  EXPECT_TRUE(logs.contains("goto_count=4"));
  EXPECT_FALSE(scan_one(with_interpreter(db, nullptr, false), kGotoSample, "php"));
}

TEST(ScanContentCore, TinyInterpreterOutputGivesWayToGotoFallback) {
  auto db =
      make_db({.php = {{"~'one';\\s*\\$b\\s*=\\s*'two';\\s*\\$c\\s*=\\s*'three'~", "Order", 81}}});
  auto vm = std::make_shared<FakeInterpreter>();
  // 34 bytes, below the bound of 100, and the content has gotos, so this source is dropped and the
  // original content is untangled instead. The same number appears in the log line checked at the
  // end.
  vm->answer.source = "<?php echo 'short unwrapped text';";
  // Make the sample look obfuscated so the interpreter runs.
  const std::string content = kGotoSample + " eval(base64_decode($a));";
  test_support::LogCapture logs("quorvane=info");
  auto d = scan_one(with_interpreter(db, vm, true), content, "php");
  // Shows that the interpreter did run and its answer was discarded, rather than the stage being
  // passed over.
  EXPECT_EQ(vm->calls, 1);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->signature_name, "Order");
  EXPECT_TRUE(logs.contains("discarding tiny VM output for goto fallback"));
  EXPECT_TRUE(logs.contains("vm_len=34"));
}

}  // namespace
}  // namespace scanner

namespace scanner {
namespace {

// The engine's pipeline reaches the builtin library even when no interpreter is built.
TEST(ContentScannerLibrary, BuildingThePipelineInstallsTheBuiltinLibrary) {
  // The library is shared by the whole process and building any earlier scanner installed it, so
  // it is removed first; the check after it confirms that hex2bin is then not available.
  php_vm::builtins::install_library(nullptr);
  const std::vector<std::string> args = {"6162"};
  EXPECT_EQ(php_vm::builtins::execute_via_vm("hex2bin", args), std::nullopt);
  content::ContentComponents components;
  components.db = content_test::make_db({});
  // Nothing is scanned: constructing the scanner is what installs the library. Afterwards hex2bin
  // turns the bytes 61 and 62 into "ab".
  const ContentScanner pipeline(std::move(components), {});
  EXPECT_EQ(php_vm::builtins::execute_via_vm("hex2bin", args), "ab");
}

}  // namespace
}  // namespace scanner
