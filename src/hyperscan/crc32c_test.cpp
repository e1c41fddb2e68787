#include "hyperscan/crc32c.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

namespace hyperscan::crc32c {
namespace {

std::uint32_t of(const std::string& s) {
  return checksum(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// Bit by bit from the polynomial, the definition both forms must agree with.
std::uint32_t by_bits(const std::string& s) {
  std::uint32_t c = 0;
  for (unsigned char b : s) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1u)));
  }
  return c;
}

TEST(Crc32c, InstructionAndTableAgreeWithTheDefinition) {
  // Without the usual initial and final inversions (whose check value is 0xE3069283).
  EXPECT_EQ(of(""), 0u);
  EXPECT_EQ(of("123456789"), 0x58E3FA20u);
  EXPECT_EQ(by_bits("123456789"), 0x58E3FA20u);
  std::mt19937 rng(7);
  for (std::size_t len : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 65u, 1000u, 4099u}) {
    std::string s(len, '\0');
    for (auto& ch : s) ch = static_cast<char>(rng());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    EXPECT_EQ(checksum(p, len), by_bits(s)) << len;
    EXPECT_EQ(checksum_by_table(p, len), by_bits(s)) << len;
    // Unaligned starts take the same path.
    EXPECT_EQ(checksum(p + 1, len - 1), by_bits(s.substr(1))) << len;
  }
}

}  // namespace
}  // namespace hyperscan::crc32c
