/*
 * Runs write_reports() against a temporary directory and checks what it leaves behind. The fixture
 * holds a result with one detection, a directory named blocker that cannot be written as a file,
 * and a log sink that collects lines. A test fills a ReportOptions and hands it to run(), which
 * points standard output at a file for the duration of the call; the returned value, the captured
 * text and the files on disk then show which outputs were made.
 */
#include "report/reports.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "utils/fd.hpp"
#include "utils/log.hpp"

namespace report {
namespace {

namespace fs = std::filesystem;
using scanner::detection::Detection;
using scanner::detection::DetectionKind;
using scanner::result::ScanResult;

Detection det(std::string name, DetectionKind kind, std::string path = "/w/a.php") {
  Detection d;
  d.path = std::move(path);
  d.signature_name = std::move(name);
  d.kind = kind;
  return d;
}

class WriteReports : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the chosen name over the X's, so the template must be a writable array.
    char tmpl[] = "/tmp/qv_reports_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "blocker");
    result_.scan_path = "/w";
    result_.add_detection(det("Sig", DetectionKind::PhpMalware));
    utils::log::set_sink([this](utils::log::Level, std::string_view, std::string_view line) {
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    // The sink captured `this`; dropping it here keeps a later log line from reaching a destroyed
    // fixture.
    utils::log::set_sink(nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Runs write_reports with standard output captured.
  std::expected<void, utils::Error> run(const ReportOptions& o, std::string& out) {
    // Text still buffered from before must leave now, or it would land in the capture file.
    std::fflush(stdout);
    utils::UniqueFd saved(::dup(1));
    const fs::path cap = dir_ / "stdout.txt";
    std::FILE* f = std::fopen(cap.c_str(), "w");
    ::dup2(::fileno(f), 1);
    auto r = write_reports(result_, o);
    // Flushed before descriptor 1 is restored, or buffered report text would miss the capture.
    std::fflush(stdout);
    ::dup2(saved.get(), 1);
    saved.reset();
    std::fclose(f);
    std::ifstream in(cap);
    std::stringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return r;
  }

  fs::path dir_;
  ScanResult result_;
  std::vector<std::string> lines_;
};

TEST_F(WriteReports, UnwritableJsonWithStdoutStillPrintsAndWritesCsv) {
  ReportOptions o;
  o.json_report = dir_ / "blocker";  // a directory: cannot be written as a file
  o.json_stdout = true;
  o.csv_report = dir_ / "out" / "r.csv";
  std::string out;
  ASSERT_TRUE(run(o, out).has_value());
  EXPECT_EQ(out.rfind("{\n  \"summary\": {", 0), 0u);
  EXPECT_EQ(out.back(), '\n');
  EXPECT_TRUE(fs::exists(dir_ / "out" / "r.csv"));
  // The failed JSON file leaves one log line and no error.
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(
      lines_[0].find("Failed to write JSON report to \"" + (dir_ / "blocker").string() + "\": "),
      std::string::npos);
}

TEST_F(WriteReports, UnwritableJsonWithoutStdoutSkipsCsv) {
  ReportOptions o;
  o.json_report = dir_ / "blocker";
  o.csv_report = dir_ / "r.csv";
  std::string out;
  EXPECT_FALSE(run(o, out).has_value());
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(fs::exists(dir_ / "r.csv"));
}

TEST_F(WriteReports, BothFilesAndCsvFailure) {
  ReportOptions o;
  o.json_report = dir_ / "a" / "b" / "r.json";
  o.csv_report = dir_ / "r.csv";
  std::string out;
  ASSERT_TRUE(run(o, out).has_value());
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(fs::is_regular_file(dir_ / "a" / "b" / "r.json"));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "r.csv"));

  // json_report is still set and writable, so this failure comes from the CSV.
  o.csv_report = dir_ / "blocker";
  EXPECT_FALSE(run(o, out).has_value());
  EXPECT_TRUE(run(ReportOptions{}, out).has_value());  // nothing asked, nothing written
}

}  // namespace
}  // namespace report
