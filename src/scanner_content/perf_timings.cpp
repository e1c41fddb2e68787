/*
 * Keeps one timing record per thread; taking it copies the record, then zeroes the original.
 */
#include "scanner_content/perf_timings.hpp"

namespace scanner {

PerfTimings& perf_timings() noexcept {
  thread_local PerfTimings PERF_TIMINGS;
  return PERF_TIMINGS;
}

PerfTimings take_perf_timings() noexcept {
  PerfTimings& t = perf_timings();
  const PerfTimings out = t;
  t = PerfTimings{};
  return out;
}

}  // namespace scanner
