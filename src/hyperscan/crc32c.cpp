/*
 * Computes CRC-32C over a byte range, by processor instruction where the running machine has it
 * and by table otherwise. Both ways must give the same value.
 */
#include "hyperscan/crc32c.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace hyperscan::crc32c {
namespace {

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t by_instruction(const unsigned char* p,
                                                               std::size_t n) noexcept {
  std::uint64_t c = 0;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    // Copied because p may be unaligned.
    std::memcpy(&w, p, 8);
    c = _mm_crc32_u64(c, w);
  }
  auto c32 = static_cast<std::uint32_t>(c);
  // The tail of up to 7 bytes: 17 bytes make two words and one single byte.
  for (; n > 0; ++p, --n) c32 = _mm_crc32_u8(c32, *p);
  return c32;
}

bool has_instruction() noexcept {
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}
#endif

}  // namespace

std::uint32_t checksum_by_table(const unsigned char* p, std::size_t n) noexcept {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      // The mask is all ones when the low bit is set and zero otherwise, so the polynomial is
      // applied without a branch.
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1u)));
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0;
  for (std::size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFFu] ^ (c >> 8);
  return c;
}

std::uint32_t checksum(const unsigned char* p, std::size_t n) noexcept {
#if defined(__x86_64__)
  if (has_instruction()) return by_instruction(p, n);
#endif
  return checksum_by_table(p, n);
}

}  // namespace hyperscan::crc32c
