// Upload jobs: a quick verdict on a few just-uploaded files, answered to the submitting
// process with SIGUSR1 (malware) or SIGUSR2 (anything else). Daemon thread only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "resident/error.hpp"
#include "resident/job.hpp"
#include "resident/scan_fn.hpp"
#include "resident/stats.hpp"

namespace resident::upload {

enum class UploadVerdict : std::uint8_t { Clean = 0, Suspicious = 1, Malware = 2, Error = 3 };
const char* to_string(UploadVerdict v) noexcept;

// `before_signal` runs once the verdict is known and before the submitter is signalled: a job
// file still under its own name must leave it there, since a submitter may hand in its next job
// under the same name as soon as it holds the signal. Errors: a job file name without a usable
// PID.
[[nodiscard]] utils::Result<UploadVerdict> process_upload_job(
    const job::Job& job, const JobScanFn& scan, ResidentStats& stats, std::uint64_t max_file_size,
    bool detect_admin_tools, const std::function<void()>& before_signal = {});

// Signals `pid` unless it no longer runs or does not belong to `job_owner` (root's job files
// may name any process); those cases only warn. Errors: a PID refused by unsignalable_pid (with
// a warning) and any other failure of the signal.
[[nodiscard]] utils::Result<void> signal_upload_result(int pid, UploadVerdict verdict,
                                                       uid_t job_owner);

// Why `pid` must never get a verdict signal: PID 1, the daemon itself or one of its threads.
std::optional<std::string> unsignalable_pid(int pid);

// The real uid of a running process, from /proc/<pid>/status.
std::optional<uid_t> process_uid(int pid);

}  // namespace resident::upload
