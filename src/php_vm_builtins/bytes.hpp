// Byte-string routines shared by several builtin families. Strings are raw bytes: no
// encoding is assumed and only the ASCII letters fold.
//
// All functions are pure apart from reading the calling thread's run deadline, and
// thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace php_vm::builtins {

// First position at or after `from` where `needle` stands in `haystack`, npos when none (an
// empty needle stands at `from` when from <= haystack.size()). Linear in the haystack for any
// needle, unlike a naive search, so hostile arguments cannot make one call quadratic.
std::size_t find_bytes(std::string_view haystack, std::string_view needle,
                       std::size_t from = 0) noexcept;
// Last position where a non-empty `needle` stands in `haystack`, npos when none.
std::size_t rfind_bytes(std::string_view haystack, std::string_view needle);

// `haystack` with every non-overlapping occurrence of `needle`, found left to right,
// replaced by `replacement`. Once the run's deadline has passed (looked at on every 4,096th
// scan position the scan passes) the rest of the haystack is copied unchanged. An empty needle, or
// one longer than the haystack, gives a copy. A result that would exceed `max_len` bytes gives
// nothing (checked while building, so at most `max_len` bytes are ever held).
std::optional<std::string> bytes_replace(std::string_view haystack, std::string_view needle,
                                         std::string_view replacement, std::size_t max_len);

// The general form behind bytes_replace and the case-insensitive replacement: matches of
// `needle` are looked for in `searched` (a same-length view of `original`, such as its
// lower-cased copy) and replaced in `original`. Nothing when the result would exceed
// `max_len`; `timed_out` when the deadline stopped the scan (the rest is then unchanged).
struct ReplaceScan {
  std::string text;
  bool timed_out = false;
};
std::optional<ReplaceScan> replace_scan(std::string_view original, std::string_view searched,
                                        std::string_view needle, std::string_view replacement,
                                        std::size_t max_len);

// The pieces of `data` between the non-overlapping occurrences of `separator` (not empty),
// left to right; always one more piece than occurrences, empty pieces kept.
// Requires: !separator.empty().
std::vector<std::string_view> bytes_split(std::string_view data, std::string_view separator);

// `bytes` without leading and trailing tab, line feed, form feed, carriage return and space.
std::string_view trim_ascii(std::string_view bytes) noexcept;

// A copy with A..Z turned into a..z (resp. a..z into A..Z); every other byte unchanged.
std::string ascii_lower_copy(std::string_view bytes);
std::string ascii_upper_copy(std::string_view bytes);

// -1, 0 or 1 by unsigned byte order (a prefix compares below the longer string).
int byte_order(std::string_view a, std::string_view b) noexcept;

}  // namespace php_vm::builtins
