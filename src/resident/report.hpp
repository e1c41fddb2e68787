// The resident report: the JSON file a notify job that found malware leaves in the spool's
// "out" directory for the host agent. Plain values; built and written on the daemon thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "report/entry.hpp"
#include "resident/error.hpp"
#include "scanner_result/result.hpp"

namespace resident::report {

struct ReportError {
  std::string file;
  std::string error;
};

// Written with the keys fn, sig (`name`), sigid, sn (always empty), pos, sz, ct, mt, et,
// sha256.
struct ReportEntry : ::report::DetectionEntry {
  // `et` is read from the clock for each entry.
  static ReportEntry from_detection(const scanner::result::Detection& d, bool encode_b64);
};

struct ReportSummary {
  std::string scan_id;
  double scan_time = 0;
  double report_time = 0;
  std::uint64_t total_files = 0;
  std::string db_version;
  std::vector<ReportError> errors;
};

struct ResidentReport {
  ReportSummary summary;
  std::vector<ReportEntry> php_malware, js_malware, sus, extended_suspicious, cloudhash;

  static ResidentReport from_scan_result(const scanner::result::ScanResult& r,
                                         const std::string& job_id, bool encode_b64);
  // Two-space indented JSON, members in the file's fixed order, no final line feed.
  std::string to_json() const;
  // Creates missing parents (0750, as the out directory) and replaces `path` in one step; the
  // report is left readable by the group (0640).
  [[nodiscard]] utils::Result<void> write_atomic(const std::filesystem::path& path) const;
};

}  // namespace resident::report
