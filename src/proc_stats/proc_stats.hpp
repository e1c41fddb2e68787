// A snapshot of this process's own resource use, read from /proc. Never fails: whatever cannot
// be read is zero. Pure apart from reading the three files; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace proc_stats {

struct CpuTimes {
  double user_cpu_secs = 0;
  double system_cpu_secs = 0;
  std::uint64_t user_cpu_ticks = 0;
  std::uint64_t system_cpu_ticks = 0;
};

struct ProcStats {
  double user_cpu_secs = 0;
  double system_cpu_secs = 0;
  std::uint64_t user_cpu_ticks = 0;
  std::uint64_t system_cpu_ticks = 0;
  std::uint64_t rchar = 0;
  std::uint64_t wchar = 0;
  std::uint64_t syscr = 0;
  std::uint64_t syscw = 0;
  std::uint64_t read_bytes = 0;
  std::uint64_t write_bytes = 0;
  std::uint64_t cancelled_write_bytes = 0;
  std::uint64_t peak_rss_bytes = 0;
  std::uint64_t rss_kb = 0;
  std::uint64_t peak_rss_kb = 0;

  // Reads /proc/self/stat, /proc/self/io and /proc/self/status.
  static ProcStats collect();
  // The same from other files (tests; a missing file behaves like an unreadable one).
  static ProcStats collect_from(const std::filesystem::path& stat, const std::filesystem::path& io,
                                const std::filesystem::path& status);
};

// utime and stime of a stat line, read after the last ")" (the process name may contain
// spaces and parentheses). `tick_rate` <= 0 counts as 100.
CpuTimes parse_stat(std::string_view stat_text, long tick_rate);

// Applies the "key: value" lines of an io text to the seven I/O counters of `out`.
void parse_io(std::string_view io_text, ProcStats& out);

// Value in kB of the first line starting with `prefix` (e.g. "VmHWM:") whose value parses; 0
// when there is none.
std::uint64_t parse_status_kb(std::string_view status_text, std::string_view prefix);

}  // namespace proc_stats
