// --deobfuscate on many scan threads, seen from outside: a file's findings do not depend on
// how many threads scan beside it, and hostile files that keep the interpreter busy (runs that
// grow their own code, deep recursion) neither crash the scan nor its exit.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/json_scan.hpp"
#include "tests/e2e/run_binary.hpp"
#include "tests/support/obfuscated_php.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const auto& kLists = kReportLists;

// (list, file, signature) of every entry of a report, sorted.
std::vector<std::string> all_entries(const Json& report) {
  std::vector<std::string> out;
  if (!report.is_object()) return out;
  for (const char* l : kLists) {
    if (!report.contains(l)) continue;
    for (const auto& e : report[l]) {
      out.push_back(fmt::format("{} {} {}", l, e.value("fn", ""), e.value("sn", "")));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// What sanitizers and a failed run leave on standard error.
void expect_clean_end(const RunResult& r) {
  EXPECT_EQ(r.signal, 0) << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0);
  EXPECT_FALSE(contains(r.err, "AddressSanitizer")) << r.err.substr(0, 4000);
  EXPECT_FALSE(contains(r.err, "runtime error:")) << r.err.substr(0, 4000);
  EXPECT_FALSE(contains(r.err, "ThreadSanitizer")) << r.err.substr(0, 4000);
}

TEST(DeobfuscateParallelE2E, SameReportAtOneFourAndFifteenJobs) {
  ASSERT_TRUE(fs::exists(support_tool("make_tesmira_db"))) << "fixture tools not built";
  TempDir work;
  ASSERT_TRUE(build_php_signature_db(
      work, {{"QV-PHP-9301-marker", "echo\\s*\"MARKER_[0-9]+\""},
             {"QV-PHP-9302-exec", "(passthru|system|shell_exec)\\s*\\(\\s*\\$_(GET|POST)"}}));
  const fs::path db = work.path() / "sigs.db";

  // Copies of every wrapper of the fixtures and of the content samples, among clean files.
  std::vector<std::pair<std::string, std::string>> samples;
  for (const auto& f : test_support::obfuscated_php_fixtures()) {
    samples.emplace_back(fmt::format("{}.php", f.name), f.content);
  }
  for (const auto& e : fs::directory_iterator(fs::path(QV_SOURCE_DIR) / "tests/content")) {
    samples.emplace_back(fmt::format("content_{}", e.path().filename().string()), slurp(e.path()));
  }
  constexpr int kCopies = 12;
  TempDir site;
  std::set<std::string> marked;
  for (int c = 0; c < kCopies; ++c) {
    const std::string dir = fmt::format("copy{}/", c);
    for (const auto& [name, content] : samples) site.write(dir + name, content);
    for (const auto& f : test_support::obfuscated_php_fixtures()) {
      marked.insert((site.path() / fmt::format("{}{}.php", dir, f.name)).string());
    }
    for (int k = 0; k < 6; ++k) {
      site.write(fmt::format("{}clean{}.php", dir, k),
                 fmt::format("<?php\nfunction page_{}($title) {{\n  return '<h1>' . "
                             "htmlspecialchars($title) . '</h1>';\n}}\n",
                             k));
    }
  }

  const Env debug = {{"QUORVANE_LOG", "quorvane::scanner=debug"}};
  std::vector<std::string> first;
  for (const char* jobs : {"1", "4", "15"}) {
    SCOPED_TRACE(fmt::format("--jobs {}", jobs));
    const fs::path json = work.path() / fmt::format("r{}.json", jobs);
    const RunResult r =
        e2e::run({"--avdb", db.string(), "--path", site.path().string(), "--deobfuscate",
                  "--parallel", "--jobs", jobs, "--quiet", "--json_report", json.string()},
                 debug);
    expect_clean_end(r);
    EXPECT_EQ(r.exit_code, 2) << r.err.substr(0, 2000);
    EXPECT_FALSE(contains(r.err, "VM skipped"));
    const Json report = read_json(json);
    std::set<std::string> found;
    for (const std::string& fn : list_files(report, "php_malware")) found.insert(fn);
    EXPECT_GE(found.size(), marked.size());
    for (const std::string& fn : marked) EXPECT_TRUE(found.count(fn)) << fn;
    const std::vector<std::string> entries = all_entries(report);
    if (first.empty()) {
      first = entries;
    } else {
      EXPECT_EQ(entries, first);
    }
  }
}

// Runs that grow their own code until their limits stop them keep every interpreter busy for
// its whole budget, so many are still going when the scan ends: the process must still end
// as a scan, with its report, not in a crash, every time.
TEST(DeobfuscateParallelE2E, SelfGrowingEvalTreeEndsCleanlyOnFifteenThreads) {
  TempDir site;
  const std::string tripling = "<?php $c = '$c = str_repeat($c, 3); eval($c);'; eval($c);\n";
  const std::string doubling =
      "<?php $c = '$d[] = $c; $c = str_repeat($c, 2); eval($c);'; eval($c); print_r($d);\n";
  for (int i = 0; i < 60; ++i) {
    site.write(fmt::format("t{}.php", i), tripling);
    site.write(fmt::format("d{}.php", i), doubling);
  }
  TempDir work;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const fs::path json = work.path() / "r.json";
    fs::remove(json);
    const RunResult r = e2e::run({"-p", site.path().string(), "-y", "--parallel", "-J", "15",
                                  "--quiet", "--json_report", json.string()});
    expect_clean_end(r);
    EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1 || r.exit_code == 2) << r.exit_code;
    EXPECT_TRUE(read_json(json).is_object()) << r.err.substr(0, 2000);
  }
}

// Deep recursion in hostile code, run on the scan threads as well as on the pool (with this
// many files the pool is busy), whose stacks are much smaller than the pool's.
TEST(DeobfuscateParallelE2E, DeepRecursionOnScanThreads) {
  TempDir site;
  const std::vector<std::string> hostile = {
      "<?php function f($n) { return f($n + 1) + 1; } eval('echo f(0);');\n",
      "<?php eval(str_repeat('(', 200000) . '1' . str_repeat(')', 200000) . ';');\n",
      "<?php eval('$x = ' . str_repeat('!', 300000) . '1;');\n",
      "<?php $a = []; for ($i = 0; $i < 200000; $i++) { $a = [$a]; } eval('print_r($a);');\n",
      "<?php $s = 'eval($s);'; eval($s);\n",
  };
  for (int i = 0; i < 30; ++i) {
    for (std::size_t k = 0; k < hostile.size(); ++k) {
      site.write(fmt::format("h{}_{}.php", k, i), hostile[k]);
    }
  }
  TempDir work;
  const fs::path json = work.path() / "r.json";
  const RunResult r = e2e::run({"-p", site.path().string(), "-y", "--parallel", "-J", "15",
                                "--quiet", "--json_report", json.string()});
  expect_clean_end(r);
  EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1 || r.exit_code == 2) << r.exit_code;
  EXPECT_TRUE(read_json(json).is_object()) << r.err.substr(0, 2000);
}

}  // namespace
}  // namespace e2e
