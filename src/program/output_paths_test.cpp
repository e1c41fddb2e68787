/*
 * Runs the path check over a table of path combinations, against real files in a temporary folder,
 * and compares the whole message or expects none.
 */
#include "program/output_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "cli/cli.hpp"
#include "tests/support/temp_dir.hpp"

namespace program {
namespace {

namespace fs = std::filesystem;

TEST(OutputPaths, RefusedBeforeTheScan) {
  test_support::TempDir t;
  fs::create_directories(t / "folder");
  std::ofstream(t / "file.php") << "<?php echo 1;";
  std::ofstream(t / "notes.txt") << "not ours";
  std::ofstream(t / "empty");
  // Starts with a brace and holds the key "files_total", the two marks by which the check knows an
  // earlier progress record; notes.txt has neither.
  std::ofstream(t / "old-progress") << R"({"files_total":3,"files_done":1})";
  struct Case {
    std::optional<fs::path> json, csv, progress;
    std::string error;  // empty: accepted
  };
  // The first row passes although new/deeper is missing, because the climb ends at the temporary
  // folder. For file.php/r.csv the parent is a regular file, so the climb stops at once and the
  // path is refused.
  const Case kCases[] = {
      {t / "r.json", t / "new" / "deeper" / "r.csv", t / "p.json", ""},
      {std::nullopt, std::nullopt, t / "empty", ""},
      {std::nullopt, std::nullopt, t / "old-progress", ""},
      {fs::path(), std::nullopt, std::nullopt, "--json_report: the report path is empty"},
      {t / "folder", std::nullopt, std::nullopt,
       "--json_report: the report path \"" + (t / "folder").string() + "\" is a folder"},
      {std::nullopt, t / "file.php" / "r.csv", std::nullopt,
       "--csv_report: the folder of the report path \"" + (t / "file.php" / "r.csv").string() +
           "\" cannot be made"},
      {std::nullopt, t / "file.php", std::nullopt,
       "--csv_report: the report path \"" + (t / "file.php").string() + "\" is a scan target"},
      {std::nullopt, std::nullopt, t / "notes.txt",
       "--progress: \"" + (t / "notes.txt").string() + "\" exists and is not a progress file"},
  };
  for (const auto& c : kCases) {
    cli::Cli cli;
    // The target is the same in each case, which is why a report at file.php is refused.
    cli.file = t / "file.php";
    cli.json_report = c.json;
    cli.csv_report = c.csv;
    cli.progress_file = c.progress;
    const auto got = check_output_paths(cli);
    if (c.error.empty()) {
      // The streamed operand is evaluated only when the expectation fails, and then got holds a
      // message to dereference.
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      EXPECT_EQ(got, c.error);
    }
  }
}

}  // namespace
}  // namespace program
