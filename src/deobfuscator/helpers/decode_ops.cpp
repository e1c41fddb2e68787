/*
 * Converts raw bytes to and from text and decodes base64. bytes_to_byte_text spells each byte as
 * one code point from U+0000 to U+00FF in UTF-8, and byte_view turns such text back into bytes.
 * bytes_to_latin1 and utf8_lossy instead keep well-formed UTF-8 and differ in how they treat the
 * rest. The base64 path tries a strict decode first, then retries on filtered and re-padded input.
 * Functions that walk UTF-8 pass their index to utils::decode_utf8_at, relying on it to advance
 * past a good sequence and stay put on a negative result.
 */
#include "deobfuscator/helpers/decode_ops.hpp"

#include <array>
#include <cstdint>

#include "utils/text.hpp"

namespace deobfuscator::helpers::decode_ops {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_decode_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = make_decode_table();

// '=' maps to -1 in the table, so it needs its own test to survive filtering.
bool is_base64_char(unsigned char c) { return kDecode[c] >= 0 || c == '='; }

// Canonical padding and zero unused bits.
std::optional<std::string> decode_strict(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (std::size_t g = 0; g < s.size(); g += 4) {
    const bool last = g + 4 == s.size();
    int vals[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const auto c = static_cast<unsigned char>(s[g + k]);
      if (c == '=') {
        // Padding may fill only the last two places of the final group, because one output byte
        // needs at least two symbols.
        if (!last || k < 2) return std::nullopt;
        vals[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || kDecode[c] < 0) return std::nullopt;
      vals[k] = kDecode[c];
    }
    const uint32_t bits = (static_cast<uint32_t>(vals[0]) << 18) |
                          (static_cast<uint32_t>(vals[1]) << 12) |
                          (static_cast<uint32_t>(vals[2]) << 6) | static_cast<uint32_t>(vals[3]);
    // "TQ==" packs to 0x4D0000 and yields "M"; "TR==" packs to 0x4D1000, and its leftover bits
    // make it fail.
    if (pad == 2 && (bits & 0xFFFF) != 0) return std::nullopt;
    if (pad == 1 && (bits & 0xFF) != 0) return std::nullopt;
    out.push_back(static_cast<char>(bits >> 16));
    if (pad < 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(bits & 0xFF));
  }
  return out;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    if (utils::decode_utf8_at(bytes, i) < 0) return false;
  }
  return true;
}

std::string bytes_to_byte_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out.push_back(ch);
    } else {
      // Byte 0xE9 becomes C3 A9: the top two bits go into the lead byte, the low six into the
      // continuation byte.
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

// Input that is already valid UTF-8 stays as it is, so C3 A9 remains one character here, while
// bytes_to_byte_text would make two of it.
std::string bytes_to_latin1(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  return bytes_to_byte_text(bytes);
}

std::string byte_view(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(text[i++]);
      continue;
    }
    const long cp = utils::decode_utf8_at(text, i);
    if (cp < 0) {
      out.push_back(text[i++]);
    } else {
      // Code points above U+00FF keep only their low byte, so U+0141 becomes 0x41.
      out.push_back(static_cast<char>(cp & 0xFF));
    }
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(bytes[i++]);
      continue;
    }
    const std::size_t start = i;
    if (utils::decode_utf8_at(bytes, i) >= 0) {
      out.append(bytes.substr(start, i - start));
      continue;
    }
    // One replacement per maximal ill-formed prefix: a lead byte and the continuation bytes
    // that still fit its sequence; a stray byte on its own.
    std::size_t need = 0;
    // These bounds apply to the second byte only, where they exclude overlong forms, surrogates
    // and values past U+10FFFF; later bytes use the full continuation range.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b == 0xE0) need = 2, lo = 0xA0;
    else if (b >= 0xE1 && b <= 0xEC) need = 2;
    else if (b == 0xED) need = 2, hi = 0x9F;
    else if (b >= 0xEE && b <= 0xEF) need = 2;
    else if (b == 0xF0) need = 3, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) need = 3;
    else if (b == 0xF4) need = 3, hi = 0x8F;
    ++i;
    for (std::size_t k = 0; k < need && i < bytes.size(); ++k) {
      const auto c = static_cast<unsigned char>(bytes[i]);
      // The byte that does not fit is left for the outer loop, so E2 82 41 gives one replacement
      // character followed by "A".
      if (c < lo || c > hi) break;
      ++i;
      lo = 0x80;
      hi = 0xBF;
    }
    out.append("\xEF\xBF\xBD");
  }
  return out;
}

std::optional<std::string> decode_base64_bytes(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (auto r = decode_strict(text)) return r;
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (is_base64_char(static_cast<unsigned char>(c))) clean.push_back(c);
  if (clean.empty()) return std::nullopt;
  if (auto r = decode_strict(clean)) return r;
  while (!clean.empty() && clean.back() == '=') clean.pop_back();
  // Only missing padding is repaired: "TWE" becomes "TWE=" and decodes to "Ma". A remainder of one
  // would need three '=', which decode_strict refuses.
  if (clean.size() % 4 == 0) return std::nullopt;
  while (clean.size() % 4 != 0) clean.push_back('=');
  return decode_strict(clean);
}

}  // namespace deobfuscator::helpers::decode_ops
