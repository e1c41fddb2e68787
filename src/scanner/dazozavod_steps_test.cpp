// The scan run with the result cache: what is recorded, and how skipped files replay.
#include "scanner_dazozavod_steps/dazozavod_steps.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>

#include "dazozavod/incremental.hpp"
#include "scanner/driver_testing.hpp"
#include "scanner/scanner.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "utils/hash.hpp"

namespace scanner {
namespace {

using config::ElfHeuristicsMode;
using dazozavod::verdict::Verdict;
using detection::DetectionKind;
using test_support::LogCapture;
using test_support::TempDir;
namespace fs = std::filesystem;

constexpr const char* kShell = "<?php eval($_POST['x']);\n";

// One temporary tree per test: the scanned files lie under w and the cache beside it, outside the
// scan root, so a scan does not meet its own cache. The environment variable is set for the whole
// process and stays set after the object is gone.
struct CacheTree {
  TempDir t;
  CacheTree() {
    // Any hash check the token enables goes to a closed local port and backs off.
    ::setenv("QUORVANE_CLOUD_HASH_URL", "http://127.0.0.1:9/api/hashes/check", 1);
  }
  config::ScanConfig config(dazozavod::config::RescanMode mode) const {
    auto c = testing::default_config((t / "w"));
    c.cloud_token = "T";
    c.dazozavod = (t / "cache");
    c.rescan_mode = mode;
    return c;
  }
  // Names the same cache path as config(), so records written directly through IncrementalScan are
  // the ones a later run() finds.
  dazozavod::config::DazozAvodConfig cache_config() const {
    dazozavod::config::DazozAvodConfig c;
    c.db_path = (t / "cache");
    c.rescan_mode = dazozavod::config::RescanMode::NONE;
    c.signature_names = {"unknown"};
    // As a run under the settings of config(NONE) would have made it.
    c.detection_settings =
        dazozavod_steps::detection_settings(config(dazozavod::config::RescanMode::NONE));
    return c;
  }
};

// The engine lives only inside this call, so it is already destroyed when the caller reads the
// log. The checks are EXPECT because gtest's ASSERT macros need a function returning void.
result::ScanResult run(config::ScanConfig c) {
  auto s = Scanner::create(std::move(c));
  EXPECT_TRUE(s.has_value());
  auto r = s->scan();
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

// Takes the file names out of the captured debug lines. A file recorded twice appears twice, so a
// comparison with the expected list fails on duplicates too.
std::vector<std::string> recorded(const LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& l : log.lines()) {
    const auto at = l.find("DazozAvod recorded: path=\"");
    if (at == std::string::npos) continue;
    // 26 is the length of the searched text including its opening quote; the path then runs to the
    // next quote.
    const auto start = at + 26;
    out.push_back(fs::path(l.substr(start, l.find('"', start) - start)).filename().string());
  }
  // The order of the log lines is not relied on; expected lists must therefore be in byte order.
  std::sort(out.begin(), out.end());
  return out;
}

// Eight files reach the gate but only three are recorded: big.php is over the size limit, core and
// tool are ELF files under Ignore, escape.php links out of the scan root, and locked.php cannot be
// read. An empty file still counts as scanned.
TEST(DazozAvodSteps, OnlyFilesTheGateScannedAreRecorded) {
  CacheTree c;
  c.t.write("w/shell.php", kShell);
  c.t.write("w/clean.php", "<?php echo 1;\n");
  c.t.write("w/empty.php", "");
  c.t.write("w/big.php", std::string(2000, 'a'));
  c.t.write("w/core", testing::elf_core());
  c.t.write("w/tool", testing::elf_executable());
  c.t.write("outside/secret.php", "<?php echo 2;\n");
  c.t.link("w/escape.php", (c.t / "outside/secret.php"));
  const fs::path unreadable = c.t.write("w/locked.php", "<?php echo 3;\n");
  ::chmod(unreadable.c_str(), 0);
  auto cfg = c.config(dazozavod::config::RescanMode::SUSPICIOUS);
  // A listing hands every file to the gate; a walk would leave some out before it.
  std::string listing;
  for (const char* f : {"shell.php", "clean.php", "empty.php", "big.php", "core", "tool",
                        "escape.php", "locked.php"}) {
    listing += (c.t / (std::string("w/") + f)).string() + "\n";
  }
  cfg.listing = c.t.write("list.txt", listing);
  // Puts the 2000 bytes of big.php over the limit and leaves the other files under it.
  cfg.max_size = 1000;
  cfg.elf_mode = ElfHeuristicsMode::Ignore;
  LogCapture log("quorvane=debug");
  const auto r = run(cfg);
  // Sorted as recorded() returns it. For root, locked.php goes in at index 2, which gives clean,
  // empty, locked, shell.
  std::vector<std::string> want = {"clean.php", "empty.php", "shell.php"};
  // Root reads the file whatever its mode.
  if (::geteuid() == 0) want.insert(want.begin() + 2, "locked.php");
  EXPECT_EQ(recorded(log), want);
  // The rescanned count covers every listed file, recorded or not; the written count covers only
  // the recorded ones, 3 or, for root, 4.
  EXPECT_TRUE(log.contains("DazozAvod complete: 0 skipped (cache hit), 8 rescanned, " +
                           std::to_string(want.size()) + " written"));
}

TEST(DazozAvodSteps, SmartFilterSkipsAreNotRecorded) {
  CacheTree c;
  // A hex escape takes in every hex digit after it, so the letter following each \x01 must not be
  // one of a to f.
  c.t.write("w/readme.txt", "\x01no\x01text\x01here\n");
  c.t.write("w/shell.php", kShell);
  auto cfg = c.config(dazozavod::config::RescanMode::SUSPICIOUS);
  cfg.listing = c.t.write(
      "list.txt", (c.t / "w/readme.txt").string() + "\n" + (c.t / "w/shell.php").string() + "\n");
  cfg.smart = true;
  LogCapture log("quorvane=trace");
  run(cfg);
  // Checked before the recorded list, so that a fixture the filter lets through is not mistaken
  // for a fault in recording.
  ASSERT_TRUE(log.contains("Smart filter: skipping")) << "the fixture no longer trips the filter";
  EXPECT_EQ(recorded(log), std::vector<std::string>{"shell.php"});
}

// Fills the cache by hand, then scans the same files under the same settings, so that each
// detection in the result comes from a record and not from a match.
TEST(DazozAvodSteps, ReplayKeepsTheKindAndNeverRaisesIt) {
  CacheTree c;
  struct Case {
    const char* file;
    Verdict verdict;
    const char* name;
    // The kind's number and the signature id, as in {2, 5} for Phishing with id 5. Without it the
    // kind follows from the verdict alone and the id is 0.
    std::optional<dazozavod::record::Finding> finding;
    DetectionKind kind;
    // Null means that no detection may appear; an empty text means a detection with an empty name.
    const char* replayed_name;
    std::uint64_t sigid;
  };
  const Case kCases[] = {
      {"js.js", Verdict::RX_MALWARE, "unknown", dazozavod::record::Finding{1, 0xa4cddb18},
       DetectionKind::JsMalware, "unknown", 0xa4cddb18},
      {"phish.html", Verdict::RX_SUSPICIOUS, "unknown", dazozavod::record::Finding{2, 5},
       DetectionKind::Phishing, "unknown", 5},
      // A kept kind above the verdict's class is not believed.
      {"forged.php", Verdict::RX_SUSPICIOUS, "", dazozavod::record::Finding{0, 9},
       DetectionKind::Suspicious, "", 9},
      {"plain.php", Verdict::RX_SUSPICIOUS_EXTENDED, "unknown", std::nullopt,
       DetectionKind::Suspicious, "unknown", 0},
      {"heur.php", Verdict::HEURISTIC, "", std::nullopt, DetectionKind::PhpMalware, "", 0},
      {"good.php", Verdict::RX_GOOD, "", std::nullopt, DetectionKind::PhpMalware, nullptr, 0},
  };
  {
    // The inner block ends the life of this handle before the scan opens the same database.
    auto inc = dazozavod::IncrementalScan::open(c.cache_config());
    ASSERT_TRUE(inc.has_value()) << inc.error().message;
    for (const auto& k : kCases) {
      // Each file gets its own text, so the hashes differ between cases; the checks below rebuild
      // the same text to work out the expected hashes.
      const std::string content = std::string("content of ") + k.file + "\n";
      const fs::path p = c.t.write(std::string("w/") + k.file, content);
      ASSERT_TRUE(
          inc->record_result(p, k.verdict, dazozavod::compute_sha256(content), k.name, k.finding)
              .has_value());
    }
    ASSERT_TRUE(std::move(*inc).finish().has_value());
  }
  LogCapture log("quorvane=debug");
  const auto r = run(c.config(dazozavod::config::RescanMode::NONE));
  // Skipped files are counted as written too, and good.php is skipped like the others although it
  // yields no detection.
  EXPECT_TRUE(log.contains("DazozAvod complete: 6 skipped (cache hit), 0 rescanned, 6 written"));
  std::vector<detection::Detection> all;
  // Gathers the lists of all kinds, so a detection with the wrong kind is still found and fails on
  // its kind rather than as missing.
  for (int k = 0; k < detection::kDetectionKindCount; ++k) {
    const auto& list = r.list_for(static_cast<DetectionKind>(k));
    all.insert(all.end(), list.begin(), list.end());
  }
  for (const auto& k : kCases) {
    const auto it = std::find_if(all.begin(), all.end(), [&](const detection::Detection& d) {
      return fs::path(d.path).filename() == k.file;
    });
    if (!k.replayed_name) {
      EXPECT_EQ(it, all.end()) << k.file;
      continue;
    }
    ASSERT_NE(it, all.end()) << k.file;
    EXPECT_EQ(it->kind, k.kind) << k.file;
    EXPECT_EQ(it->signature_name, k.replayed_name) << k.file;
    EXPECT_EQ(it->signature_id, k.sigid) << k.file;
    const std::string content = std::string("content of ") + k.file + "\n";
    // record_result was handed only the SHA-256, yet a replayed detection must carry both hashes.
    EXPECT_EQ(it->sha256, utils::sha256_hex(content)) << k.file;
    EXPECT_EQ(it->sha1, compute_sha1(content)) << k.file;
  }
}

}  // namespace
}  // namespace scanner
