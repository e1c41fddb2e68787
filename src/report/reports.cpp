#include "report/reports.hpp"

#include <cstdio>
#include <string>

#include "report/csv_report.hpp"
#include "report/json_report.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace report {
namespace {

// The writer kept the log target of its former home so that log filters keep matching.
constexpr const char* kLog = "quorvane::scanner::result";

}  // namespace

std::expected<void, utils::Error> write_reports(const scanner::result::ScanResult& result,
                                                const ReportOptions& options) {
  if (options.json_report || options.json_stdout) {
    const auto doc = json_report::JsonReport::from_scan_result(result);
    if (options.json_report) {
      auto written = doc.write(*options.json_report);
      if (!written) {
        if (!options.json_stdout) return std::unexpected(std::move(written.error()));
        QV_WARN(kLog, "Failed to write JSON report to {}: {}",
                utils::debug_quoted(options.json_report->native(), {.escape_c1 = true}),
                written.error());
      }
    }
    if (options.json_stdout) {
      std::string text = doc.to_pretty_string();
      text += '\n';
      // The JSON on standard output is the caller's only copy: a lost write is a failure.
      if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
          std::fflush(stdout) != 0) {
        return std::unexpected(utils::Error("cannot write the JSON report to standard output"));
      }
    }
  }
  if (options.csv_report) {
    auto written =
        csv_report::CsvReport::write(result, *options.csv_report, options.encode_b64_filenames);
    if (!written) return std::unexpected(std::move(written.error()));
  }
  return {};
}

}  // namespace report
