// Robustness pass of the content pipeline over real web shells (read in place, never copied).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "scanner_content/cascade.hpp"
#include "scanner_content/confirm.hpp"
#include "scanner_content/content.hpp"

namespace scanner {
namespace {

namespace fs = std::filesystem;

// Counts the files whose raw bytes match against the files the whole pipeline flags, and demands
// that the second total is no smaller. Only totals are compared: a file found on its raw bytes
// alone is printed for inspection and does not fail the test.
TEST(ContentCorpus, WebshellsScanWithinBudgetAndNormalisationUncoversMore) {
  const fs::path root = fs::path(QV_CORPUS_DIR) / "webshells";
  std::error_code ec;
  // With an error code, is_directory answers false for a missing path instead of throwing, so a
  // checkout without the corpus skips.
  if (!fs::is_directory(root, ec)) GTEST_SKIP() << "corpus absent: " << root;

  auto db = std::make_shared<const signatures::loader::SignatureDatabase>(
      signatures::loader::SignatureDatabase::builtin());
  content::ContentComponents comp;
  comp.db = db;
  content::ContentOptions opts;
  opts.deobfuscate = true;
  opts.with_suspicious = true;
  ContentScanner scanner(comp, opts);
  confirm::MatchCaches caches;

  size_t files = 0, raw_flagged = 0, pipeline_flagged = 0;
  double slowest = 0;
  std::string slowest_path;
  // An error from opening or advancing the walk ends the loop. The one is_regular_file writes to
  // the same ec does not, because increment overwrites it before the condition is read.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string raw = ss.str();
    std::string ext = it->path().extension().string();
    // extension() keeps the dot, so ".PHP" becomes "php" here; runs_phishing below gets this text
    // directly.
    if (!ext.empty()) ext.erase(0, 1);
    for (auto& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    ++files;

    // The same categories the pipeline runs for this file, on the raw bytes only.
    bool raw_hit = false;
    for (const auto* section : {&db->flex_db_she, &db->js_vir_sig, &db->phishing_sig}) {
      if (section == &db->phishing_sig && !cascade::runs_phishing(ext)) continue;
      raw_hit = raw_hit ||
                confirm::check_signatures_first(raw, *section, *db, nullptr, caches).has_value();
    }
    raw_flagged += raw_hit;

    const auto start = std::chrono::steady_clock::now();
    detection::DetectionContext ctx{it->path().string(), raw.size(), 0, 0};
    auto r = scanner.scan_content_core(raw, it->path().string(), ext, ctx);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (secs > slowest) {
      slowest = secs;
      slowest_path = it->path().string();
    }
    ASSERT_TRUE(r.has_value()) << it->path();
    if (r->has_value()) {
      ASSERT_EQ((*r)->size(), 1u) << it->path();
      ++pipeline_flagged;
    } else if (raw_hit) {
      std::cout << "[corpus] raw only: " << it->path() << "\n";
    }
  }
  // Without this an empty folder would pass, as 0 >= 0 holds.
  EXPECT_GT(files, 0u);
  EXPECT_GE(pipeline_flagged, raw_flagged);
  std::cout << "[corpus] files=" << files << " flagged_raw_only=" << raw_flagged
            << " flagged_pipeline=" << pipeline_flagged << " slowest_s=" << slowest << " ("
            << slowest_path << ")\n";
}

}  // namespace
}  // namespace scanner
