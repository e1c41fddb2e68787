/*
 * Searches, replaces, splits, trims, changes ASCII case and compares, all on raw bytes with no
 * regard to encoding or locale. Backward search, replacement and splitting all rest on the one
 * forward search, which keeps their scanning linear. Replacement alone carries a length cap and a
 * deadline, since its output can outgrow its input. Splitting and trimming return views into the
 * caller's bytes, which must outlive them.
 */
#include "php_vm_builtins/bytes.hpp"

#include <string.h>

#include <algorithm>

#include "php_vm_builtins/limits.hpp"
#include "php_vm_builtins_hooks/deadline.hpp"

namespace php_vm::builtins {

std::size_t find_bytes(std::string_view haystack, std::string_view needle,
                       std::size_t from) noexcept {
  // This test comes first because the sizes are unsigned: the subtraction two lines down would
  // wrap if from lay past the end.
  if (from > haystack.size()) return std::string_view::npos;
  if (needle.empty()) return from;
  if (needle.size() > haystack.size() - from) return std::string_view::npos;
  // glibc's memmem is linear-time (two-way for long needles).
  const void* hit =
      memmem(haystack.data() + from, haystack.size() - from, needle.data(), needle.size());
  if (hit == nullptr) return std::string_view::npos;
  return static_cast<std::size_t>(static_cast<const char*>(hit) - haystack.data());
}

// An empty needle gives npos here, while find_bytes answers with the start position. Longer
// needles cost a reversed copy of both strings in exchange for a linear scan.
std::size_t rfind_bytes(std::string_view haystack, std::string_view needle) {
  if (needle.empty() || needle.size() > haystack.size()) return std::string_view::npos;
  if (needle.size() == 1) return haystack.rfind(needle[0]);
  // The last occurrence is the first one in the reversed strings.
  const std::string rev_hay(haystack.rbegin(), haystack.rend());
  const std::string rev_needle(needle.rbegin(), needle.rend());
  const std::size_t p = find_bytes(rev_hay, rev_needle);
  if (p == std::string_view::npos) return p;
  // Turns the reversed position back: "ab" in "abcab" is "ba" at 0 in "bacba", so the result is 5
  // - 0 - 2 = 3.
  return haystack.size() - p - needle.size();
}

// No value means the result would exceed max_len. A scan cut short by the deadline still returns
// its text, without the timed_out flag.
std::optional<std::string> bytes_replace(std::string_view haystack, std::string_view needle,
                                         std::string_view replacement, std::size_t max_len) {
  auto r = replace_scan(haystack, haystack, needle, replacement, max_len);
  if (!r) return std::nullopt;
  return std::move(r->text);
}

// Matches are found in searched but bytes are copied from original, so both must have the same
// length and matching offsets. A lower-cased copy as searched gives a case-insensitive replace
// that keeps the original's case.
std::optional<ReplaceScan> replace_scan(std::string_view original, std::string_view searched,
                                        std::string_view needle, std::string_view replacement,
                                        std::size_t max_len) {
  ReplaceScan r;
  if (needle.empty() || needle.size() > searched.size()) {
    if (original.size() > max_len) return std::nullopt;
    r.text.assign(original);
    return r;
  }
  r.text.reserve(std::min(original.size(), max_len));
  const std::size_t interval = limits::kReplaceDeadlineInterval;
  std::size_t p = 0;
  std::size_t next_check = 0;  // position 0 is a checkpoint too
  while (p + needle.size() <= searched.size()) {
    const std::size_t hit = find_bytes(searched, needle, p);
    // The checkpoints the scan passes on its way to the next match (or the end) are due now;
    // once the deadline has passed, that match and everything after it stay as they are.
    const std::size_t reach = hit == std::string_view::npos ? searched.size() - needle.size() : hit;
    if (reach >= next_check) {
      if (!check_vm_deadline()) {
        r.timed_out = true;
        break;
      }
      // Moves to the first multiple of the interval beyond reach, so a long jump costs one clock
      // check however many checkpoints it crossed. With an interval of 100, a reach of 250 gives
      // 300.
      next_check = (reach / interval + 1) * interval;
    }
    if (hit == std::string_view::npos) break;
    // Tested before appending, so the text never grows past max_len.
    if (r.text.size() + (hit - p) + replacement.size() > max_len) return std::nullopt;
    r.text.append(original.substr(p, hit - p));
    r.text.append(replacement);
    // Matches don't overlap and replacements aren't searched again: "aa" to "b" turns "aaa" into
    // "ba".
    p = hit + needle.size();
  }
  // The untouched tail counts towards the cap too, also after a timeout.
  if (r.text.size() + (original.size() - p) > max_len) return std::nullopt;
  r.text.append(original.substr(p));
  return r;
}

// n separators give n + 1 pieces, and empty data gives one empty piece. The separator must not be
// empty: find_bytes would return start each time and the loop would never advance.
std::vector<std::string_view> bytes_split(std::string_view data, std::string_view separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t hit = find_bytes(data, separator, start);
    if (hit == std::string_view::npos) break;
    pieces.push_back(data.substr(start, hit - start));
    start = hit + separator.size();
  }
  pieces.push_back(data.substr(start));
  return pieces;
}

namespace {
// Vertical tab and NUL are not in this set, although PHP's own trim removes both by default.
constexpr bool is_trim_blank(char c) noexcept {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}
}  // namespace

std::string_view trim_ascii(std::string_view bytes) noexcept {
  while (!bytes.empty() && is_trim_blank(bytes.front())) bytes.remove_prefix(1);
  while (!bytes.empty() && is_trim_blank(bytes.back())) bytes.remove_suffix(1);
  return bytes;
}

// Length and offsets stay the same and bytes above 127 are untouched, so a position found in the
// copy is valid in the source.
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
  // compare promises only a sign, so it is reduced to -1, 0 or 1. A prefix sorts before the longer
  // string.
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace php_vm::builtins
