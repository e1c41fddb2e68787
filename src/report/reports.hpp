// Writes the reports of one scan result as the report options ask: the JSON report (a file
// and/or standard output) and the CSV report.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "scanner_result/result.hpp"
#include "utils/error.hpp"

namespace report {

// What the reports go to; the program fills it from the command line.
struct ReportOptions {
  std::optional<std::filesystem::path> json_report;  // --json_report
  bool json_stdout = false;                          // --json-stdout
  std::optional<std::filesystem::path> csv_report;   // --csv_report
  bool encode_b64_filenames = false;                 // --encode-b64-filenames
};

// Why write_reports() failed; `message` is the outermost text start-up logs.
// A JSON file that cannot be written is only a warning when the JSON also goes to standard
// output (that copy still reaches the caller); otherwise it fails before the CSV is written.
[[nodiscard]] std::expected<void, utils::Error> write_reports(
    const scanner::result::ScanResult& result, const ReportOptions& options);

}  // namespace report
