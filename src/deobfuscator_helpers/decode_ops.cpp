/*
 * Turns raw bytes into UTF-8 text and back, and decodes base64 that may be badly padded or mixed
 * with other characters. bytes_to_byte_text is the fallback of bytes_to_latin1 for invalid UTF-8,
 * and byte_view reverses it one character at a time.
 */
#include "deobfuscator_helpers/decode_ops.hpp"

#include <cstdint>

#include "utils/base64.hpp"
#include "utils/text.hpp"

namespace deobfuscator::helpers::decode_ops {
namespace {

bool is_base64_char(char c) { return utils::base64::is_symbol(c) || c == '='; }

// Canonical padding and zero unused bits.
std::optional<std::string> decode_strict(std::string_view s) {
  auto r = utils::base64::decode_strict(s);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace

std::string bytes_to_byte_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out.push_back(ch);
    } else {
      // 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

std::string bytes_to_latin1(std::string_view bytes) {
  if (utils::utf8_valid(bytes)) return std::string(bytes);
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
    // The loop needs i moved past the character on success and left alone on failure, where the
    // next branch steps over one byte.
    const long cp = utils::decode_utf8_at(text, i);
    if (cp < 0) {
      out.push_back(text[i++]);
    } else {
      out.push_back(static_cast<char>(cp & 0xFF));
    }
  }
  return out;
}

std::optional<std::string> decode_base64_bytes(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (auto r = decode_strict(text)) return r;
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (is_base64_char(c)) clean.push_back(c);
  if (clean.empty()) return std::nullopt;
  if (auto r = decode_strict(clean)) return r;
  while (!clean.empty() && clean.back() == '=') clean.pop_back();
  // A length that is a multiple of 4 needs no padding, so text such as "YWJj=" or "====" ends
  // here; "YWI" goes on as "YWI=".
  if (clean.size() % 4 == 0) return std::nullopt;
  while (clean.size() % 4 != 0) clean.push_back('=');
  return decode_strict(clean);
}

}  // namespace deobfuscator::helpers::decode_ops
