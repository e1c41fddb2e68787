// With --deobfuscate the unwrapped text is matched in addition to the texts the scan matches
// without it: a file the plain scan flags is flagged with the same finding when the
// interpreter or the goto untangler hands back a text that no longer shows it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "scanner_content/content.hpp"
#include "scanner_vm_dispatch/vm_dispatch.hpp"
#include "signatures/loader.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tesmira_writer.hpp"

namespace scanner {
namespace {

using content::ContentComponents;
using content::ContentOptions;
using content::PrecheckResult;
using detection::DetectionKind;

// One expression per category, each naming a call only the file's own text shows.
std::shared_ptr<const signatures::loader::SignatureDatabase> marker_db() {
  static const auto db = [] {
    test_support::TempDir dir;
    test_support::TesmiraDb tdb;
    const std::pair<int, const char*> kSigs[] = {
        {2, "qv_plain_php_marker\\("},  {8, "qv_plain_js_marker\\("},
        {6, "qv_plain_ad_marker\\("},   {7, "qv_plain_phish_marker\\("},
        {10, "qv_plain_sus_marker\\("},
    };
    for (const auto& [slot, expression] : kSigs) {
      tdb.sections[slot].push_back(expression);
      test_support::add_name(tdb, expression, std::string("QV.Plain.") + expression);
    }
    const auto path = dir / "plain.db";
    EXPECT_TRUE(test_support::write_file(path.string(), test_support::build_file(tdb)));
    auto loaded = signatures::loader::SignatureDatabase::load_from_file(path);
    EXPECT_TRUE(loaded.has_value());
    loaded->premerge_by_mode(signatures::ScanMode::Paranoid);
    return std::make_shared<const signatures::loader::SignatureDatabase>(std::move(*loaded));
  }();
  return db;
}

// An interpreter whose answer shows none of the markers.
class UnrelatedAnswer : public content::InterpreterStage {
 public:
  mutable int calls = 0;
  content::InterpreterResult run(std::string_view, std::string_view) const override {
    ++calls;
    return {"<?php echo 'the unwrapped code says something else entirely';", std::nullopt};
  }
};

// Hyperscan without inline verify: the precheck reports nothing (so only the unwrapping can
// keep the file going), and the extended-suspicious database knows one word.
class QuietHyperscan : public content::HyperscanStage {
 public:
  bool has_inline_verify() const override { return false; }
  content::InlineVerifyOutcome scan_inline_verify(std::string_view, std::string_view,
                                                  std::string_view, bool,
                                                  pcre2_utils::Pcre2MatchContext&) const override {
    return {};
  }
  std::optional<uint32_t> scan_extended_suspicious(std::string_view text) const override {
    if (text.find("qv_plain_esus_word") != std::string_view::npos) return 5150;
    return std::nullopt;
  }
  PrecheckResult precheck(std::string_view, std::string_view, bool) const override { return {}; }
};

std::string eval_base64(const std::string& code) {
  return "<?php eval(base64_decode('" + test_support::base64_encode(code) + "'));";
}

std::optional<detection::Detection> scan(const std::string& content, bool deobfuscate,
                                         bool with_hyperscan, const UnrelatedAnswer& vm) {
  ContentComponents c;
  c.db = marker_db();
  c.interpreter = std::shared_ptr<const content::InterpreterStage>(&vm, [](auto*) {});
  if (with_hyperscan) c.hyperscan = std::make_shared<QuietHyperscan>();
  ContentOptions o;
  o.deobfuscate = deobfuscate;
  o.with_suspicious = true;
  ContentScanner scanner(std::move(c), o);
  detection::DetectionContext ctx{"/srv/www/index.php", content.size(), 0, 0};
  auto r = scanner.scan_content_core(content, ctx.report_path, "php", ctx);
  EXPECT_TRUE(r.has_value());
  if (!r || !r->has_value()) return std::nullopt;
  return (*r)->front();
}

TEST(ContentUnwrapped, PlainFindingsStayWhenTheUnwrappedTextHidesThem) {
  struct Case {
    const char* name;
    std::string content;
    bool with_hyperscan;
    const char* expected;
    DetectionKind kind;
  };
  const Case kCases[] = {
      // The marker appears only once the inline base64 call is expanded in the file's text.
      {"php malware in the base64 payload", eval_base64("qv_plain_php_marker($x);"), false,
       "QV.Plain.qv_plain_php_marker\\(", DetectionKind::PhpMalware},
      {"js malware in the base64 payload", eval_base64("qv_plain_js_marker($x);"), false,
       "QV.Plain.qv_plain_js_marker\\(", DetectionKind::JsMalware},
      {"adware in the base64 payload", eval_base64("qv_plain_ad_marker($x);"), false,
       "QV.Plain.qv_plain_ad_marker\\(", DetectionKind::Adware},
      {"phishing in the base64 payload", eval_base64("qv_plain_phish_marker($x);"), false,
       "QV.Plain.qv_plain_phish_marker\\(", DetectionKind::Phishing},
      {"suspicious in the base64 payload", eval_base64("qv_plain_sus_marker($x);"), false,
       "QV.Plain.qv_plain_sus_marker\\(", DetectionKind::Suspicious},
      // Only the normalized text decodes the escapes; JS matching never saw it when unwrapped.
      {"js malware in the normalized text", "<?php $f = \"\\x71\\x76_plain_js_marker(\"; eval($f);",
       false, "QV.Plain.qv_plain_js_marker\\(", DetectionKind::JsMalware},
      // The precheck finds nothing anywhere; the expansion of the file's text keeps it going.
      {"precheck gate after a base64 expansion", eval_base64("qv_plain_php_marker($x);"), true,
       "QV.Plain.qv_plain_php_marker\\(", DetectionKind::PhpMalware},
      {"extended-suspicious id from the expanded text", eval_base64("qv_plain_esus_word();"), true,
       "SMW-ESUS-5150", DetectionKind::ExtendedSuspicious},
  };
  for (const auto& c : kCases) {
    for (bool deobfuscate : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (deobfuscate ? ", with --deobfuscate" : ", without"));
      UnrelatedAnswer vm;
      auto d = scan(c.content, deobfuscate, c.with_hyperscan, vm);
      EXPECT_EQ(vm.calls, deobfuscate ? 1 : 0);
      EXPECT_TRUE(d.has_value());
      if (!d) continue;
      EXPECT_EQ(d->signature_name, c.expected);
      EXPECT_EQ(d->kind, c.kind);
    }
  }
}

TEST(ContentUnwrapped, UnwrappedFindingStillComesFirst) {
  // When the unwrapped text matches, its finding is the one reported, as before.
  class MarkerAnswer : public UnrelatedAnswer {
   public:
    content::InterpreterResult run(std::string_view, std::string_view) const override {
      ++calls;
      return {"<?php qv_plain_sus_marker(1); qv_plain_php_marker(2); // unwrapped", std::nullopt};
    }
  };
  MarkerAnswer vm;
  auto d = scan(eval_base64("qv_plain_js_marker($x);"), true, false, vm);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->kind, DetectionKind::PhpMalware);
  EXPECT_EQ(d->signature_name, "QV.Plain.qv_plain_php_marker\\(");
}

TEST(ContentUnwrapped, CorpusShellWrappedInBase64IsFoundWithTheInterpreter) {
  // A real shell: one eval(base64_decode(...)) around goto-tangled code full of hex escapes.
  // The escapes show only in the expanded file text; every unwrapped text has them decoded.
  const auto path = std::filesystem::path(QV_CORPUS_DIR) / "webshells/php/xd30.txt";
  std::ifstream in(path, std::ios::binary);
  if (!in) GTEST_SKIP() << "corpus absent: " << path;
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string raw = ss.str();

  test_support::TempDir dir;
  test_support::TesmiraDb tdb;
  const std::string expression = "(?:\\\\x[0-9a-f]{2}){7}";
  tdb.sections[2] = {expression};
  test_support::add_name(tdb, expression, "QV.Escaped.Run");
  ASSERT_TRUE(test_support::write_file((dir / "e.db").string(), test_support::build_file(tdb)));
  auto loaded = signatures::loader::SignatureDatabase::load_from_file(dir / "e.db");
  ASSERT_TRUE(loaded.has_value());
  loaded->premerge_by_mode(signatures::ScanMode::Paranoid);
  auto db = std::make_shared<const signatures::loader::SignatureDatabase>(std::move(*loaded));
  auto interpreter = std::make_shared<vm_dispatch::VmDispatch>(vm_dispatch::run_php_vm);
  for (bool deobfuscate : {false, true}) {
    SCOPED_TRACE(deobfuscate ? "with --deobfuscate" : "without");
    ContentComponents c;
    c.db = db;
    c.interpreter = interpreter;
    ContentOptions o;
    o.deobfuscate = deobfuscate;
    ContentScanner scanner(std::move(c), o);
    detection::DetectionContext ctx{path.string(), raw.size(), 0, 0};
    auto r = scanner.scan_content_core(raw, ctx.report_path, "txt", ctx);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->front().signature_name, "QV.Escaped.Run");
  }
}

}  // namespace
}  // namespace scanner
