#include "resident/upload.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>

#include "resident/limits.hpp"
#include "utils/fd.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace resident {

utils::Error send_signal_error(int pid, int err) {
  const char* name = ::strerrorname_np(err);
  return utils::Error("Failed to send signal to PID " + std::to_string(pid) + ": " +
                      (name ? name : "E?") + ": " + std::strerror(err));
}

namespace upload {
namespace {

constexpr const char* kTarget = "quorvane::resident::upload";

using utils::debug_quoted;

// A descriptor for the process, so that a PID reused after the owner check cannot receive the
// signal; -1 where the kernel has none.
int open_pidfd(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int send_via(int pidfd, int pid, int sig) {
  if (pidfd >= 0) return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
  return ::kill(pid, sig);
}

}  // namespace

const char* to_string(UploadVerdict v) noexcept {
  switch (v) {
    case UploadVerdict::Clean:
      return "Clean";
    case UploadVerdict::Suspicious:
      return "Suspicious";
    case UploadVerdict::Malware:
      return "Malware";
    case UploadVerdict::Error:
      return "Error";
  }
  return "Error";
}

std::optional<uid_t> process_uid(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("Uid:", 0) != 0) continue;
    try {
      return static_cast<uid_t>(std::stoul(line.substr(4)));
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::string> unsignalable_pid(int pid) {
  if (pid == 1) return fmt::format("PID {} is the init process", pid);
  const int self = static_cast<int>(::getpid());
  if (pid == self) return fmt::format("PID {} is the daemon's own process", pid);
  // A thread id of the daemon names its whole process to kill(). Signal 0 through tgkill
  // only asks whether that thread is one of ours, in our own PID namespace.
  if (::syscall(SYS_tgkill, self, pid, 0) == 0) {
    return fmt::format("PID {} is a thread of the daemon", pid);
  }
  return std::nullopt;
}

utils::Result<void> signal_upload_result(int pid, UploadVerdict verdict, uid_t job_owner) {
  const int sig = verdict == UploadVerdict::Malware ? SIGUSR1 : SIGUSR2;
  if (auto why = unsignalable_pid(pid)) {
    QV_WARN(kTarget, "{}; signal not sent", *why);
    return std::unexpected(send_signal_error(pid, EPERM));
  }
  QV_DEBUG(kTarget, "Sending {} to PID {}", sig == SIGUSR1 ? "SIGUSR1" : "SIGUSR2", pid);
  const utils::UniqueFd pidfd(open_pidfd(pid));
  if (!pidfd && errno == ESRCH) {
    QV_WARN(kTarget, "Process {} not found, signal not sent", pid);
    return {};
  }
  // The owner is read through /proc after the descriptor is held: if the process exits and
  // its PID is reused in between, the send on the descriptor fails instead of reaching the
  // newcomer.
  const auto uid = process_uid(pid);
  if (!uid) {
    QV_WARN(kTarget, "Process {} not found, signal not sent", pid);
    return {};
  }
  if (job_owner != 0 && *uid != job_owner) {
    QV_WARN(kTarget,
            "Process {} belongs to uid {}, not to the job file's owner uid {}; signal not sent",
            pid, *uid, job_owner);
    return {};
  }
  const int rc = send_via(pidfd.get(), pid, sig);
  const int err = errno;
  if (rc == 0) {
    QV_DEBUG(kTarget, "Signal sent successfully");
    return {};
  }
  if (err == EPERM) {
    QV_WARN(kTarget, "Permission denied sending signal to PID {}", pid);
    return {};
  }
  if (err == ESRCH) {
    QV_WARN(kTarget, "Process {} not found, signal not sent", pid);
    return {};
  }
  return std::unexpected(send_signal_error(pid, err));
}

utils::Result<UploadVerdict> process_upload_job(const job::Job& job, const JobScanFn& scan,
                                                ResidentStats& stats, std::uint64_t max_file_size,
                                                bool detect_admin_tools,
                                                const std::function<void()>& before_signal) {
  const auto start = std::chrono::steady_clock::now();
  const auto pid = job.upload_pid();
  if (!pid) {
    return std::unexpected(
        parse_job_error(job.path, "Could not extract PID from upload job filename"));
  }
  // Checked before any work: such a job is refused, not answered.
  if (auto why = unsignalable_pid(*pid)) return std::unexpected(parse_job_error(job.path, *why));
  if (job.files.empty()) {
    QV_DEBUG(kTarget, "Upload job has no files, signaling clean");
    if (before_signal) before_signal();
    auto s = signal_upload_result(*pid, UploadVerdict::Clean, job.owner);
    if (!s) return std::unexpected(s.error());
    return UploadVerdict::Clean;
  }
  // A file left out is never reported clean: the submitter still gets its SIGUSR2, but the
  // verdict is Error unless another file is malware.
  bool left_out = false;
  std::vector<std::filesystem::path> kept;
  for (const auto& f : job.files) {
    struct stat st {};
    if (::stat(f.c_str(), &st) != 0) {
      QV_WARN(kTarget, "Could not stat {}: {}", debug_quoted(f.native()), utils::errno_text(errno));
      left_out = true;
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      // A FIFO or a device has no content a scan could vouch for (and reading one may never
      // end).
      QV_WARN(kTarget, "Skipping {}: not a regular file", debug_quoted(f.native()));
      left_out = true;
      continue;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > max_file_size) {
      QV_WARN(kTarget, "Skipping {}: size {} > max {}", debug_quoted(f.native()), size,
              max_file_size);
      left_out = true;
      continue;
    }
    kept.push_back(f);
  }

  UploadVerdict verdict = UploadVerdict::Error;
  if (kept.empty()) {
    QV_WARN(kTarget, "No file of upload job {} could be scanned, signaling error",
            debug_quoted(job.path.native()));
  } else {
    auto result = scan(
        kept, [] { return false; }, false);
    if (!result) {
      QV_ERROR(kTarget, "Scan error for upload job: {}", result.error().chain());
    } else {
      result->sanitize_admin_tools_detections(detect_admin_tools);
      stats.total_files_scanned += result->scanned_files;
      stats.upload_files_scanned += result->scanned_files;
      stats.malware_found += result->php_malware.size() + result->js_malware.size();
      for (const auto& e : result->errors) {
        QV_WARN(kTarget, "Upload job file {} could not be scanned: {}", debug_quoted(e.path),
                e.error);
      }
      if (!result->php_malware.empty() || !result->js_malware.empty() ||
          !result->cloudhash.empty()) {
        verdict = UploadVerdict::Malware;
      } else if (left_out || !result->errors.empty()) {
        verdict = UploadVerdict::Error;
      } else if (!result->suspicious.empty()) {
        verdict = UploadVerdict::Suspicious;
      } else {
        verdict = UploadVerdict::Clean;
      }
    }
  }

  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto latency = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  stats.upload_jobs += 1;
  stats.upload_latency_ms_total += latency;
  if (latency > limits::kUploadLatencyOverflowMs) stats.upload_latency_overflows += 1;

  if (before_signal) before_signal();
  auto s = signal_upload_result(*pid, verdict, job.owner);
  if (!s) return std::unexpected(s.error());
  QV_INFO(kTarget, "Upload job processed: pid={}, verdict={}, latency={}ms", *pid,
          to_string(verdict), latency);
  return verdict;
}

}  // namespace upload
}  // namespace resident
