// Normal scans with --scan-archive: ZIP entries are scanned and reported under their
// "zip://" paths; without the option the archive is one plain file.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tests/e2e/run_binary.hpp"
#include "tests/support/zip_writer.hpp"

namespace e2e {
namespace {

namespace zw = test_support::zip;
using Json = nlohmann::json;

TEST(ArchiveScan, NormalScanReportsEntriesOfEachMethod) {
  struct Case {
    const char* label;
    std::uint16_t method;
    std::string data;
  };
  const std::string shell = kShell;
  const std::vector<Case> cases = {{"stored", 0, shell},
                                   {"deflate", 8, zw::raw_deflate(shell)},
                                   {"bzip2", 12, zw::bzip2(shell)},
                                   {"zstd", 93, zw::zstd(shell)},
                                   {"xz", 95, zw::xz(shell)},
                                   {"deflate64", 9, zw::deflate64_fixed(shell, 3, 1, "")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir work;
    // The Deflate64 stream repeats the last byte three times.
    const std::string plain = c.method == 9 ? shell + "\n\n\n" : shell;
    const auto arch = work.write("site/up.zip", zw::build({{"readme.txt", 0, "hello", "hello"},
                                                           {"x/s.php", c.method, c.data, plain}}));
    const auto json = work.path() / "r.json";
    // On one thread, and on several, whose walk starts while the engine is built.
    for (const char* jobs : {"1", "4"}) {
      SCOPED_TRACE(jobs);
      auto r = run({"--path", (work.path() / "site").string(), "--scan-archive", "--json_report",
                    json.string(), "--quiet", "--jobs", jobs});
      EXPECT_EQ(r.exit_code, 2) << r.err;
      const Json report = Json::parse(slurp(json), nullptr, false);
      ASSERT_TRUE(report.contains("php_malware")) << r.err;
      ASSERT_EQ(report["php_malware"].size(), 1u);
      EXPECT_EQ(report["php_malware"][0]["fn"], "zip://" + arch.string() + "#x/s.php");
    }
  }
}

TEST(ArchiveScan, ShellsBehindLyingHeadersAreReported) {
  for (const auto& c : zw::damaged_archives(kShell)) {
    SCOPED_TRACE(c.label);
    TempDir work;
    const auto arch = work.write("site/up.zip", c.archive);
    const auto json = work.path() / "r.json";
    auto r = run({"--path", (work.path() / "site").string(), "--scan-archive", "--json_report",
                  json.string()});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    const Json report = Json::parse(slurp(json), nullptr, false);
    ASSERT_TRUE(report.contains("php_malware")) << r.err;
    ASSERT_EQ(report["php_malware"].size(), 1u);
    EXPECT_EQ(report["php_malware"][0]["fn"], "zip://" + arch.string() + "#s.php");
    EXPECT_TRUE(contains(r.err, c.problem)) << r.err;
  }
}

TEST(ArchiveScan, DeclaredSizesDoNotHideAShell) {
  for (const auto& c : zw::size_claiming_archives(kShell)) {
    SCOPED_TRACE(c.label);
    TempDir work;
    const auto arch = work.write("site/up.zip", c.archive);
    const auto json = work.path() / "r.json";
    auto r = run({"--path", (work.path() / "site").string(), "--scan-archive", "--json_report",
                  json.string()});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    const Json report = Json::parse(slurp(json), nullptr, false);
    ASSERT_TRUE(report.contains("php_malware")) << r.err;
    ASSERT_EQ(report["php_malware"].size(), 1u);
    EXPECT_EQ(report["php_malware"][0]["fn"], "zip://" + arch.string() + "#s.php");
  }
}

TEST(ArchiveScan, ContentOutOfReachIsNamedAndAnErrorOfTheArchive) {
  for (const auto& c : zw::out_of_reach_archives(kShell)) {
    SCOPED_TRACE(c.label);
    TempDir work;
    const auto arch = work.write("site/up.zip", c.archive);
    for (const char* jobs : {"1", "4"}) {
      SCOPED_TRACE(jobs);
      auto r = run({"--path", (work.path() / "site").string(), "--scan-archive", "--jobs", jobs});
      EXPECT_EQ(r.exit_code, 0) << r.err;
      // One WARN names the archive and what was left out; the summary counts it an error.
      std::size_t warned = 0;
      for (const auto& line : lines_of(r.err)) {
        warned += contains(line, " WARN ") && contains(line, "not scanned whole");
      }
      EXPECT_EQ(warned, 1u) << r.err;
      EXPECT_TRUE(contains(r.err, fmt::format("\"{}\": ZIP archive not scanned whole: {}",
                                              arch.string(), c.left_out)))
          << r.err;
      EXPECT_TRUE(contains(r.out, "Errors: 1")) << r.out;
    }
  }
}

TEST(ArchiveScan, ArchivesAreHeldToTheArchiveLimitNotTheFileLimit) {
  // A 3 MB archive whose entries are each below the 1 MiB file limit, and a 3 MB plain file
  // with the same shell: the archive is opened, the plain file stays too large.
  TempDir work;
  std::vector<zw::Entry> entries;
  for (int i = 0; i < 3; ++i) {
    const std::string pad(1'000'000, static_cast<char>('a' + i));
    entries.push_back({"pad" + std::to_string(i) + ".txt", 0, pad, pad});
  }
  entries.push_back({"s.php", 0, kShell, kShell});
  const auto arch = work.write("site/big.zip", zw::build(entries));
  work.write("site/big.php", kShell + std::string(3'000'000, ' '));
  const auto json = work.path() / "r.json";
  struct Case {
    const char* label;
    std::vector<std::string> extra;
    int exit_code;
    const char* skipped;
    std::string warned;  // the archive's own skip, when it is one
  };
  const std::vector<Case> cases = {
      {"default archive limit", {}, 2, "Skipped 1 files larger than the size limit (1048576", ""},
      // The archive is named with its own limit, and is no file over the file limit.
      {"archive limit below the archive",
       {"--archive-max-size", "2M"},
       0,
       "Skipped 1 files larger than the size limit (1048576",
       fmt::format(" WARN quorvane::scanner: Skipping ZIP archive (too large): \"{}\" ({} bytes "
                   "> 2097152 max)",
                   arch.string(), std::filesystem::file_size(arch))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const char* jobs : {"1", "4"}) {
      SCOPED_TRACE(jobs);
      std::vector<std::string> args = {"--path",
                                       (work.path() / "site").string(),
                                       "--scan-archive",
                                       "--json_report",
                                       json.string(),
                                       "--jobs",
                                       jobs};
      args.insert(args.end(), c.extra.begin(), c.extra.end());
      auto r = run(args);
      EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
      EXPECT_TRUE(contains(r.err, c.skipped)) << r.err;
      EXPECT_EQ(contains(r.err, "Skipping ZIP archive"), !c.warned.empty()) << r.err;
      if (!c.warned.empty()) {
        EXPECT_TRUE(contains(r.err, c.warned)) << r.err;
      }
      const Json report = Json::parse(slurp(json), nullptr, false);
      ASSERT_TRUE(report.contains("php_malware")) << r.err;
      if (c.exit_code == 2) {
        ASSERT_EQ(report["php_malware"].size(), 1u);
        EXPECT_EQ(report["php_malware"][0]["fn"], "zip://" + arch.string() + "#s.php");
      } else {
        EXPECT_TRUE(report["php_malware"].empty());
      }
    }
  }
}

TEST(ArchiveScan, WithoutTheOptionTheArchiveIsOneFile) {
  TempDir work;
  work.write("site/up.zip", zw::build({{"x/s.php", 8, zw::raw_deflate(kShell), kShell}}));
  auto r = run({"--path", (work.path() / "site").string(), "--quiet"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace
}  // namespace e2e
