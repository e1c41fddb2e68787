/*
 * Byte-level helpers for PHP strings: replacing, splitting, trimming, ASCII case change and
 * ordering, all without regard to character encoding. bytes_split and trim_ascii return views into
 * the caller's data, which must outlive them, while the replacing and case functions build new
 * strings. Only bytes_replace is bounded, by a length limit and by the VM deadline.
 */
#include "php_vm/builtins/bytes.hpp"

#include "php_vm/builtins/hooks/deadline.hpp"
#include "php_vm/builtins/limits.hpp"

namespace php_vm::builtins {

// Gives nullopt as soon as the result would exceed max_len. Replacing a with bb in aXa under a
// limit of 4 stops at the second match, since 2 + 1 + 2 is 5.
std::optional<std::string> bytes_replace(std::string_view haystack, std::string_view needle,
                                         std::string_view replacement, std::size_t max_len) {
  if (needle.empty() || needle.size() > haystack.size()) {
    if (haystack.size() > max_len) return std::nullopt;
    return std::string(haystack);
  }
  std::string out;
  out.reserve(std::min(haystack.size(), max_len));
  std::size_t p = 0;
  // Appending a byte at a time would be slow; copy the run before each match in one go,
  // but still look at the deadline on every multiple of the interval that the scan passes.
  const std::size_t interval = limits::kReplaceDeadlineInterval;
  std::size_t next_check = 0;
  while (p + needle.size() <= haystack.size()) {
    if (p >= next_check) {
      // A passed deadline is no error: the scan stops and the rest is copied unreplaced after the
      // loop.
      if (!check_vm_deadline()) break;
      next_check = (p / interval + 1) * interval;
    }
    // Matches of this round start in [p, window_end) but may end beyond it, so the searched text
    // reaches needle.size() - 1 bytes further.
    const std::size_t window_end = std::min(next_check, haystack.size() - needle.size() + 1);
    const std::size_t hit = haystack.substr(0, window_end + needle.size() - 1).find(needle, p);
    if (hit == std::string_view::npos || hit >= window_end) {
      if (out.size() + (window_end - p) > max_len) return std::nullopt;
      out.append(haystack.substr(p, window_end - p));
      p = window_end;
      continue;
    }
    if (out.size() + (hit - p) + replacement.size() > max_len) return std::nullopt;
    out.append(haystack.substr(p, hit - p));
    out.append(replacement);
    p = hit + needle.size();
  }
  if (out.size() + (haystack.size() - p) > max_len) return std::nullopt;
  out.append(haystack.substr(p));
  return out;
}

std::vector<std::string_view> bytes_split(std::string_view data, std::string_view separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t hit = data.find(separator, start);
    if (hit == std::string_view::npos) break;
    // Neighbouring separators give empty pieces: a,,b splits into a, an empty piece and b.
    pieces.push_back(data.substr(start, hit - start));
    start = hit + separator.size();
  }
  pieces.push_back(data.substr(start));
  return pieces;
}

namespace {
constexpr bool is_trim_blank(char c) noexcept {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}
}  // namespace

std::string_view trim_ascii(std::string_view bytes) noexcept {
  while (!bytes.empty() && is_trim_blank(bytes.front())) bytes.remove_prefix(1);
  while (!bytes.empty() && is_trim_blank(bytes.back())) bytes.remove_suffix(1);
  return bytes;
}

// Tests only A to Z, so the locale plays no part and UTF-8 sequences stay whole.
std::string ascii_lower_copy(std::string_view bytes) {
  std::string out(bytes);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper_copy(std::string_view bytes) {
  std::string out(bytes);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

int byte_order(std::string_view a, std::string_view b) noexcept {
  const int c = a.compare(b);  // char_traits<char>::compare orders bytes as unsigned
  // compare promises only a sign, so it is reduced to -1, 0 or 1.
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace php_vm::builtins
