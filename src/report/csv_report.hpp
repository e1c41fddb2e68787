// The CSV report: one record of 11 fields per detection, no header, in the column layout the
// host product reads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "scanner_result/result.hpp"
#include "utils/error.hpp"

namespace report::csv_report {

struct CsvReport {
  // Writes every detection, list by list in kind order; with `base64_filenames` the path
  // column is Base64 of the UTF-8 path text. The error is a display text.
  [[nodiscard]] static utils::Result<void> write(const scanner::result::ScanResult& result,
                                                 const std::filesystem::path& path,
                                                 bool base64_filenames);

  // The whole file text for a given report time (tests; write() uses the current time).
  static std::string render(const scanner::result::ScanResult& result, int64_t report_time,
                            bool base64_filenames);
};

}  // namespace report::csv_report
