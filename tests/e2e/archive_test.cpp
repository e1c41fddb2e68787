// Normal scans with --scan-archive: ZIP entries are scanned and reported under their
// "zip://" paths; without the option the archive is one plain file.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/e2e/run_binary.hpp"
#include "tests/support/zip_writer.hpp"

namespace e2e {
namespace {

namespace zw = test_support::zip;
using Json = nlohmann::json;

std::vector<std::string> malware_paths(const Json& report) {
  std::vector<std::string> out;
  for (const auto& d : report["php_malware"]) out.push_back(d["fn"]);
  return out;
}

// What a scan with --scan-archive reports of archive `arch` (its bytes `bytes`) whose member
// `member` is the shell: the member, and the archive itself first when its own bytes hold
// the shell as it is (a stored member).
std::vector<std::string> shell_paths(const std::filesystem::path& arch, const std::string& bytes,
                                     const std::string& member) {
  std::vector<std::string> out;
  if (bytes.find(kShell) != std::string::npos) out.push_back(arch.string());
  out.push_back("zip://" + arch.string() + "#" + member);
  return out;
}

// Scans the one archive at `work`/site/up.zip with --scan-archive at one job and at four: it is
// clean, counted as an error of the run, and named in exactly one WARN that gives `why`.
void expect_not_scanned_whole(const TempDir& work, const std::filesystem::path& arch,
                              const std::string& why) {
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(jobs);
    auto r = run({"--path", (work.path() / "site").string(), "--scan-archive", "--jobs", jobs});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::size_t warned = 0;
    for (const auto& line : lines_of(r.err)) {
      warned += contains(line, " WARN ") && contains(line, "not scanned whole");
    }
    EXPECT_EQ(warned, 1u) << r.err;
    EXPECT_TRUE(contains(
        r.err, fmt::format("\"{}\": ZIP archive not scanned whole: {}", arch.string(), why)))
        << r.err;
    EXPECT_TRUE(contains(r.out, "Errors: 1")) << r.out;
  }
}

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
    const std::string bytes =
        zw::build({{"readme.txt", 0, "hello", "hello"}, {"x/s.php", c.method, c.data, plain}});
    const auto arch = work.write("site/up.zip", bytes);
    const auto json = work.path() / "r.json";
    // On one thread, and on several, whose walk starts while the engine is built.
    for (const char* jobs : {"1", "4"}) {
      SCOPED_TRACE(jobs);
      auto r = run({"--path", (work.path() / "site").string(), "--scan-archive", "--json_report",
                    json.string(), "--quiet", "--jobs", jobs});
      EXPECT_EQ(r.exit_code, 2) << r.err;
      const Json report = Json::parse(slurp(json), nullptr, false);
      ASSERT_TRUE(report.contains("php_malware")) << r.err;
      EXPECT_EQ(malware_paths(report), shell_paths(arch, bytes, "x/s.php"));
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
    EXPECT_EQ(malware_paths(report), shell_paths(arch, c.archive, "s.php"));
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
    EXPECT_EQ(malware_paths(report), shell_paths(arch, c.archive, "s.php"));
  }
}

TEST(ArchiveScan, ContentOutOfReachIsNamedAndAnErrorOfTheArchive) {
  for (const auto& c : zw::out_of_reach_archives(kShell)) {
    SCOPED_TRACE(c.label);
    TempDir work;
    const auto arch = work.write("site/up.zip", c.archive);
    expect_not_scanned_whole(work, arch, c.left_out);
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

// A page that is a ZIP archive as well (PHP runs its bytes as they are, past the binary
// head) is malware for what its own bytes hold, with the option as without it.
TEST(ArchiveScan, APageThatIsAlsoAnArchiveIsMalwareWithOrWithoutTheOption) {
  for (const auto& c : zw::page_archives(kShell)) {
    SCOPED_TRACE(c.label);
    TempDir work;
    const auto page = work.write("site/index.php", c.archive);
    const auto json = work.path() / "r.json";
    const std::vector<std::vector<std::string>> options = {
        {}, {"--scan-archive", "--jobs", "1"}, {"--scan-archive", "--jobs", "4"}};
    for (const auto& extra : options) {
      SCOPED_TRACE(fmt::format("{}", fmt::join(extra, " ")));
      std::vector<std::string> args = {"--path", (work.path() / "site").string(), "--json_report",
                                       json.string(), "--quiet"};
      args.insert(args.end(), extra.begin(), extra.end());
      auto r = run(args);
      EXPECT_EQ(r.exit_code, 2) << r.err;
      const Json report = Json::parse(slurp(json), nullptr, false);
      ASSERT_TRUE(report.contains("php_malware")) << r.err;
      EXPECT_EQ(malware_paths(report), std::vector<std::string>{page.string()});
    }
  }
}

// Whichever limit is the larger, an archive that the archive limit leaves closed is named in
// one WARN with that limit; its bytes are still scanned as any file's within the file limit.
TEST(ArchiveScan, AnArchiveLeftClosedByItsSizeIsNamed) {
  std::string pad(2'000'000, ' ');
  for (std::size_t i = 0; i < pad.size(); ++i) pad[i] = static_cast<char>('a' + i * 7919 % 26);
  struct Case {
    const char* label;
    std::vector<std::string> limits;
    std::uint16_t method;  // of the shell entry
    int exit_code;
    bool found;  // at the archive's own path
  };
  const std::vector<Case> cases = {
      {"within the file limit, deflated", {"--size", "4M"}, 8, 0, false},
      {"within the file limit, stored", {"--size", "4M"}, 0, 2, true},
      {"past the file limit too", {}, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir work;
    const std::string shell_data = c.method == 8 ? zw::raw_deflate(kShell) : std::string(kShell);
    const auto arch =
        work.write("site/big.zip",
                   zw::build({{"pad.txt", 0, pad, pad}, {"s.php", c.method, shell_data, kShell}}));
    const auto json = work.path() / "r.json";
    std::vector<std::string> args = {"--path",
                                     (work.path() / "site").string(),
                                     "--scan-archive",
                                     "--archive-max-size",
                                     "1M",
                                     "--json_report",
                                     json.string()};
    args.insert(args.end(), c.limits.begin(), c.limits.end());
    auto r = run(args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    std::size_t warned = 0;
    for (const auto& line : lines_of(r.err)) {
      warned += contains(line, " WARN ") && contains(line, "Skipping ZIP archive (too large)");
    }
    EXPECT_EQ(warned, 1u) << r.err;
    EXPECT_TRUE(contains(r.err, fmt::format("Skipping ZIP archive (too large): \"{}\" ({} bytes > "
                                            "1048576 max)",
                                            arch.string(), std::filesystem::file_size(arch))))
        << r.err;
    const Json report = Json::parse(slurp(json), nullptr, false);
    ASSERT_TRUE(report.contains("php_malware")) << r.err;
    EXPECT_EQ(malware_paths(report),
              c.found ? std::vector<std::string>{arch.string()} : std::vector<std::string>{});
  }
}

// An entry that cannot be read or decoded is an error of its archive, named with its reason
// in the archive's one WARN, as entries the limits leave out are.
TEST(ArchiveScan, AnEntryThatCannotBeReadIsAnErrorOfItsArchive) {
  for (const auto& c : zw::unreadable_archives(kShell)) {
    SCOPED_TRACE(c.label);
    TempDir work;
    const auto arch = work.write("site/up.zip", c.archive);
    expect_not_scanned_whole(work, arch,
                             fmt::format("1 entry could not be read: \"s.php\" ({})", c.why));
  }
}

// A directory of one small record for every 46 bytes of an archive within the archive limit
// costs the reader several times the archive's size: it is held to the memory budget as the
// archive's bytes are, so the process never ends on it, and its unreadable entries neither
// flood the log nor grow the result.
TEST(ArchiveScan, ADirectoryOfManyRecordsIsHeldToTheMemoryBudget) {
  TempDir work;
  const std::uint64_t records = ((std::uint64_t{20} << 20) - 53) / 46;
  const auto arch = work.write("site/many.zip", zw::shared_header_archive(records, 99));
  ASSERT_LE(std::filesystem::file_size(arch), std::uint64_t{20} << 20);
  struct Case {
    const char* memory;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"64M", fmt::format("Archive scan error: Archive too large for the memory budget \"{}\"",
                          arch.string())},
      {"512M", fmt::format("ZIP archive not scanned whole: {} entries could not be read: "
                           "\"entry[0]\" (unsupported compression method 99)",
                           records)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.memory);
    auto r = run({"--path", (work.path() / "site").string(), "--scan-archive", "--memory", c.memory,
                  "--jobs", "2"});
    EXPECT_EQ(r.exit_code, 0) << r.err.substr(r.err.size() -
                                              std::min<std::size_t>(r.err.size(), 2000));
    EXPECT_TRUE(contains(r.out, "Errors: 1")) << r.out;
    EXPECT_TRUE(contains(r.err, c.error)) << r.err.substr(0, 5000);
    EXPECT_LT(lines_of(r.err).size(), 300u);
  }
}

// Entries of a shape that makes a signature fail late from every start position: each one
// uses up what its search may spend. The entries of one archive share one base and the time
// of their bytes, so the archive costs what it decodes to and not a base per entry (forty such
// entries of 10 KB held the thread for over twenty seconds), while each entry keeps the share
// of its own bytes: the shell in the last entry is still found on an idle machine, and the
// entries that were not searched to the end are named as errors of the archive.
TEST(ArchiveScan, EntriesShareSearchTimeInProportionToTheirBytes) {
  TempDir work;
  std::string groups;
  for (int i = 0; i < 20; ++i) groups += "(a)?";
  const std::string hostile = groups + "(?:b|c)*;d;[qz]";
  const std::string shell = R"(eval\(\$_POST\[)";
  ASSERT_TRUE(
      build_php_signature_db(work, {{"QV-PHP-7301-late", hostile}, {"QV-PHP-7302-shell", shell}}));
  const auto db = work.path() / "sigs.db";
  std::string line;
  while (line.size() < 5'000) line += "bc";
  line += ";d;\n";
  const std::string entry = "<?php\n" + line + line;
  std::vector<zw::Entry> entries;
  for (int i = 0; i < 40; ++i) {
    entries.emplace_back(fmt::format("e{}.php", i), 8, zw::raw_deflate(entry), entry);
  }
  entries.emplace_back("s.php", 8, zw::raw_deflate(kShell), kShell);
  const auto arch = work.write("site/up.zip", zw::build(entries));
  const auto json = work.path() / "r.json";
  const auto started = std::chrono::steady_clock::now();
  auto r = run({"--avdb", db.string(), "--path", (work.path() / "site").string(), "--scan-archive",
                "--json_report", json.string(), "--jobs", "1"});
  const auto took = std::chrono::steady_clock::now() - started;
  const Json report = Json::parse(slurp(json), nullptr, false);
  EXPECT_TRUE(contains(r.err, "Signature matching incomplete: QV-PHP-7301-late")) << r.err;
  // An instrumented build, or a machine whose cores are all busy, searches slower, so the
  // archive's share can run out before the last entry: that entry is then named as not
  // searched, never passed as clean.
  if (malware_paths(report).empty()) {
    EXPECT_TRUE(contains(r.err, "Failed to scan ZIP entry \"zip://" + arch.string() +
                                    "#s.php\": signature matching incomplete"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "ZIP archive not scanned whole: 41 entries could not be scanned"))
        << r.err;
    return;
  }
  EXPECT_EQ(r.exit_code, 2) << r.err;
  ASSERT_TRUE(report.contains("php_malware")) << r.err;
  EXPECT_EQ(malware_paths(report), std::vector<std::string>{"zip://" + arch.string() + "#s.php"});
  EXPECT_TRUE(contains(r.err, fmt::format("ZIP archive \"{}\" not scanned whole: 40 entries "
                                          "could not be scanned",
                                          arch.string())))
      << r.err;
  // Against a hang only: the archive's share is a few seconds.
  EXPECT_LT(took, std::chrono::seconds(12));
}

TEST(ArchiveScan, WithoutTheOptionTheArchiveIsOneFile) {
  TempDir work;
  work.write("site/up.zip", zw::build({{"x/s.php", 8, zw::raw_deflate(kShell), kShell}}));
  auto r = run({"--path", (work.path() / "site").string(), "--quiet"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace
}  // namespace e2e
