// The planning helpers of a normal scan run (scan_run.cpp), visible to their tests; nothing
// outside the scanner calls them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "scanner_config/config.hpp"

namespace scanner {

// The scan order class of a path: 0 php/php5/php7/phtml, 1 js, 2 htm/html, 3 css, 4 any
// other extension (also the empty one of "name."), 5 none or not UTF-8.
std::uint8_t ext_order(std::string_view path);
inline std::uint8_t ext_order(const std::string& path) { return ext_order(std::string_view(path)); }
inline std::uint8_t ext_order(const std::filesystem::path& path) {
  return ext_order(std::string_view(path.native()));
}

// Sizes of the chunks a run of `total` files takes: B = min(total, 5000), raised to
// `batch_size` when that is larger.
std::size_t batch_size_for(std::size_t total, std::size_t batch_size);

// Per-file update of the shared-memory progress writer, under its lock; nothing without one.
// The segment is rewritten whole for an update, so per-file updates are applied at most every
// kShmFileUpdateInterval; the first one and the one that completes the total always are.
inline constexpr std::chrono::milliseconds kShmFileUpdateInterval{100};
void update_shm_progress(const config::SharedShmProgress& shm, const std::filesystem::path& path,
                         std::uint64_t done, std::uint64_t total);
std::vector<std::size_t> plan_chunks(std::size_t total, std::size_t batch_size);

// Scan workers of a run: --jobs when given, else the CPUs available to the process (its
// CPU quota counted) with --parallel, else 1.
std::size_t worker_count(const config::ScanConfig& config);

class StartedScan;
// What the threads of an early start (StartedScan) did before the engine: files read ahead and
// files left to the gate. `streamed` is false for a run that had nothing to start early.
struct EarlyWork {
  bool streamed = false;
  std::size_t prepared = 0;
  std::size_t deferred = 0;
};
// Waits until the threads of an early start have nothing more to do before the engine.
EarlyWork wait_for_early_work(StartedScan& started);

}  // namespace scanner
