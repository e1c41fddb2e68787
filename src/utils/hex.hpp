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
