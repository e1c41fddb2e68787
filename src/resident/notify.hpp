// Notify jobs: a list of files changed on disk, scanned with the hash check on; malware
// found writes a report and wakes the host agent. A job yields to any waiting upload job, and
// a long one is served in slices of max_files_per_notify entries. Daemon thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "resident/config.hpp"
#include "resident/error.hpp"
#include "resident/job.hpp"
#include "resident/scan_fn.hpp"
#include "resident/stats.hpp"

namespace resident::notify {

struct NotifyJobResult {
  // ReportPending: scanned to the end with findings, but the report could not be written (a
  // full or read-only disk); the findings stay with the job for the next pass.
  enum class Kind { Empty, NoFiles, Interrupted, Continued, Clean, MalwareFound, ReportPending };
  explicit NotifyJobResult(Kind k) : kind(k) {}
  Kind kind;
  std::uint64_t files_scanned = 0;  // Clean
  std::uint64_t count = 0;          // MalwareFound
  std::filesystem::path report_path;
  std::string error;  // ReportPending: why the report could not be written

  std::string text() const;
};

// The job id: the file's name before its last extension, else the wall clock in nanoseconds
// as 16 hex digits.
std::string job_id(const job::Job& job);

// Serves the next slice of `job` (its progress advances). Interrupted: nothing of the slice
// is kept; Continued: entries remain for a later pass; ReportPending: the next pass only tries
// the report again (logged as WARN the first time, at DEBUG after). Errors: the scan failed.
[[nodiscard]] utils::Result<NotifyJobResult> process_notify_job(
    job::Job& job, const config::ResidentConfig& config, const JobScanFn& scan,
    ResidentStats& stats, const std::function<bool()>& interrupt);

}  // namespace resident::notify
