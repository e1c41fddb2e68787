// The white-space fold that several passes share. They differ in whether at signs are removed
// and join the runs, and in where a run leaves nothing at all; those are options, so that each
// caller says in one place how its output differs from the others', and each instantiation
// compiles to the loop that caller needs, with no test for the options left inside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "utils/byte_scan.hpp"
#include "utils/text.hpp"

namespace utils {

// How at signs take part in the fold.
enum class AtSigns : std::uint8_t {
  kKept,         // an ordinary byte
  kAfterSpaces,  // removed; the at signs right after a white-space run belong to that run
  kMixedInRuns,  // removed; a run is any mix of white space and at signs
};

struct RunCollapse {
  AtSigns at_signs = AtSigns::kKept;
  // A run at the very first byte leaves nothing.
  bool drop_leading_run = false;
  // A run leaves nothing after a byte of this set (the last byte of the output so far)...
  const ByteSet* drop_after = nullptr;
  // ...or before one of this set (the byte right after the run).
  const ByteSet* drop_before = nullptr;
};

// Writes `s` to `w` with every run of ASCII white space (bytes 9..13 and 32) folded to one
// space, or to nothing where the options say. `w` may be `s` itself: the output never gets
// ahead of the input. Returns the output length.
template <RunCollapse kOptions>
std::size_t collapse_runs_into(std::string_view s, char* w) noexcept {
  constexpr bool kAtSigns = kOptions.at_signs != AtSigns::kKept;
  const std::size_t n = s.size();
  const bool same_buffer = w == s.data();
  // s[from, i) is output as it stands and still to be written at w + len: a lone space that
  // stays joins it, so the text is moved once per change, not once per word.
  std::size_t len = 0, from = 0, i = 0;
  auto flush = [&](std::size_t to) {
    move_down(w + len, s.data() + from, to - from, s.data() + n, same_buffer);
    len += to - from;
  };
  ByteScan<true> stops(s, kAtSigns ? '@' : ' ');
  while (i < n) {
    i = stops.next(i);
    if (i >= n) break;
    if constexpr (kAtSigns) {
      if (s[i] == '@') {
        flush(i);
        from = ++i;
        continue;
      }
    }
    std::size_t j = i;
    if constexpr (kOptions.at_signs == AtSigns::kMixedInRuns) {
      while (j < n && (is_ascii_space(s[j]) || s[j] == '@')) ++j;
    } else {
      while (j < n && is_ascii_space(s[j])) ++j;
      if constexpr (kAtSigns) {
        while (j < n && s[j] == '@') ++j;
      }
    }
    bool drop = false;
    if constexpr (kOptions.drop_leading_run) drop = i == 0;
    if constexpr (kOptions.drop_after != nullptr) {
      // The output so far ends with the byte before the run when the stretch holds any.
      const bool pending = i > from;
      drop = drop || ((pending || len > 0) && kOptions.drop_after->has(static_cast<unsigned char>(
                                                  pending ? s[i - 1] : w[len - 1])));
    }
    if constexpr (kOptions.drop_before != nullptr) {
      drop = drop || (j < n && kOptions.drop_before->has(static_cast<unsigned char>(s[j])));
    }
    if (!drop && j == i + 1 && s[i] == ' ') {
      i = j;
      continue;
    }
    flush(i);
    if (!drop) w[len++] = ' ';
    i = from = j;
  }
  flush(n);
  return len;
}

}  // namespace utils
