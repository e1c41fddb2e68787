// The resident set size of this process, for the "[RSS]" progress lines of start-up. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace proc_stats {

// Resident set size in kB from /proc/self/status, or nothing.
std::optional<std::uint64_t> current_rss_kb();
// The VmRSS value of a status text: the first "VmRSS:" line decides.
std::optional<std::uint64_t> parse_rss_kb(std::string_view status_text);
// INFO "[RSS] {label} — {MB} MB" when the resident size is known.
void log_rss(std::string_view label);

}  // namespace proc_stats
