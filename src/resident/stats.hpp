// The daemon's counters since the last statistics send. Owned by the daemon thread.
#pragma once

#include <chrono>
#include <cstdint>

#include "resident/limits.hpp"

namespace resident {

// Plain counters without locks or atomics, so they must stay on one thread.
struct ResidentStats {
  std::uint64_t upload_jobs = 0;
  std::uint64_t notify_jobs = 0;
  std::uint64_t upload_files_scanned = 0;
  std::uint64_t notify_files_scanned = 0;
  std::uint64_t total_files_scanned = 0;
  std::uint64_t malware_found = 0;
  std::uint64_t upload_latency_ms_total = 0;
  std::uint64_t upload_latency_overflows = 0;
  // Starts at construction, so the first send falls due one full interval after start-up.
  std::chrono::steady_clock::time_point last_sent = std::chrono::steady_clock::now();

  bool should_send_stats() const {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::steady_clock::now() - last_sent)
                          .count();
    // The age is cut to whole seconds, so a send is never due early.
    return secs >= static_cast<std::int64_t>(limits::kStatsIntervalSecs);
  }
  void mark_stats_sent() { last_sent = std::chrono::steady_clock::now(); }
  void reset() {
    // A fresh object would set last_sent to the present; keeping the old value means that clearing
    // the counters does not postpone the next send.
    const auto keep = last_sent;
    *this = ResidentStats{};
    last_sent = keep;
  }
};

}  // namespace resident
