// Job files of the spool, their discovery and the in-memory queue. Everything here runs on the
// daemon thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "resident/error.hpp"
#include "scanner_result/result.hpp"

namespace resident::job {

enum class JobType : std::uint8_t { Upload = 0, Notify = 1 };
const char* to_string(JobType t) noexcept;

// What a notify job carries between its passes (a long job is served in slices of
// max_files_per_notify entries, and a slice an upload job interrupted runs again).
struct NotifyProgress {
  std::size_t next = 0;                               // first entry of the next slice
  bool any_kept = false;                              // some slice held an existing regular file
  std::optional<scanner::result::ScanResult> merged;  // results of the finished slices
  // Every slice was scanned and counted; only the report is still to be written. Failed
  // attempts at writing it, for the back-off.
  bool report_pending = false;
  unsigned report_failures = 0;
  // Estimated heap bytes of `merged`, what the job holds while it waits in the queue.
  std::uint64_t held_bytes = 0;

  // Whether an earlier pass did some of the job's work (it holds what that pass found).
  bool begun() const { return next > 0 || report_pending; }
};

struct Job {
  std::filesystem::path path;
  std::vector<std::filesystem::path> files;
  JobType type = JobType::Upload;
  uid_t owner = 0;          // of the job file
  std::uint64_t bytes = 0;  // size of the job file as read
  // Where the job file lives once it was taken out of its name for reading (a name no poll
  // matches); empty while it is still at `path`.
  std::filesystem::path held;
  // Runs of the daemon that ended while serving the job, and this one while `started` is set
  // (counted in the held file's name).
  unsigned starts = 0;
  bool started = false;
  // Not served before this time (a notify job whose report could not be written waits).
  std::chrono::steady_clock::time_point not_before{};
  std::shared_ptr<NotifyProgress> progress = std::make_shared<NotifyProgress>();

  // Reads a job file: a regular file (not followed through a symbolic link) owned by root or
  // by the daemon's user, holding {"files": [base64 path, ...]} or [[...]]. Entries that do
  // not decode are dropped. The job's path, and the name errors show, is `as` when given (the
  // job file name a held file stands for), else `path`.
  [[nodiscard]] static utils::Result<Job> parse(const std::filesystem::path& path, JobType type,
                                                const std::filesystem::path& as = {});
  // The file list of a job file's text (`path` only names it in errors).
  [[nodiscard]] static utils::Result<std::vector<std::filesystem::path>> parse_files(
      const std::filesystem::path& path, std::string_view text);

  // Where the job file is now.
  const std::filesystem::path& file() const { return held.empty() ? path : held; }

  // Upload jobs: the file name before its last extension as a PID in 1..2^31-1.
  std::optional<int> upload_pid() const;
  // Notify jobs: the file name before its last extension, when it is UTF-8.
  std::optional<std::string> notify_uuid() const;
};

// Job files of `type` in `dir`, in byte order of their names; nothing when unreadable.
std::vector<std::filesystem::path> find_jobs(const std::filesystem::path& dir, JobType type);

// Whether some entry of `dir` is named "*.upload_job" (names only; no file is read).
bool upload_dir_has_jobs(const std::filesystem::path& dir);

class JobQueue {
 public:
  using Clock = std::chrono::steady_clock;
  void push(Job job) { jobs_.push_back(std::move(job)); }
  // The first upload job, else the first job that is due at `now` (its not_before passed).
  // Without `start_notify`, a notify job that has not begun is passed over.
  std::optional<Job> pop_next(Clock::time_point now = Clock::time_point::max(),
                              bool start_notify = true);
  bool has_upload_jobs() const { return upload_count() > 0; }
  bool has_notify_jobs() const { return notify_count() > 0; }
  // Whether a notify job is due at `now`.
  bool has_due_notify_jobs(Clock::time_point now) const;
  std::size_t upload_count() const;
  std::size_t notify_count() const;
  std::size_t size() const { return jobs_.size(); }
  // Job file bytes of the queued jobs.
  std::uint64_t bytes() const;
  // Estimated bytes of the findings that the queued notify jobs hold.
  std::uint64_t held_findings_bytes() const;
  bool empty() const { return jobs_.empty(); }

 private:
  std::deque<Job> jobs_;
};

class JobPoller {
 public:
  void add_directory(std::filesystem::path dir, JobType type);
  std::vector<std::filesystem::path> poll_type(JobType type) const;

 private:
  std::vector<std::pair<std::filesystem::path, JobType>> dirs_;
};

}  // namespace resident::job
