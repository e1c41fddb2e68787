// Lower-case hex encoding of digests and hex decoding of database entries.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace utils::hex {

// 0..15 for [0-9a-fA-F], -1 for any other character.
constexpr int digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr bool is_digit(char c) noexcept { return digit_value(c) >= 0; }

// Two lower-case hex characters per byte, high nibble first.
std::string encode(std::span<const std::uint8_t> bytes);
inline std::string encode(const std::array<std::uint8_t, 20>& d) {
  return encode(std::span<const std::uint8_t>(d));
}
inline std::string encode(const std::array<std::uint8_t, 32>& d) {
  return encode(std::span<const std::uint8_t>(d));
}
// Same for a byte string.
std::string encode_bytes(std::string_view bytes);

// Pairs of [0-9a-fA-F]; absent for an odd length or any other character. "" gives {}.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace utils::hex
