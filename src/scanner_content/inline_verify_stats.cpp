/*
 * Turns the shared counters into report text, with averages and percentages taken per file or per
 * match, and logs it line by line.
 */
#include "scanner_content/inline_verify_stats.hpp"

#include <fmt/format.h>

#include "utils/log.hpp"

namespace scanner {

std::vector<std::string> InlineVerifyAggregateStats::report_lines() const {
  const std::uint64_t n = files_scanned.load(std::memory_order_relaxed);
  // Also keeps the divisions by `nd` below from dividing by zero.
  if (n == 0) return {};
  // Each counter is loaded on its own, so a report made while scans still run may mix slightly
  // different moments.
  const std::uint64_t m = hs_matches.load(std::memory_order_relaxed);
  const std::uint64_t a = pcre_attempts.load(std::memory_order_relaxed);
  const std::uint64_t c = pcre_confirms.load(std::memory_order_relaxed);
  const std::uint64_t det = files_with_detections.load(std::memory_order_relaxed);
  const std::uint64_t no_hs = files_no_hs_match.load(std::memory_order_relaxed);
  const std::uint64_t raw = raw_scans_skipped.load(std::memory_order_relaxed);
  // Guards the unsigned subtraction, which would wrap if more confirms than matches were read.
  // With 200 matches and 150 confirms, 50 are rejected and the rate is 25.0%.
  const std::uint64_t rejected = c <= m ? m - c : 0;
  const double nd = static_cast<double>(n);
  const double fp_rate =
      m == 0 ? 0.0 : static_cast<double>(rejected) / static_cast<double>(m) * 100.0;
  return {
      "=== Inline Verify Statistics ===",
      fmt::format("  Files scanned: {}", n),
      fmt::format("  Files with detections: {}", det),
      fmt::format("  Files with no HS matches: {} ({:.1f}%)", no_hs, no_hs / nd * 100.0),
      fmt::format("  Raw scans skipped (norm==raw): {} ({:.1f}%)", raw, raw / nd * 100.0),
      fmt::format("  Total HS matches: {} (avg {:.1f}/file)", m, m / nd),
      fmt::format("  Total PCRE2 attempts: {} (avg {:.1f}/file)", a, a / nd),
      fmt::format("  Total PCRE2 confirms: {}", c),
      fmt::format("  False positive rate: {:.1f}% ({} HS matches rejected by PCRE2)", fp_rate,
                  rejected),
      "================================",
  };
}

void InlineVerifyAggregateStats::report() const {
  // With no files scanned the list is empty and nothing is logged.
  for (const auto& line : report_lines()) QV_INFO("quorvane::scanner", "{}", line);
}

}  // namespace scanner
