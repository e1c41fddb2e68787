// Scanning an explicit list of files (resident jobs and the archive-aware scanner).
#include <cerrno>
#include <chrono>
#include <system_error>

#include "scanner/scanner.hpp"
#include "scanner_cloud_steps/cloud_steps.hpp"
#include "scanner_content/perf_timings.hpp"
#include "signatures/loader.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace scanner {
namespace {

constexpr const char* kTarget = "quorvane::scanner";

}  // namespace

// Works in passes over the whole list: each path is statted into an entry, the cloud prepass may
// shorten the list, and what is left goes one by one through scan_file_guarded. A file that fails
// adds to errors and the loop carries on, so the caller gets partial results rather than a failed
// call.
utils::Result<result::ScanResult> Scanner::scan_files_with_interrupt_cloud_mode(
    const std::vector<std::filesystem::path>& paths, const std::function<bool()>& interrupt,
    bool cloud) const {
  const auto start = std::chrono::steady_clock::now();
  result::ScanResult result;
  result.db_version = signature_db_->version;

  std::vector<finder::FileEntry> entries;
  entries.reserve(paths.size());
  for (const auto& p : paths) {
    struct statx st;
    if (const int e = finder::stat_path(p, st); e != 0) {
      // A path that went away since the job was made is not an error of this scan.
      if (e == ENOENT || e == ENOTDIR) {
        QV_DEBUG(kTarget, "File {} does not exist, skipping", utils::debug_quoted(p.native()));
        continue;
      }
      const std::string msg = utils::errno_text(e);
      QV_DEBUG(kTarget, "Failed to create FileEntry for {}: {}", utils::debug_quoted(p.native()),
               msg);
      result.errors.push_back(
          result::ScanError{utils::utf8_lossy(p.native(), utils::Utf8Repair::kPerByte), msg});
      continue;
    }
    entries.push_back(finder::FileEntry::from_metadata(p, st, false));
  }
  // Taken before the prepass replaces entries, so files it removes still count, while paths that
  // failed the stat do not: five paths, one missing and one refused with EACCES, give 3 here and
  // one error.
  result.total_files = entries.size();

  // An empty interrupt means never stop; calling an empty std::function would throw, hence the
  // test first.
  const bool stop = interrupt && interrupt();
  if (stop) {
    QV_DEBUG(kTarget, "scan_files_with_interrupt: interrupted before CloudScan stage");
    result.interrupted = true;
    result.scan_time = std::chrono::steady_clock::now() - start;
    return result;
  }

  if (!cloud) {
    QV_DEBUG(
        kTarget,
        "Cloud-assisted scanning explicitly disabled for this scan_files invocation ({} files)",
        entries.size());
  }
  std::uint64_t counter = 0;
  if (cloud) {
    std::vector<finder::FileEntry> rest;
    // Hashing a long list and asking about it may together outlast a caller's watchdog, and a
    // waiting upload should not wait for all of it: the caller's check runs in between too.
    const cloud_steps::PrepassContext prepass{
        result, [this](const std::filesystem::path& p) { return resolve_report_path(p).native(); },
        [&counter](const finder::FileEntry&) { ++counter; },
        [&interrupt] { return !(interrupt && interrupt()); }, opener()};
    // The third callback is the interrupt turned round: true means carry on. The counting callback
    // raises counter directly, and afterwards only the entries in rest are scanned here.
    cloud_steps::hash_prepass(cloud_scanner_, entries, rest, prepass);
    entries = std::move(rest);
  }

  Detections kept;
  for (const auto& entry : entries) {
    if (interrupt && interrupt()) {
      QV_DEBUG(kTarget, "scan_files_with_interrupt: interrupted after {}/{} files", counter,
               entries.size());
      // Leaves the loop without returning, so detections and timings gathered so far still reach
      // the result.
      result.interrupted = true;
      break;
    }
    FileScanResult r = scan_file_guarded(entry);
    if (!r) {
      result.errors.push_back(result::ScanError{
          utils::utf8_lossy(entry.path.native(), utils::Utf8Repair::kPerByte), r.error().chain()});
      continue;
    }
    // Also reached for a file the gate left out, such as one over the size limit: that comes back
    // as an empty optional, not as an error.
    ++counter;
    if (*r) {
      for (auto& d : **r) kept.push_back(std::move(d));
    }
  }

  const PerfTimings t = take_perf_timings();
  result.deobfuscate_time += t.deobfuscate;
  result.scan_time_hs += t.scan_hs;
  result.smart_time_hs += t.smart_hs;
  result.scan_time_preg += t.scan_preg;
  result.smart_time_preg += t.smart_preg;
  result.skipped_vm += t.vm_skipped;
  for (auto& d : kept) result.add_detection(std::move(d));
  result.scan_time = std::chrono::steady_clock::now() - start;
  // Prepass callbacks plus files that came back without error: 4 callbacks and 6 entries left, one
  // of them failing, give 9.
  result.scanned_files = counter;
  if (has_unmerged_lookup_) inline_verify_stats_->report();
  return result;
}

}  // namespace scanner
