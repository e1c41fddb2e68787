/*
 * Finds the resident set size of this process and logs it in whole megabytes. log_rss asks
 * current_rss_kb, which loads the status file and leaves the text to parse_rss_kb. A failure at
 * either step comes back as an empty optional, and then no line is logged.
 */
#include "proc_stats/rss.hpp"

#include <cctype>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

#include "utils/log.hpp"

namespace proc_stats {
namespace {

// The log target of the RSS lines' first home (detached mode), kept so that log filters keep
// matching.
constexpr const char* kTarget = "quorvane::scanner::detached";

}  // namespace

std::optional<std::uint64_t> parse_rss_kb(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos);
    // Moves on before the prefix test, so that the continue below cannot visit the same line
    // again.
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.starts_with("VmRSS:")) continue;
    std::string_view v = line.substr(6);
    const auto trim = [](std::string_view s) {
      while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
      while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
      return s;
    };
    v = trim(v);
    if (v.ends_with(" kB")) v.remove_suffix(3);
    v = trim(v);
    // from_chars does not accept a leading plus, so it is removed by hand.
    if (v.starts_with('+')) v.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
    // The digits must reach the end of the value, so "12x" is refused, as is a number too large
    // for 64 bits.
    if (ec != std::errc{} || end != v.data() + v.size() || v.empty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> current_rss_kb() {
  std::ifstream in("/proc/self/status", std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse_rss_kb(text);
}

void log_rss(std::string_view label) {
  // The division drops the remainder: 421888 kB are logged as 412 MB, and 1023 kB as 0 MB.
  if (const auto kb = current_rss_kb()) QV_INFO(kTarget, "[RSS] {} — {} MB", label, *kb / 1024);
}

}  // namespace proc_stats
