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
    secs = std::min(secs, *watchdog_usec / 2 / 1'000'000);
  }
  return std::max(secs, limits::kCloudTimeoutMinSecs);
}

JobScanFn make_job_scan_fn(std::shared_ptr<const scanner::Scanner> engine,
                           const config::ResidentConfig& config) {
  return [engine = std::move(engine), max_size = config.archive_max_size,
          max_files = config.archive_max_files, max_folders = config.archive_max_folders,
          zip = config.scan_archive](const std::vector<std::filesystem::path>& paths,
                                     const std::function<bool()>& interrupt, bool cloud) {
    // One consistent reading: the limit must not change between the two reads around the
    // remaining bytes.
    std::size_t limit = 0, remaining = 0;
    do {
      limit = utils::ALLOCATOR.limit();
      remaining = utils::ALLOCATOR.remaining();
    } while (limit != utils::ALLOCATOR.limit() || remaining > limit);
    QV_DEBUG("quorvane::resident", "Heap: {}MB allocated / {}MB limit ({}MB remaining)",
             (limit - remaining) >> 20, limit >> 20, remaining >> 20);
    if (zip) {
      const archive::ZipArchiveScanner scanner(*engine, max_size, max_files, max_folders);
      return scanner.scan_files_with_interrupt_cloud_mode(paths, interrupt, cloud);
    }
    return engine->scan_files_with_interrupt_cloud_mode(paths, interrupt, cloud);
  };
}

}  // namespace resident
