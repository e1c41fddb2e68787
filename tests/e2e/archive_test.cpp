// Normal scans with --scan-archive: ZIP entries are scanned and reported under their
// "zip://" paths; without the option the archive is one plain file.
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

TEST(ArchiveScan, WithoutTheOptionTheArchiveIsOneFile) {
  TempDir work;
  work.write("site/up.zip", zw::build({{"x/s.php", 8, zw::raw_deflate(kShell), kShell}}));
  auto r = run({"--path", (work.path() / "site").string(), "--quiet"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace
}  // namespace e2e
