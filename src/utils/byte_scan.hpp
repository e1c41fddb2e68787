// Searches that a pass repeats every few bytes (the next white space, the next of two bytes),
// reading sixteen bytes at a time and remembering the block it read last, so that stopping
// often does not cost a new read and a call each time.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "utils/text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace utils {

// The next byte at or after `from` that is ASCII white space or `a` (with kSpaces), or that is
// `a` or `b` (without). The text may be rewritten below the offsets asked for (a pass that
// compacts a text where it stands writes only behind what it reads), never at or after them.
template <bool kSpaces>
class ByteScan {
 public:
  ByteScan(std::string_view s, char a, char b = 0) : s_(s), a_(a), b_(b) {}

  std::size_t next(std::size_t from) {
    const std::size_t n = s_.size();
#if defined(__SSE2__)
    while (from < n) {
      if (from - base_ < 16) {
        if (const unsigned m = mask_ >> (from - base_); m != 0)
          return from + static_cast<std::size_t>(__builtin_ctz(m));
        from = base_ + 16;
        continue;
      }
      if (from + 16 > n) break;
      base_ = from;
      mask_ = block_mask(s_.data() + from);
    }
#endif
    if constexpr (kSpaces) {
      return find_space_or(s_, from, a_);
    } else {
      return find_either(s_, from, a_, b_);
    }
  }

 private:
#if defined(__SSE2__)
  unsigned block_mask(const char* p) const {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_cmpeq_epi8(v, _mm_set1_epi8(a_));
    if constexpr (kSpaces) {
      // Bytes 9..13 and 32.
      const __m128i t = _mm_sub_epi8(v, _mm_set1_epi8(9));
      const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(4)), t);
      hit = _mm_or_si128(hit, _mm_or_si128(low, _mm_cmpeq_epi8(v, _mm_set1_epi8(' '))));
    } else {
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(b_)));
    }
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
  }
#endif

  std::string_view s_;
  char a_, b_;
  std::size_t base_ = static_cast<std::size_t>(-1) - 32;  // no block read yet
  unsigned mask_ = 0;
};

// Moves `k` bytes from `src` (bytes readable up to `src_end`) down to `dst`: either into another
// buffer with room for as many bytes as the source has from `src` on, or (`same_buffer`) to
// dst <= src, as when a text is compacted where it stands; nothing when they are the same
// place. The stretches between stops are mostly a few bytes long, where one 16-byte load and
// store, or else a byte loop, beats a call to memmove. The bytes stored past dst + k are left for
// the caller to overwrite: it writes its output in order.
inline void move_down(char* dst, const char* src, std::size_t k, const char* src_end,
                      bool same_buffer) noexcept {
  if (dst == src) return;
#if defined(__SSE2__)
  // The store must stay below the bytes still to be read when the buffer is shared.
  if (k <= 16 && src_end - src >= 16 && (!same_buffer || src - dst >= 16)) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
    return;
  }
#endif
  if (k > 16) {
    std::memmove(dst, src, k);
    return;
  }
  for (std::size_t i = 0; i < k; ++i) dst[i] = src[i];  // forward: safe while dst < src
}

// A set of bytes as a table, for membership tests in the per-stop decisions.
class ByteSet {
 public:
  constexpr explicit ByteSet(std::string_view bytes) {
    for (char c : bytes) in_[static_cast<unsigned char>(c)] = true;
  }
  constexpr bool has(unsigned char c) const { return in_[c]; }

 private:
  std::array<bool, 256> in_{};
};

}  // namespace utils
