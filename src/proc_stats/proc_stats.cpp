/*
 * Turns the text of three /proc files into one ProcStats. collect() supplies the paths, and
 * collect_from() reads each file whole and passes its text on: parse_stat for CPU time, parse_io
 * for the I/O counters, parse_status_kb for memory. The three are independent, so a file that
 * cannot be read leaves its own fields at zero and the others are still filled. Numbers from the
 * files go through parse_u64, which takes plain decimal digits and refuses the rest.
 */
#include "proc_stats/proc_stats.hpp"

#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "utils/log.hpp"
#include "utils/text.hpp"

namespace proc_stats {
namespace {

constexpr const char* kTarget = "quorvane::proc_stats";
// Fields after the process name up to stime: state (1) ... stime (13).
constexpr std::size_t kMinStatFields = 13;

// Copies the stream until it ends instead of asking for the size first, because files in /proc
// report a size of zero. An empty file gives an empty string, not nullopt.
std::optional<std::string> read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return std::nullopt;
  return ss.str();
}

// One leading plus is allowed, so "+7" gives 7; "", "+", "-1" and "1 2" give nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since the product could wrap around. With v = 1844674407370955161
    // the digit 5 still fits and gives UINT64_MAX, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Calls f(line) for each line feed separated line, a carriage return before it removed.
template <typename F>
void for_each_line(std::string_view text, F&& f) {
  // A line feed at the very end does not produce an extra empty line, and a last line without one
  // is still passed to f.
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

CpuTimes parse_stat(std::string_view text, long tick_rate) {
  CpuTimes t;
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return t;
  std::string_view rest = utils::trim_ascii_whitespace(text.substr(close + 1));
  std::vector<std::string_view> fields;
  // A run of whitespace counts as one separator, and the trim above removed any at the start, so
  // no field is empty.
  while (!rest.empty()) {
    std::size_t end = 0;
    while (end < rest.size() && !utils::is_ascii_space(rest[end])) ++end;
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
    while (!rest.empty() && utils::is_ascii_space(rest.front())) rest.remove_prefix(1);
  }
  if (fields.size() < kMinStatFields) {
    QV_WARN(kTarget, "/proc/self/stat has too few fields: {}", fields.size());
    return t;
  }
  // fields[0] is the state, which is field 3 of the whole line, so indexes 11 and 12 are fields 14
  // and 15.
  const auto utime = parse_u64(fields[11]);
  const auto stime = parse_u64(fields[12]);
  // Both numbers must parse before either is stored, so the result is never half filled.
  if (!utime || !stime) return t;
  const double rate = tick_rate > 0 ? static_cast<double>(tick_rate) : 100.0;
  t.user_cpu_ticks = *utime;
  t.system_cpu_ticks = *stime;
  t.user_cpu_secs = static_cast<double>(*utime) / rate;
  t.system_cpu_secs = static_cast<double>(*stime) / rate;
  return t;
}

// Lines without a colon, with an unknown key or with a value that does not parse change nothing.
// When a key appears twice, the later value wins.
void parse_io(std::string_view text, ProcStats& out) {
  for_each_line(text, [&](std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view key = utils::trim_ascii_whitespace(line.substr(0, colon));
    const auto value = parse_u64(utils::trim_ascii_whitespace(line.substr(colon + 1)));
    if (!value) return;
    if (key == "rchar")
      out.rchar = *value;
    else if (key == "wchar")
      out.wchar = *value;
    else if (key == "syscr")
      out.syscr = *value;
    else if (key == "syscw")
      out.syscw = *value;
    else if (key == "read_bytes")
      out.read_bytes = *value;
    else if (key == "write_bytes")
      out.write_bytes = *value;
    else if (key == "cancelled_write_bytes")
      out.cancelled_write_bytes = *value;
  });
}

std::uint64_t parse_status_kb(std::string_view text, std::string_view prefix) {
  std::optional<std::uint64_t> found;
  for_each_line(text, [&](std::string_view line) {
    // The walk cannot be stopped early, so later lines are skipped once a value is found. A value
    // that fails to parse leaves found empty, and the next line with the prefix gets its turn.
    if (found || line.size() < 6 || line.substr(0, prefix.size()) != prefix) return;
    std::string_view v = utils::trim_ascii_whitespace(line.substr(prefix.size()));
    while (v.size() >= 2 && v.substr(v.size() - 2) == "kB") v.remove_suffix(2);
    found = parse_u64(utils::trim_ascii_whitespace(v));
  });
  return found.value_or(0);
}

ProcStats ProcStats::collect_from(const std::filesystem::path& stat,
                                  const std::filesystem::path& io,
                                  const std::filesystem::path& status) {
  ProcStats s;
  if (auto text = read_file(stat)) {
    // sysconf returns -1 on failure, which parse_stat treats as 100 ticks per second.
    const CpuTimes t = parse_stat(*text, ::sysconf(_SC_CLK_TCK));
    s.user_cpu_secs = t.user_cpu_secs;
    s.system_cpu_secs = t.system_cpu_secs;
    s.user_cpu_ticks = t.user_cpu_ticks;
    s.system_cpu_ticks = t.system_cpu_ticks;
  }
  if (auto text = read_file(io)) {
    parse_io(*text, s);
  } else {
    QV_WARN(kTarget, "Cannot read /proc/self/io — I/O stats will be zero");
  }
  if (auto text = read_file(status)) {
    s.peak_rss_kb = parse_status_kb(*text, "VmHWM:");
    s.rss_kb = parse_status_kb(*text, "VmRSS:");
    // The kB of this file are units of 1024 bytes, so 20480 kB become 20971520 bytes.
    s.peak_rss_bytes = s.peak_rss_kb * 1024;
  } else {
    QV_WARN(kTarget, "Cannot read /proc/self/status — mem_peak will be zero");
  }
  return s;
}

ProcStats ProcStats::collect() {
  return collect_from("/proc/self/stat", "/proc/self/io", "/proc/self/status");
}

}  // namespace proc_stats
