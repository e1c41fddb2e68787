// The fast path against the slow path on the same inputs: the literal prefilter must not change
// any detection, and Hyperscan with inline verify must flag the same files as PCRE2 alone.
#include "scanner_fast_path/fast_path.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "scanner/driver_testing.hpp"
#include "scanner/scanner.hpp"
#include "tests/support/hs_builder.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/synthetic_db.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tesmira_writer.hpp"

namespace scanner {
namespace {

using test_support::LogCapture;
using test_support::TempDir;
namespace fs = std::filesystem;

// The part of a scan result that two runs can be compared by. Each path keeps one detection; if a
// file appears in several lists, the one read last wins.
struct Outcome {
  // path -> (signature name, kind, offset)
  std::map<std::string, std::tuple<std::string, int, uint64_t>> detections;
  // The same paths as the keys of detections, as a set of its own for comparing runs by file
  // alone.
  std::set<std::string> flagged;
  uint64_t inline_detections = 0;
};

// Demands the same files with the same name, kind and offset. The first pass reports missing and
// differing entries; the second looks only for paths the first run lacks, so a difference is
// reported once.
void expect_same(const Outcome& a, const Outcome& b) {
  for (const auto& [path, d] : a.detections) {
    auto it = b.detections.find(path);
    if (it == b.detections.end()) {
      ADD_FAILURE() << path << ": only in the first run, " << std::get<0>(d);
    } else if (it->second != d) {
      ADD_FAILURE() << path << ": " << std::get<0>(d) << "@" << std::get<2>(d) << " vs "
                    << std::get<0>(it->second) << "@" << std::get<2>(it->second);
    }
  }
  for (const auto& [path, d] : b.detections) {
    if (!a.detections.count(path))
      ADD_FAILURE() << path << ": only in the second run, " << std::get<0>(d);
  }
}

// Scans with a fresh engine and reduces the result. A failed set-up or scan is reported and gives
// an empty Outcome, so tests that compare two runs also check that something was flagged or
// counted.
Outcome run(config::ScanConfig c) {
  auto s = Scanner::create(std::move(c));
  EXPECT_TRUE(s.has_value());
  Outcome o;
  if (!s) return o;
  auto r = s->scan();
  EXPECT_TRUE(r.has_value());
  if (!r) return o;
  // The cloud-hash list is left out, as these tests compare signature matches only.
  for (const auto* list : {&r->php_malware, &r->js_malware, &r->phishing, &r->adware,
                           &r->suspicious, &r->extended_suspicious}) {
    for (const auto& d : *list) {
      o.detections[d.path] = {d.signature_name, static_cast<int>(d.kind), d.offset};
      o.flagged.insert(d.path);
    }
  }
  // The counter belongs to the engine, so it is read after the scan and before the engine goes
  // away.
  o.inline_detections = s->inline_verify_stats()->files_with_detections.load();
  return o;
}

// A synthetic database of a few thousand expressions and a tree of generated files.
struct Corpus {
  TempDir tree;
  test_support::SyntheticSet set{2000, 7};
  fs::path db_path;
  fs::path hs_dir;
  fs::path root;

  // The order matters: the Hyperscan folder is compiled from the database file, so that file must
  // exist first. The checks are EXPECT because gtest's ASSERT macros cannot be used in a
  // constructor.
  Corpus() {
    db_path = (tree / "db/t.db");
    fs::create_directories(db_path.parent_path());
    EXPECT_TRUE(
        test_support::write_file(db_path.string(), test_support::build_file(set.database())));
    hs_dir = (tree / "hs");
    std::string err;
    EXPECT_TRUE(test_support::build_hs_folder_from_tesmira(db_path, hs_dir, {}, nullptr, &err))
        << err;
    root = (tree / "site");
    // The fixed seed makes the tree the same on each run. The generator is shared by the sizes and
    // the file contents, so one more or one fewer draw changes every later file.
    std::mt19937 rng(99);
    // Of each ten files, number 0 is PHP with a hit and two misses, 1 to 5 have misses only, 6 to
    // 8 have neither, and 9 is JavaScript. The flag i % 20 == 9 is true for half of the 60
    // scripts: f9.js has it, f19.js does not.
    for (int i = 0; i < 600; ++i) {
      const int kind = i % 10;
      const int hits = kind == 0 ? 1 : 0;
      const int misses = kind < 6 ? 2 : 0;
      const size_t bytes = 200 + static_cast<size_t>(rng() % 1500);
      if (kind == 9) {
        tree.write(fmt::format("site/js/f{}.js", i), set.js_file(rng, bytes, i % 20 == 9, misses));
      } else {
        tree.write(fmt::format("site/d{}/f{}.php", i % 37, i),
                   set.php_file(rng, bytes, hits, misses));
      }
    }
  }

  // The Hyperscan folder stays at the default, a path that does not exist, so runs use PCRE2 alone
  // unless a test sets hyperscan_db.
  config::ScanConfig config() const {
    auto c = testing::default_config(root);
    c.avdb_path = db_path;
    c.with_suspicious = true;
    return c;
  }

  // PCRE2 alone, computed once. The first load writes the compiled cache, and a database
  // restored from it keeps the cache's order, which may differ from a fresh sort; every run
  // compared here loads from the cache.
  const Outcome& slow() {
    if (!slow_) {
      auto c = config();
      c.scan_roots = {(tree / "db")};
      (void)Scanner::create(c);
      // Starts again from a new configuration, so the compared run scans the site and not the
      // database folder used for the first load.
      c = config();
      c.disable_prefilter = true;
      slow_ = run(c);
    }
    return *slow_;
  }

 private:
  std::optional<Outcome> slow_;
};

// Built once for all tests of this file; its tree goes away at exit.
Corpus& corpus() {
  // Built at the first call, so a run that filters these tests out does not pay for it.
  static Corpus c;
  return c;
}

// Both runs work without Hyperscan and differ only in the prefilter, so a difference in name, kind
// or offset comes from it.
TEST(FastPathDifferential, PrefilterChangesNoDetection) {
  auto& cp = corpus();
  const Outcome& a = cp.slow();
  const Outcome b = run(cp.config());
  EXPECT_GT(a.flagged.size(), 40u);  // the corpus exercises real matches
  expect_same(a, b);
}

// Compares only which files are flagged, as the two engines need not report the same signature or
// offset for a file. The names found with Hyperscan are checked against the database instead.
TEST(FastPathDifferential, HyperscanFlagsTheSameFilesAsPcre2Alone) {
  auto& cp = corpus();
  const Outcome& a = cp.slow();

  auto fast = cp.config();
  fast.hyperscan_db = cp.hs_dir;
  LogCapture log("quorvane=info");
  const Outcome c = run(fast);
  EXPECT_TRUE(log.contains(
      "Hyperscan enabled: PHP=true, JS=true, SUS=true, CRON=true, version=synthetic-1"));
  EXPECT_TRUE(log.contains("Inline verify lookup: "));
  EXPECT_EQ(a.flagged, c.flagged);
  // The two loops name each differing file with its signature, which the comparison of whole sets
  // above does not show.
  for (const auto& p : a.flagged) {
    if (!c.flagged.count(p))
      ADD_FAILURE() << "missed with Hyperscan: " << p << " " << std::get<0>(a.detections.at(p));
  }
  for (const auto& p : c.flagged) {
    if (!a.flagged.count(p))
      ADD_FAILURE() << "only with Hyperscan: " << p << " " << std::get<0>(c.detections.at(p));
  }
  // Proves that inline verify produced detections itself; without this the sets could agree
  // although it never took part.
  EXPECT_GT(c.inline_detections, 0u);

  // Every detection names a signature of the database with the kind of its section.
  std::map<std::string, size_t> slot_by_name;
  for (const auto& s : cp.set.signatures()) slot_by_name[s.name] = s.slot;
  for (const auto& [path, d] : c.detections) {
    auto it = slot_by_name.find(std::get<0>(d));
    ASSERT_NE(it, slot_by_name.end()) << std::get<0>(d);
    // (A PHP-malware hit in a .js file is filed as JS malware.)
    const bool js_file = path.ends_with(".js");
    // The category number is that of DetectionKind. A signature of category 0 found in f9.js is
    // expected as 1, while one of another category keeps its number there.
    int want = static_cast<int>(signatures::loader::section_category(it->second));
    if (js_file && want == 0) want = 1;
    EXPECT_EQ(std::get<1>(d), want) << path;
  }
}

// Uses the strict comparison: which signature is reported for a file, and at which offset, must
// not depend on how the threads interleave.
TEST(FastPathDifferential, ManyThreadsGiveTheSameResultAsOne) {
  auto& cp = corpus();
  auto one = cp.config();
  one.hyperscan_db = cp.hs_dir;
  one.threads = 1;
  auto eight = one;
  eight.threads = 8;
  eight.parallel = true;
  expect_same(run(one), run(eight));
}

// Hyperscan that cannot be loaded is switched off with a log line, and the scan still finds the
// file through PCRE2.
TEST(FastPathEngine, HyperscanLoadOutcomes) {
  TempDir t;
  const auto db = (t / "t.db");
  test_support::TesmiraDb tdb;
  // a.php matches only the first expression. Both lie in a PHP section, which is why the last case
  // expects PHP=true and the other three false.
  tdb.sections[2] = {"qv_marker_call\\(", "other_marker\\d+"};
  test_support::add_name(tdb, tdb.sections[2][0], "QV-PHP-501-a");
  test_support::add_name(tdb, tdb.sections[2][1], "QV-PHP-502-b");
  ASSERT_TRUE(test_support::write_file(db.string(), test_support::build_file(tdb)));
  ASSERT_TRUE(test_support::build_hs_folder_from_tesmira(db, (t / "hs"), {}));
  fs::create_directories((t / "empty"));
  t.write("site/a.php", "<?php qv_marker_call($x);");

  struct Case {
    const char* name;
    fs::path hs;
    bool avdb;
    std::vector<const char*> logs;
    uint64_t inline_detections;
  };
  const Case cases[] = {
      {"missing folder", (t / "absent"), true, {"Hyperscan disabled: no databases found at"}, 0},
      {"empty folder",
       (t / "empty"),
       true,
       {"Hyperscan disabled: failed to load (\"No Hyperscan databases could be loaded\")"},
       0},
      {"built-in set", (t / "hs"), false, {"Inline verify requires --avdb, disabling"}, 0},
      {"inline verify",
       (t / "hs"),
       true,
       {"Hyperscan enabled: PHP=true, JS=false, SUS=false, CRON=false, version=test-1",
        "Inline verify lookup: 2 unmerged signatures"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = testing::default_config((t / "site"));
    cfg.hyperscan_db = c.hs;
    if (c.avdb) cfg.avdb_path = db;
    // A new capture for each case, so a line logged by an earlier case cannot satisfy a later one.
    LogCapture log("quorvane=info");
    const Outcome o = run(cfg);
    for (const char* l : c.logs) EXPECT_TRUE(log.contains(l)) << l;
    EXPECT_EQ(o.inline_detections, c.inline_detections);
    // Without the test database the marker's signature is not loaded, so the number of flagged
    // files is checked only for the cases that name it.
    if (c.avdb) {
      EXPECT_EQ(o.flagged.size(), 1u);
    }
  }
}

// Disabling the prefilter stops its use, not its building, so both log lines are expected from one
// run.
TEST(FastPathEngine, PrefilterBuildLogsAndStaysWhenDisabled) {
  TempDir t;
  t.write("site/a.php", "<?php echo 1;");
  auto cfg = testing::default_config((t / "site"));
  cfg.disable_prefilter = true;
  LogCapture log("quorvane=info");
  run(cfg);
  EXPECT_TRUE(log.contains("SuperPrefilterEngine built: "));
  EXPECT_TRUE(log.contains("AC prefilter DISABLED (--disable-prefilter)"));
  // The searched text is also the end of "SuperPrefilterEngine built: ", so the combined engine's
  // line is counted as well.
  EXPECT_EQ(log.matching("PrefilterEngine built: ").size(),
            3u);  // the combined one and two single ones
}

}  // namespace
}  // namespace scanner

namespace scanner {
namespace {

// Names no database file, so the built-in signatures are used. Both runs have the same four
// threads and differ only in the prefilter.
TEST(FastPathDifferential, RealWorldCorpusWithTheBuiltInSet) {
  const fs::path webshells = fs::path(QV_CORPUS_DIR) / "webshells";
  if (!fs::exists(webshells)) GTEST_SKIP() << "no corpus";
  auto c = testing::default_config(webshells);
  c.with_suspicious = true;
  c.threads = 4;
  c.parallel = true;
  auto slow = c;
  slow.disable_prefilter = true;
  const Outcome a = run(slow);
  const Outcome b = run(c);
  // Two empty results would compare as equal, so the slow run must have flagged something first.
  EXPECT_FALSE(a.flagged.empty());
  expect_same(a, b);
}

}  // namespace
}  // namespace scanner
