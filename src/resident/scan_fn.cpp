/*
 * Supplies the daemon's scan function and its cloud time-out. The function logs heap use, then
 * passes the paths, the interrupt test and the cloud switch to the engine, directly or through the
 * ZIP scanner.
 */
#include "resident/scan_fn.hpp"

#include <algorithm>

#include "archive/zip_archive_scanner.hpp"
#include "resident/limits.hpp"
#include "scanner/scanner.hpp"
#include "utils/budget_allocator.hpp"
#include "utils/log.hpp"

namespace resident {

std::uint64_t cloud_timeout_secs(std::optional<std::uint64_t> watchdog_usec) {
  std::uint64_t secs = limits::kCloudTimeoutSecs;
  if (watchdog_usec && *watchdog_usec != 0) {
    // Half the watchdog interval, in whole seconds: 30,000,000 us allows 15 s, while 1,500,000 us
    // gives 0 and is lifted to the minimum below. The minimum wins over the watchdog share.
    secs = std::min(secs, *watchdog_usec / 2 / 1'000'000);
  }
  return std::max(secs, limits::kCloudTimeoutMinSecs);
}

JobScanFn make_job_scan_fn(std::shared_ptr<const scanner::Scanner> engine,
                           const config::ResidentConfig& config) {
  // The archive settings are copied now, so later changes to `config` do not reach the function.
  return [engine = std::move(engine), max_size = config.archive_max_size,
          max_files = config.archive_max_files, max_folders = config.archive_max_folders,
          zip = config.scan_archive](const std::vector<std::filesystem::path>& paths,
                                     const std::function<bool()>& interrupt, bool cloud) {
    // What files and interpreter runs hold, not what the threads' reserves keep back for them.
    const std::size_t limit = utils::ALLOCATOR.limit();
    // Capped at the limit so that the unsigned subtraction in the log line cannot wrap.
    const std::size_t in_use = std::min(utils::ALLOCATOR.heap_in_use(), limit);
    QV_DEBUG("quorvane::resident", "Heap: {}MB allocated / {}MB limit ({}MB remaining)",
             in_use >> 20, limit >> 20, (limit - in_use) >> 20);
    if (zip) {
      const archive::ZipArchiveScanner scanner(*engine, max_size, max_files, max_folders);
      return scanner.scan_files_with_interrupt_cloud_mode(paths, interrupt, cloud);
    }
    return engine->scan_files_with_interrupt_cloud_mode(paths, interrupt, cloud);
  };
}

}  // namespace resident
