// Counters of what Hyperscan inline verify did across every file the engine scanned.
// One record per engine, shared; the content pipeline adds to the counters from all scan
// threads at once (relaxed atomics, no lock); they are never reset.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace scanner {

struct InlineVerifyAggregateStats {
  std::atomic<std::uint64_t> files_scanned{0};
  std::atomic<std::uint64_t> hs_matches{0};
  std::atomic<std::uint64_t> pcre_attempts{0};
  std::atomic<std::uint64_t> pcre_confirms{0};
  std::atomic<std::uint64_t> files_with_detections{0};
  std::atomic<std::uint64_t> files_no_hs_match{0};
  std::atomic<std::uint64_t> raw_scans_skipped{0};

  // The ten lines of the report; empty when no file went through inline verify.
  std::vector<std::string> report_lines() const;
  // Writes report_lines() at INFO (target quorvane::scanner).
  void report() const;
};

}  // namespace scanner
