// The command line, logging, memory budget and exit statuses of the quorvane binary.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "tests/e2e/run_binary.hpp"

namespace e2e {
namespace {

// The short and long help are separate texts, so each is checked for a phrase of its own besides
// the two being unequal. All of this output belongs on stdout, and the short help must leave
// stderr empty.
TEST(CliE2E, VersionAndHelp) {
  for (const char* flag : {"--version", "-V"}) {
    const RunResult r = run({flag});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "quorvane 33.3.8\n");
  }
  const RunResult s = run({"-h"});
  const RunResult l = run({"--help"});
  EXPECT_EQ(s.exit_code, 0);
  EXPECT_EQ(l.exit_code, 0);
  EXPECT_NE(s.out, l.out);
  EXPECT_TRUE(contains(s.out, "--resident-stay-alive"));
  EXPECT_TRUE(contains(l.out, "cold start"));
  EXPECT_TRUE(s.err.empty()) << s.err;
}

// Status 2 is also what a scan that finds malware returns, so the status alone cannot show a usage
// error; the message, the usage text and the empty stdout do.
TEST(CliE2E, UsageErrorsExitTwoWithMessageAndUsage) {
  // The cases cover two targets at once, values just outside a range (256 and -1 for --mode), an
  // unknown option and repeated options. The last pair is refused as a pair: --quite alone is
  // accepted in the next test.
  const std::vector<std::vector<std::string>> kCases = {
      {"--path", "/tmp", "--listing", "/tmp/l"},
      {"--file", "/tmp/f", "--path", "/tmp"},
      {"--mode", "256"},
      {"--mode", "-1"},
      {"--jobs", "-1"},
      {"--unknown-option"},
      {"--path", "/a", "--path", "/b"},
      {"--quiet", "--quite"},
  };
  for (const auto& args : kCases) {
    const RunResult r = run(args);
    EXPECT_EQ(r.exit_code, 2) << testing::PrintToString(args);
    EXPECT_TRUE(contains(r.err, "error: ")) << r.err;
    EXPECT_TRUE(contains(r.err, "Usage: quorvane [OPTIONS]")) << r.err;
    EXPECT_TRUE(r.out.empty());
    // Nothing ran: no log line before the usage error.
    EXPECT_FALSE(contains(r.err, "INFO")) << r.err;
  }
}

TEST(CliE2E, AcceptedValuesReachTheConfiguration) {
  // Parsing succeeds; without a target the configuration then refuses the run.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--mode", "7"},
                                               {"--jobs", "+4"},
                                               {"--max-size-scan-bytes", "5K"},
                                               {"--quite"},
                                               {"--follow-symlink"},
                                               {"--encode-b64-fn"}}) {
    const RunResult r = run(args);
    EXPECT_EQ(r.exit_code, 3) << testing::PrintToString(args) << r.err;
    // Status 3 alone would not prove that a value was taken, because a malformed --size ends with
    // 3 as well. The complaint has to be about the missing target and nothing else.
    EXPECT_TRUE(contains(r.err,
                         "Configuration error: No scan target specified. Use --path, "
                         "--file, or --listing"))
        << r.err;
  }
}

TEST(CliE2E, LogLinesHaveTheFixedShapeWithoutColour) {
  const RunResult r = run({});
  EXPECT_EQ(r.exit_code, 3);
  // Levels are padded to five characters, so an INFO line has two spaces after the Z and an ERROR
  // line has one.
  const std::regex shape(
      R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z (ERROR| WARN| INFO|DEBUG|TRACE) quorvane(::[a-z_:]+)?: .*$)");
  const auto lines = lines_of(r.err);
  // Without this check an empty stderr would pass the loop below, which would then have nothing to
  // match.
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, shape)) << line;
  EXPECT_TRUE(contains(r.err, " INFO quorvane: Memory limit: 1024MB (source: CLI --memory)"));
  EXPECT_TRUE(contains(r.err, "ERROR quorvane: Configuration error: No scan target specified"));
  EXPECT_FALSE(contains(r.err, "\x1b["));
}

TEST(CliE2E, ColourUnlessNoColorHasAValue) {
  struct Case {
    // nullopt stands for an unset variable, which is a different case from one set to the empty
    // string.
    std::optional<std::string> no_color;
    bool colour;
  };
  // Only a readable, non-empty value turns colour off. The byte 0xFF is not valid UTF-8 and counts
  // as no value, so colour stays.
  const Case kCases[] = {{std::nullopt, true}, {"", true}, {"1", false}, {"\xFF", true}};
  for (const auto& c : kCases) {
    const RunResult r = run({}, {{"NO_COLOR", c.no_color}});
    EXPECT_EQ(contains(r.err, "\x1b["), c.colour) << c.no_color.value_or("(unset)");
  }
}

TEST(CliE2E, FilterVariableKeepsTargetDirectivesOnly) {
  // A global level is replaced by INFO; a target directive changes its module.
  const RunResult global = run({}, {{"QUORVANE_LOG", "error"}});
  // The memory line is logged at INFO, so seeing it shows that the bare "error" level did not take
  // effect.
  EXPECT_TRUE(contains(global.err, "Memory limit: 1024MB"));
  const RunResult target = run({}, {{"QUORVANE_LOG", "quorvane=error"}});
  EXPECT_FALSE(contains(target.err, "Memory limit"));
  // The ERROR line must still come through; otherwise a log that was silenced altogether would
  // pass the check above.
  EXPECT_TRUE(contains(target.err, "Configuration error"));
}

TEST(CliE2E, ConfigurationErrorsExitThree) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;  // in this order
  };
  const std::string root = dir.path().string();
  // With "abc" the default limit of 1024MB is logged first and the refusal follows, so that case
  // lists both texts in this order.
  const Case kCases[] = {
      {{"--path", root, "--size", "10X"}, {"Configuration error: Invalid max size format"}},
      {{"--path", root, "--memory", "abc"},
       {"Memory limit: 1024MB (source: CLI --memory)",
        "Configuration error: Invalid memory limit format"}},
  };
  for (const auto& c : kCases) {
    const RunResult r = run(c.args);
    EXPECT_EQ(r.exit_code, 3) << r.err;
    // Each search starts where the previous match ended, which is what enforces the order. A
    // 43-character text found at 40 makes the next search start at 83.
    std::size_t pos = 0;
    for (const auto& w : c.want) {
      const auto at = r.err.find(w, pos);
      // This has to stop the test: adding a length to npos would wrap round to a meaningless start
      // position.
      ASSERT_NE(at, std::string::npos) << w << "\n" << r.err;
      pos = at + w.size();
    }
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

TEST(CliE2E, CleanScanPrintsSummaryAndExitsZero) {
  TempDir dir;
  dir.write("site/index.html", "<html><body>hello</body></html>\n");
  const RunResult r = run({"--path", (dir.path() / "site").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The summary must be the very first thing on stdout, while the banner and log lines checked
  // below go to stderr.
  EXPECT_TRUE(r.out.starts_with("\n=== Scan Summary ===\n")) << r.out;
  EXPECT_TRUE(contains(r.err, "Quorvane v33.3.8 - Scanning " + (dir.path() / "site").string()));
  EXPECT_TRUE(contains(r.err, "PCRE2 "));
}

TEST(CliE2E, MemoryLimitBelowTheStartUpMinimumIsAConfigurationError) {
  TempDir dir;
  const RunResult r = run({"--path", dir.path().string(), "--memory", "0"});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_TRUE(contains(
      r.err, "ERROR quorvane: Configuration error: --memory 0 is below the minimum of 64MB"))
      << r.err;
  // Unlike the malformed "abc", a well-formed number that is too low is refused without a limit
  // line for it.
  EXPECT_FALSE(contains(r.err, "Memory limit: 0MB"));
}

TEST(CliE2E, FileBeyondTheBudgetIsThatFilesErrorNotTheEndOfTheRun) {
  TempDir dir;
  // Reading a 30 MB file, with its copies, needs more than what a 64 MiB budget has left.
  dir.write("site/big.php", "<?php " + std::string(30'000'000, 'a') + "\n");
  // The --size option lifts the default file limit of 1048576 bytes, which would otherwise skip
  // the file before the budget came into play. Two copies of its 30,000,000 bytes already leave
  // only about 7 MB of the 67,108,864.
  const RunResult r =
      run({"--path", (dir.path() / "site").string(), "--memory", "64M", "--size", "100M"});
  EXPECT_EQ(r.signal, 0) << r.err;
  // An error in one file does not change the exit status; it shows only in the log and in the
  // summary's error count.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(contains(r.err, " INFO quorvane: Memory limit: 64MB (source: CLI --memory)"));
  EXPECT_TRUE(contains(r.err, "File too large for the memory budget")) << r.err;
  EXPECT_FALSE(contains(r.err, "FATAL: Quorvane memory limit exceeded!"));
  EXPECT_TRUE(contains(r.out, "Errors: 1")) << r.out;
}

TEST(CliE2E, JsonStdoutSuppressesTheSummaryAndReportsAreWritten) {
  TempDir dir;
  dir.write("site/a.php", "<?php echo 1;\n");
  const auto json = dir.path() / "r.json";
  const auto csv = dir.path() / "r.csv";
  const RunResult r = run({"--path", (dir.path() / "site").string(), "--json-stdout", "-o",
                           json.string(), "--csv_report", csv.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(contains(r.out, "=== Scan Summary ==="));
  // Nothing may precede the opening brace, or a program reading stdout as JSON would fail.
  EXPECT_TRUE(r.out.starts_with("{")) << r.out;
  EXPECT_TRUE(std::filesystem::exists(json));
  EXPECT_TRUE(std::filesystem::exists(csv));
}

TEST(CliE2E, UnwritableReportIsRefusedBeforeTheScan) {
  TempDir dir;
  // A regular file where the report's directory would have to be.
  const auto blocker = dir.write("blocker", "x");
  // A path that runs through a regular file cannot be created even by root, so the test does not
  // depend on the user's permissions.
  const RunResult r = run({"--path", dir.path().string(), "-o", (blocker / "r.json").string()});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  // The message uses the long option name although the run was given -o.
  EXPECT_TRUE(contains(r.err, "Configuration error: --json_report: ")) << r.err;
  EXPECT_FALSE(contains(r.out, "=== Scan Summary ==="));
}

}  // namespace
}  // namespace e2e
