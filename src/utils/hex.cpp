/*
 * Turns bytes into lower-case hex text and back. Both encoders share one template, while decoding
 * relies on digit_value and gives up at the first bad pair.
 */
#include "utils/hex.hpp"

namespace utils::hex {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

template <typename Byte>
std::string encode_impl(const Byte* p, std::size_t n) {
  std::string out(n * 2, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    // Going through an unsigned byte keeps the shift from yielding a negative index when Byte is a
    // signed char.
    const auto b = static_cast<std::uint8_t>(p[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0x0F];
  }
  return out;
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  return encode_impl(bytes.data(), bytes.size());
}

std::string encode_bytes(std::string_view bytes) { return encode_impl(bytes.data(), bytes.size()); }

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit_value(text[i]);
    const int lo = digit_value(text[i + 1]);
    // A bad digit is -1, so it must be caught before the shift. For "0a" the pair is 0 and 10,
    // giving 0x0A.
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  return out;
}

}  // namespace utils::hex
