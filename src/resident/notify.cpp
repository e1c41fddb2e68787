/*
 * Serves one notify job per call: scans a slice of its files, merges the findings into the job's
 * progress, and writes a report once the last slice is done and malware was found. The position,
 * merged result and pending-report flag live in job.progress, so a repeated call with the same job
 * resumes where the last one stopped. A job whose report could not be written skips scanning and
 * goes straight back to deliver. The sensor is woken only after the report has been written.
 */
#include "resident/notify.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>

#include "resident/report.hpp"
#include "resident/socket.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace resident::notify {
namespace {

constexpr const char* kTarget = "quorvane::resident::notify";

// Picks the largest unit that gives at least 1, so 1,500,000 ns prints as 1.5ms, while 999 ns
// stays a whole number.
std::string human(std::chrono::nanoseconds d) {
  const double ns = static_cast<double>(d.count());
  if (ns >= 1e9) return fmt::format("{}s", ns / 1e9);
  if (ns >= 1e6) return fmt::format("{}ms", ns / 1e6);
  if (ns >= 1e3) return fmt::format("{}µs", ns / 1e3);
  return fmt::format("{}ns", d.count());
}

// stat follows symbolic links, so a link to a regular file counts. A path that is missing or
// cannot be examined gives false, like a directory or device.
bool is_regular(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Heap bytes that a result holds, near enough to bound what waiting jobs keep. Short texts live
// inside the string itself.
std::uint64_t heap_bytes(const scanner::result::ScanResult& r) {
  // A capacity of 15 or less counts as inline storage and adds nothing; a capacity of 30 adds 31,
  // the extra byte being the terminator.
  const auto text = [](const std::string& s) -> std::uint64_t {
    return s.capacity() > 15 ? s.capacity() + 1 : 0;
  };
  std::uint64_t n = 0;
  for (const auto* list : {&r.php_malware, &r.js_malware, &r.phishing, &r.adware, &r.suspicious,
                           &r.extended_suspicious, &r.cloudhash}) {
    n += list->capacity() * sizeof(scanner::detection::Detection);
    for (const auto& d : *list) {
      n += text(d.path) + text(d.signature_name) + text(d.sha256) + text(d.sha1);
    }
  }
  n += r.errors.capacity() * sizeof(scanner::result::ScanError);
  for (const auto& e : r.errors) n += text(e.path) + text(e.error);
  return n;
}

// Writes the report of a job scanned to the end with findings and wakes the sensor. A report
// that cannot be written is nothing wrong with the job: the disk may be full or read-only for a
// while. The findings stay with the job, so a later pass writes them without scanning again.
NotifyJobResult deliver(job::NotifyProgress& progress, const config::ResidentConfig& config,
                        const std::string& id, const std::string& shown) {
  using Kind = NotifyJobResult::Kind;
  const auto& merged = *progress.merged;
  // The same sum decides in process_notify_job whether the job is clean; keep the two in step.
  const std::uint64_t count =
      merged.php_malware.size() + merged.js_malware.size() + merged.cloudhash.size();
  const auto report =
      report::ResidentReport::from_scan_result(merged, id, config.encode_b64_filenames);
  const auto path = config.output_dir() / (id + ".report");
  if (auto w = report.write_atomic(path); !w) {
    // Makes the next process_notify_job call come straight back here, so progress.merged has to
    // stay intact until a write succeeds.
    progress.report_pending = true;
    progress.report_failures += 1;
    // Once per job: a disk that stays full must not fill the log with the same line.
    if (progress.report_failures == 1) {
      QV_WARN(kTarget,
              "Notify job {}: {} malware found, but the report cannot be written; the job stays "
              "queued and is tried again: {}",
              shown, count, w.error().chain());
    } else {
      QV_DEBUG(kTarget, "Notify job {}: the report still cannot be written (attempt {}): {}", shown,
               progress.report_failures, w.error().chain());
    }
    NotifyJobResult r{Kind::ReportPending};
    r.count = count;
    r.report_path = path;
    r.error = w.error().chain();
    return r;
  }
  progress.report_pending = false;
  QV_INFO(kTarget, "Notify job {}: {} files scanned, {} malware, report written to {}", shown,
          merged.scanned_files, count, utils::debug_quoted(path.native()));
  // The report is already on disk, so a failed wake-up is only logged and the job still ends as
  // MalwareFound.
  if (auto s = socket::notify_sensor_socket(config.sensor_socket); !s) {
    QV_WARN(kTarget, "Failed to notify sensor socket: {}", s.error().chain());
  }
  NotifyJobResult r{Kind::MalwareFound};
  r.count = count;
  r.report_path = path;
  return r;
}

}  // namespace

// Doubled braces are format escapes: a clean job of 12 files reads "Clean { files_scanned: 12 }".
std::string NotifyJobResult::text() const {
  switch (kind) {
    case Kind::Empty:
      return "Empty";
    case Kind::NoFiles:
      return "NoFiles";
    case Kind::Interrupted:
      return "Interrupted";
    case Kind::Continued:
      return "Continued";
    case Kind::Clean:
      return fmt::format("Clean {{ files_scanned: {} }}", files_scanned);
    case Kind::MalwareFound:
      return fmt::format("MalwareFound {{ count: {}, report_path: {} }}", count,
                         utils::debug_quoted(report_path.native()));
    case Kind::ReportPending:
      return fmt::format("ReportPending {{ count: {}, report_path: {} }}", count,
                         utils::debug_quoted(report_path.native()));
  }
  return "";
}

// Without a uuid the id is the wall clock in nanoseconds as 16 hex digits, 255 becoming
// 00000000000000ff, and a clock before the epoch gives zero. That value differs from call to call,
// so one pass fetches it once and hands it on.
std::string job_id(const job::Job& job) {
  if (auto id = job.notify_uuid()) return *id;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return fmt::format("{:016x}", ns < 0 ? 0ull : static_cast<unsigned long long>(ns));
}

utils::Result<NotifyJobResult> process_notify_job(job::Job& job,
                                                  const config::ResidentConfig& config,
                                                  const JobScanFn& scan, ResidentStats& stats,
                                                  const std::function<bool()>& interrupt) {
  using Kind = NotifyJobResult::Kind;
  const auto start = std::chrono::steady_clock::now();
  const std::string id = job_id(job);
  // Quoted in log lines: a job name may hold a line feed or other bytes that would forge lines.
  const std::string shown = utils::debug_quoted(id);
  auto& progress = *job.progress;
  // Has to precede the scan and the counters: the job was already scanned and counted in the pass
  // that first tried to write.
  if (progress.report_pending) return deliver(progress, config, id, shown);
  if (job.files.empty()) {
    QV_DEBUG(kTarget, "Notify job {} has no files", shown);
    stats.notify_jobs += 1;
    return NotifyJobResult{Kind::Empty};
  }

  const std::size_t total = job.files.size();
  // Zero means no limit. With 250 entries and a limit of 100, the passes cover 0 to 99, 100 to 199
  // and 200 to 249; the first two return Continued.
  const std::size_t per_pass = config.max_files_per_notify == 0
                                   ? total
                                   : static_cast<std::size_t>(config.max_files_per_notify);
  const std::size_t first = std::min(progress.next, total);
  const std::size_t end = std::min(total, first + per_pass);
  std::vector<std::filesystem::path> kept;
  for (std::size_t i = first; i < end; ++i) {
    if (is_regular(job.files[i])) kept.push_back(job.files[i]);
  }

  // A slice without regular files skips the scan but still moves the position forward.
  if (!kept.empty()) {
    if (interrupt && interrupt()) {
      QV_DEBUG(kTarget, "Notify job {} interrupted by upload job", shown);
      return NotifyJobResult{Kind::Interrupted};
    }
    auto result = scan(kept, interrupt, true);
    if (!result) {
      QV_ERROR(kTarget, "Scan error for notify job {}: {}", shown, result.error().chain());
      return std::unexpected(scanner_error(result.error()));
    }
    // The partial result is dropped before any counter or progress field changes, so the whole
    // slice is scanned again later and nothing is counted twice.
    if (result->interrupted) {
      QV_DEBUG(kTarget, "Notify job {} preempted mid-batch by upload job ({} of {} files scanned)",
               shown, result->scanned_files, kept.size());
      return NotifyJobResult{Kind::Interrupted};
    }
    // Runs before the counting and merging below, so both see the lists as this call leaves them.
    result->sanitize_admin_tools_detections(config.detect_admin_tools);
    stats.notify_files_scanned += result->scanned_files;
    stats.total_files_scanned += result->scanned_files;
    stats.malware_found += result->php_malware.size() + result->js_malware.size();
    progress.any_kept = true;
    // Both branches move from the result, so the statistics have to be read first.
    if (!progress.merged) {
      progress.merged = std::move(*result);
    } else if (auto m = progress.merged->merge(std::move(*result)); !m) {
      QV_WARN(kTarget, "Notify job {}: could not merge slice results: {}", shown,
              m.error().message);
    }
    // Measured afresh over the whole merged result, not added up slice by slice.
    progress.held_bytes = heap_bytes(*progress.merged);
  }
  // Reached only when the slice is finished; the error and interrupted returns above leave the
  // position at its start.
  progress.next = end;
  if (end < total) {
    QV_DEBUG(kTarget, "Notify job {}: {} of {} entries done, the rest follows in a later pass",
             shown, end, total);
    return NotifyJobResult{Kind::Continued};
  }

  // Counts the job once, on its last slice, whether or not the report can then be written.
  stats.notify_jobs += 1;
  // Also guards the dereference below: merged is filled whenever any_kept is set.
  if (!progress.any_kept) {
    QV_DEBUG(kTarget, "Notify job {} has no existing files", shown);
    return NotifyJobResult{Kind::NoFiles};
  }
  const auto& merged = *progress.merged;
  const std::uint64_t files = merged.scanned_files;
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const std::uint64_t count =
      merged.php_malware.size() + merged.js_malware.size() + merged.cloudhash.size();
  // Only the PHP, JavaScript and cloud hash lists decide this; entries in the other lists alone
  // produce no report.
  if (count == 0) {
    QV_INFO(kTarget, "Notify job {}: {} files scanned, clean, {}", shown, files, human(elapsed));
    NotifyJobResult r{Kind::Clean};
    r.files_scanned = files;
    return r;
  }
  return deliver(progress, config, id, shown);
}

}  // namespace resident::notify
