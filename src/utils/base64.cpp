/*
 * Converts between bytes and text by packing three bytes, or four 6-bit values, into one 24-bit
 * number and slicing it the other way. Both directions draw on one alphabet string, from which the
 * decode table is built at compile time. Decoding stops at the first fault and returns its kind
 * and position, which can then be turned into a message.
 */
#include "utils/base64.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace utils::base64 {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> t{};
  // Zero is the value of 'A', so characters outside the alphabet need -1.
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kDecode = make_decode_table();

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto at = [&](std::size_t k) {
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended over the other
    // bits.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(kAlphabet[n >> 18]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One byte left fills two symbols: "f" is 0x66, giving 25 'Z' and 32 'g', then "==". Two bytes
    // fill three symbols.
    std::uint32_t n = at(i) << 16;
    if (rest == 2) n |= at(i + 1) << 8;
    out.push_back(kAlphabet[n >> 18]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::expected<std::string, DecodeError> decode_strict(std::string_view text) {
  // Checked first, so every group below has four characters to read.
  if (text.size() % 4 != 0) {
    return std::unexpected(DecodeError{DecodeError::Kind::kLength, text.size(), 0});
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::uint32_t v[4];
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // A misplaced '=' has -1 in the table and fails here too; `pad > 0` refuses a symbol after
      // padding, as in "Zm=v".
      if (pad > 0 || kDecode[c] < 0) {
        return std::unexpected(DecodeError{DecodeError::Kind::kSymbol, i + k, c});
      }
      v[k] = static_cast<std::uint32_t>(kDecode[c]);
    }
    const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // The low 8 or 16 bits belong to bytes that are not output. In "Zh==" the 'h' is 33, which
    // leaves 0x1000 there, while 'g' (32) leaves zero.
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) {
      // The last symbol before the padding: index 2 of the group with one '=', index 1 with two.
      const std::size_t at = i + 3 - static_cast<std::size_t>(pad);
      return std::unexpected(
          DecodeError{DecodeError::Kind::kLastSymbol, at, static_cast<unsigned char>(text[at])});
    }
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

std::string describe(const DecodeError& e) {
  switch (e.kind) {
    case DecodeError::Kind::kLength:
      return fmt::format("Invalid input length {}", e.offset);
    case DecodeError::Kind::kSymbol:
      return fmt::format("Invalid symbol {}, offset {}.", static_cast<int>(e.byte), e.offset);
    case DecodeError::Kind::kLastSymbol:
      break;
  }
  return fmt::format("Invalid last symbol, offset {}.", e.offset);
}

}  // namespace utils::base64
