// Stage durations of the files scanned on one thread. Each scan thread owns one record
// (`perf_timings()`); the per-file gate and the content pipeline add to it without locks,
// and the scan run takes it into the result after each group of files.
#pragma once

#include <chrono>
#include <cstdint>

namespace scanner {

struct PerfTimings {
  using Duration = std::chrono::nanoseconds;

  Duration deobfuscate{};
  Duration scan_hs{};
  Duration smart_hs{};
  Duration scan_preg{};
  Duration smart_preg{};    // the smart filter's time
  uint64_t vm_skipped = 0;  // files whose interpreter run found no slot or no memory room

  void add(const PerfTimings& other) noexcept {
    deobfuscate += other.deobfuscate;
    scan_hs += other.scan_hs;
    smart_hs += other.smart_hs;
    scan_preg += other.scan_preg;
    smart_preg += other.smart_preg;
    vm_skipped += other.vm_skipped;
  }
};

// The calling thread's record (PERF_TIMINGS), created zeroed on first use.
PerfTimings& perf_timings() noexcept;

// Returns the calling thread's record and resets it to zero.
PerfTimings take_perf_timings() noexcept;

}  // namespace scanner
