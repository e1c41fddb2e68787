// The JSON report of a scan: a summary (counters, stage times, process statistics) and one
// array per detection kind. Built once from a ScanResult, serialised in pretty form.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "proc_stats/proc_stats.hpp"
#include "report/entry.hpp"
#include "scanner_result/result.hpp"
#include "utils/error.hpp"

namespace report::json_report {

// Entries kept in each of the two suspicious arrays; counters still count every detection.
inline constexpr size_t kMaxSuspiciousEntries = 200;

struct ReportCounters {
  uint64_t php_malware = 0;
  uint64_t js_malware = 0;
  uint64_t phishing = 0;
  uint64_t adware = 0;
  uint64_t suspicious = 0;
  uint64_t cloudhash = 0;
};

struct ReportSummary {
  std::string scan_path;
  std::string scanner_version;  // "quorvane-33.3.8"
  std::string db_version;
  double scan_time = 0;
  int64_t report_time = 0;  // Unix seconds
  uint64_t total_files = 0;
  uint64_t scanned_files = 0;
  double finder_time = 0;
  double deobfuscate_time = 0;
  double scan_time_hs = 0;
  double smart_time_hs = 0;
  double scan_time_preg = 0;
  double smart_time_preg = 0;
  double cas_time = 0;
  uint64_t mem_peak = 0;  // bytes
  ReportCounters counters;
  double cpu_user = 0;
  double cpu_system = 0;
  uint64_t rchar = 0;
  uint64_t wchar = 0;
  uint64_t syscr = 0;
  uint64_t syscw = 0;
  uint64_t read_bytes = 0;
  uint64_t write_bytes = 0;
  uint64_t cancelled_write_bytes = 0;
};

// Written with the keys fn, sigid, sn (`name`), et, sz, ct, mt, sha256, hash (`sha1`).
using MalwareEntry = DetectionEntry;

struct JsonReport {
  ReportSummary summary;
  std::vector<MalwareEntry> php_malware;
  std::vector<MalwareEntry> js_malware;
  std::vector<MalwareEntry> cloudhash;
  std::vector<MalwareEntry> phishing;
  std::vector<MalwareEntry> suspicious;           // at most kMaxSuspiciousEntries
  std::vector<MalwareEntry> extended_suspicious;  // "extended-suspicious", same cap
  std::vector<MalwareEntry> adware;

  // Takes the current time and the process statistics.
  static JsonReport from_scan_result(const scanner::result::ScanResult& result);
  // The same with a given time and statistics (tests).
  static JsonReport from_scan_result(const scanner::result::ScanResult& result, int64_t now,
                                     const proc_stats::ProcStats& stats);

  // Pretty form: two-space indentation, no trailing line feed. Cannot fail.
  std::string to_pretty_string() const;

  // Creates missing parent directories, then writes the serialised document (plain write).
  // The error is a display text.
  [[nodiscard]] utils::Result<void> write(const std::filesystem::path& path) const;
};

// Writes `bytes` to `path` (created or truncated, mode 0666 before umask), creating missing
// parent directories first. Shared by the two report writers.
[[nodiscard]] utils::Result<void> write_report_file(const std::filesystem::path& path,
                                                    std::string_view bytes);

// Current system time in Unix seconds, 0 before the epoch.
int64_t unix_now() noexcept;

}  // namespace report::json_report
