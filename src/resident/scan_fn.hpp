// The scan function start-up hands to the daemon: one list of files, an interrupt test and a
// cloud switch, run by the shared engine (ZIP-aware when archive scanning is on).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "resident/config.hpp"
#include "scanner_result/result.hpp"
#include "utils/error.hpp"

namespace scanner {
class Scanner;
}

namespace resident {

using JobScanFn = std::function<utils::Result<scanner::result::ScanResult>(
    const std::vector<std::filesystem::path>& paths, const std::function<bool()>& interrupt,
    bool cloud)>;

// The hash-check time-out for the daemon's scans, seconds (see limits::kCloudTimeoutSecs), from
// the service watchdog interval in microseconds (none or 0: no watchdog).
std::uint64_t cloud_timeout_secs(std::optional<std::uint64_t> watchdog_usec);

// Holds the engine for as long as the function lives.
JobScanFn make_job_scan_fn(std::shared_ptr<const scanner::Scanner> engine,
                           const config::ResidentConfig& config);

}  // namespace resident
