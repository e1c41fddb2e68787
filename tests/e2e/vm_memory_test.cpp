// The interpreter under the smallest memory budgets: a script whose eval'd code grows
// without end is stopped by its own run limits, never by the process budget, on one thread
// and on many; and junk evaluated before a payload does not hide it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "tests/e2e/json_scan.hpp"
#include "tests/e2e/run_binary.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Evals ever longer copies of its own code.
constexpr const char* kGrowingEval = "<?php $c='$c = str_repeat($c, 2); eval($c);'; eval($c);";

std::set<std::string> found_files(const fs::path& json) { return php_malware_file_names(json); }

// The run ended by itself: no signal, no failure status, no fatal budget line.
void expect_normal_end(const RunResult& r) {
  EXPECT_EQ(r.signal, 0) << r.err.substr(r.err.size() > 3000 ? r.err.size() - 3000 : 0);
  EXPECT_NE(r.exit_code, 3);
  EXPECT_FALSE(contains(r.err, "memory limit exceeded")) << r.err.substr(0, 3000);
}

TEST(VmMemoryE2E, GrowingEvalFitsTheSmallestBudget) {
  TempDir site;
  const fs::path file = site.write("g.php", kGrowingEval);
  const fs::path json = site.path() / "r.json";
  const auto r = run({"-j", file.string(), "-y", "-m", "64M", "--json_report", json.string()});
  expect_normal_end(r);
  // Reported, or named in a warning when the interpreter could not be given room.
  const bool warned = contains(r.err, "WARN") && contains(r.err, "g.php");
  EXPECT_TRUE(found_files(json).contains("g.php") || warned) << r.err.substr(0, 3000);
}

TEST(VmMemoryE2E, GrowingEvalOnManyThreads) {
  TempDir site;
  TempDir work;
  for (int i = 0; i < 60; ++i) {
    site.write(fmt::format("d{}/g{}.php", i % 6, i), kGrowingEval);
  }
  for (const char* budget : {"64M", "128M"}) {
    SCOPED_TRACE(budget);
    const fs::path json = work.path() / (std::string("r") + budget + ".json");
    const auto r = run({"--path", site.path().string(), "-y", "--parallel", "-J", "15", "-m",
                        budget, "--json_report", json.string(), "--quiet"});
    expect_normal_end(r);
    EXPECT_TRUE(contains(r.out, "Files scanned: 60/60")) << r.out;
  }
}

TEST(VmMemoryE2E, JunkEvaluatedBeforeThePayloadDoesNotHideIt) {
  ASSERT_TRUE(fs::exists(support_tool("make_tesmira_db"))) << "fixture tools not built";
  TempDir work;
  ASSERT_TRUE(
      build_php_signature_db(work, {{"QV-PHP-9301-junk", "echo\\s*\"MARKER_JUNK_PAYLOAD\""}}));
  const fs::path db = work.path() / "sigs.db";
  // The payload is reversed so that only running the file reveals it.
  const std::string payload = "eval(strrev(';\"DAOLYAP_KNUJ_REKRAM\" ohce'));\n";
  const std::string junk = "$j = '/*' . str_repeat(str_repeat('x', 1024), 1024) . '*/';\n";
  TempDir site;
  site.write("junk.php",
             "<?php\n" + junk + "for ($i = 0; $i < 10; $i++) { eval($j); }\n" + payload);
  site.write("control.php", "<?php\n" + junk + payload);
  const fs::path json = work.path() / "r.json";
  const auto r = run({"--avdb", db.string(), "--path", site.path().string(), "--deobfuscate",
                      "--json_report", json.string(), "--quiet"});
  expect_normal_end(r);
  EXPECT_EQ(found_files(json), (std::set<std::string>{"control.php", "junk.php"}))
      << r.err.substr(0, 3000);
}

}  // namespace
}  // namespace e2e
