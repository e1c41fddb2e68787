// The outcome of one scan (a normal run, a file-list scan or one ZIP archive): findings filed
// by kind, files that failed, counters, stage durations and the interrupted flag.
// A plain value owned by one thread at a time; no locking.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "scanner_result/detection.hpp"
#include "utils/error.hpp"

namespace scanner::result {

using detection::Detection;
using detection::DetectionKind;

// Stage durations. Producers take them from std::chrono::steady_clock differences.
using Duration = std::chrono::nanoseconds;

// Whole seconds plus nanoseconds / 1e9, as the reports and the summary show them.
inline double duration_seconds(Duration d) noexcept {
  const auto ns = d.count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

// One file whose scan failed.
struct ScanError {
  std::string path;   // as given to the scan, or a "zip://" report path
  std::string error;  // the error's display text

  bool operator==(const ScanError&) const = default;
};

// Why merge() refused. Only results of different scanners can trigger it.
struct ScanResult {
  std::string scan_path;   // the scan target as given; empty for file-list/archive results
  std::string db_version;  // signature database version; empty in an error result

  std::vector<Detection> php_malware;          // kind 0
  std::vector<Detection> js_malware;           // kind 1
  std::vector<Detection> phishing;             // kind 2
  std::vector<Detection> adware;               // kind 3
  std::vector<Detection> suspicious;           // kind 4
  std::vector<Detection> extended_suspicious;  // kind 5
  std::vector<Detection> cloudhash;            // kind 6
  std::vector<ScanError> errors;               // in the order the files failed

  uint64_t total_files = 0;
  uint64_t scanned_files = 0;
  uint64_t skipped_size = 0;
  uint64_t skipped_smart = 0;
  uint64_t skipped_early_hs = 0;
  uint64_t skipped_vm = 0;  // files matched without the interpreter run they were due

  Duration scan_time{};
  Duration finder_time{};
  Duration deobfuscate_time{};
  Duration scan_time_hs{};
  Duration smart_time_hs{};
  Duration scan_time_preg{};
  Duration smart_time_preg{};
  Duration cas_time{};

  bool interrupted = false;

  // A result holding only the two texts (start-up uses it when the scan thread fails).
  static ScanResult error_result(std::string_view scan_path, std::string_view db_version);

  // The list a detection of `kind` belongs in; unknown values give php_malware.
  std::vector<Detection>& list_for(DetectionKind kind) noexcept;
  const std::vector<Detection>& list_for(DetectionKind kind) const noexcept;

  void add_detection(Detection d);

  // Appends everything of `other` (lists in order, errors after the receiver's), adds the
  // counters and durations, ORs `interrupted`. The receiver keeps scan_path and db_version.
  // Refused (receiver unchanged) when the db versions differ or a duration would overflow.
  [[nodiscard]] std::expected<void, utils::Error> merge(ScanResult other);

  // Without admin-tool detection, moves admin-tool findings of the PHP, JS, suspicious and
  // cloud-hash lists to extended_suspicious (renamed "-ESUS-", kind 5).
  void sanitize_admin_tools_detections(bool detect_admin_tools);

  // The text summary, as printed on standard output by print_summary().
  std::string summary_text() const;
  void print_summary() const;

  // 2 with PHP/JS malware or cloud-hash findings, else 1 with suspicious ones, else 0.
  int exit_code() const noexcept;

  bool operator==(const ScanResult&) const = default;
};

}  // namespace scanner::result
