// The daemon loop: spool set-up, existing jobs, then one job at a time (upload jobs first)
// until the shutdown flag is set or the daemon has been idle for the stay-alive time. Runs on
// the thread that calls run_resident_mode_with_reporter.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "resident/config.hpp"
#include "resident/error.hpp"
#include "resident/scan_fn.hpp"

namespace resident::stats_reporter {
class StatsReporter;
}

namespace resident::lifecycle {

// Errors only from start-up (the spool cannot be prepared); a job that fails is moved aside
// and the loop goes on.
[[nodiscard]] utils::Result<void> run_resident_mode_with_reporter(
    config::ResidentConfig config, JobScanFn scan,
    std::unique_ptr<stats_reporter::StatsReporter> reporter,
    std::shared_ptr<std::atomic<bool>> shutdown);

}  // namespace resident::lifecycle
