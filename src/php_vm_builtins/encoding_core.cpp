/*
 * Converts between bytes, numbers and their text forms, each routine building a fresh string or
 * number from a view and sharing no mutable state. Number bases go through a common 64-bit parser
 * on the way in and one unsigned digit writer on the way out. The text codecs are single forward
 * passes. Strict readers (hex, dotted IPv4) return nothing for malformed input, while the URL,
 * uuencode and quoted-printable decoders keep what they can and never fail.
 */
#include "php_vm_builtins/encoding_core.hpp"

#include <array>

#include "php_vm_builtins/scalar_core.hpp"
#include "utils/hex.hpp"
#include "utils/text.hpp"

namespace php_vm::builtins::encoding {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
// The index is the digit's value, which is enough for bases up to 36.
constexpr char kLowerDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// The blanks PHP's numeric readers skip: vertical tab is not one of them.
constexpr bool is_php_blank(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The result points into the caller's bytes and must not outlive them; a text of blanks only gives
// an empty view.
std::string_view trim_php_blanks(std::string_view s) noexcept {
  while (!s.empty() && is_php_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_php_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Requires a base in 2..36: 0 would divide by zero, 1 would never end the loop, and above 36 the
// digit table runs out.
std::string unsigned_in_base(std::uint64_t v, unsigned base) {
  if (v == 0) return "0";
  // Base 2 is the longest case, one digit for each of the 64 bits. Digits arrive lowest first, so
  // the buffer is read backwards afterwards.
  std::array<char, 64> buf{};
  std::size_t n = 0;
  while (v != 0) {
    buf[n++] = kLowerDigits[v % base];
    v /= base;
  }
  std::string out;
  out.reserve(n);
  while (n > 0) out.push_back(buf[--n]);
  return out;
}

}  // namespace

std::int64_t base_text_to_int(std::string_view text, unsigned base) {
  // Digits and signs are ASCII, so a text that parses is valid UTF-8 as a whole.
  return utils::parse_i64(trim_php_blanks(text), base).value_or(0);
}

std::string int_to_base_text(std::int64_t number, unsigned base) {
  // The cast wraps modulo 2^64, so a negative number prints as its two's complement and never with
  // a minus sign.
  return unsigned_in_base(static_cast<std::uint64_t>(number), base);
}

std::optional<std::string> base_convert(std::string_view text, std::int64_t from_base,
                                        std::int64_t to_base) {
  // Narrowing comes before the range check, so 4294967298 counts as base 2.
  const auto from = static_cast<std::int32_t>(from_base);
  const auto to = static_cast<std::int32_t>(to_base);
  if (from < 2 || from > 36 || to < 2 || to > 36) return std::nullopt;
  const std::string lossy = utils::utf8_lossy(text);
  const std::string_view trimmed = utils::trim_unicode_whitespace(lossy);
  std::int64_t value = 0;
  if (auto v = utils::parse_i64(trimmed, static_cast<unsigned>(from))) {
    value = *v;
  } else {
    std::string digits;
    // Fallback when the text as a whole is no number: keep just the characters that are digits in
    // the source base. In base 16, "1g7" becomes "17", giving 23. A minus sign is dropped here
    // too.
    for (char c : lossy) {
      if (utils::digit_in_base(c, static_cast<unsigned>(from)) >= 0) digits.push_back(c);
    }
    if (digits.empty()) return std::string("0");
    // Digits alone can still exceed the signed 64-bit range, and then the value is 0.
    value = utils::parse_i64(digits, static_cast<unsigned>(from)).value_or(0);
  }
  // Base 10 keeps the sign; other bases write the magnitude, so -255 gives "-255" in base 10 but
  // "11111111" in base 2.
  if (to == 10) return std::to_string(value);
  // Negating in unsigned arithmetic keeps the smallest int64 defined: it yields 2^63, where a
  // signed negation would overflow.
  const std::uint64_t magnitude =
      value < 0 ? ~static_cast<std::uint64_t>(value) + 1 : static_cast<std::uint64_t>(value);
  return unsigned_in_base(magnitude, static_cast<unsigned>(to));
}

std::string bin2hex(std::string_view bytes) { return utils::hex::encode_bytes(bytes); }

// Empty text decodes to an empty string, which differs from nothing, the answer for malformed
// text.
std::optional<std::string> hex2bin(std::string_view text) {
  auto decoded = utils::hex::decode(text);
  if (!decoded) return std::nullopt;
  return std::string(decoded->begin(), decoded->end());
}

std::string str_rot13(std::string_view bytes) {
  std::string out(bytes);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    // Clearing bit 0x20 folds lower case onto upper case, so one range test serves both, while the
    // shift applies to the unfolded byte and keeps its case: 'n' tests as 'N' and becomes 'a'.
    // Bytes from 0x80 up keep their top bit and match neither range.
    const unsigned upper = u & ~0x20u;
    if (upper >= 'A' && upper <= 'M') {
      c = static_cast<char>(u + 13);
    } else if (upper >= 'N' && upper <= 'Z') {
      c = static_cast<char>(u - 13);
    }
  }
  return out;
}

std::string url_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    // Explicit ranges keep the answer independent of the C locale, unlike isalnum.
    const bool plain = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(c);
    } else {
      out.push_back('%');
      // Indexing goes through the unsigned copy, because a plain char may be negative for bytes
      // from 0x80 up.
      out.push_back(kUpperHex[u >> 4]);
      out.push_back(kUpperHex[u & 15]);
    }
  }
  return out;
}

std::string uuencode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() / 3 * 4 + bytes.size() / 45 * 2 + 8);
  auto sextet = [](unsigned v) { return static_cast<char>((v & 63) + 0x20); };
  for (std::size_t start = 0; start < bytes.size(); start += 45) {
    const std::string_view chunk = bytes.substr(start, 45);
    // The line opens with its byte count shifted by 0x20, so a full line of 45 starts with 'M'.
    out.push_back(static_cast<char>(chunk.size() + 0x20));
    for (std::size_t i = 0; i < chunk.size(); i += 3) {
      const unsigned b0 = static_cast<unsigned char>(chunk[i]);
      // Bytes past the end count as zero to fill the group; the line's byte count lets the decoder
      // drop them again.
      const unsigned b1 = i + 1 < chunk.size() ? static_cast<unsigned char>(chunk[i + 1]) : 0;
      const unsigned b2 = i + 2 < chunk.size() ? static_cast<unsigned char>(chunk[i + 2]) : 0;
      // Three bytes make 24 bits, cut into four sextets: "Cat" is 0x436174, giving 16, 54, 5 and
      // 52, written as "0V%T".
      const unsigned group = (b0 << 16) | (b1 << 8) | b2;
      out.push_back(sextet(group >> 18));
      out.push_back(sextet(group >> 12));
      out.push_back(sextet(group >> 6));
      out.push_back(sextet(group));
    }
    out.push_back('\n');
  }
  out += " \n";
  return out;
}

std::string uudecode(std::string_view text) {
  std::string out;
  // The mask makes space and backtick both read as 0, and keeps any other byte within 0..63.
  auto val = [&](std::size_t i) {
    return static_cast<unsigned>((static_cast<unsigned char>(text[i]) - 0x20u) & 63u);
  };
  std::size_t i = 0;
  const std::size_t len = text.size();
  while (true) {
    while (i < len && (text[i] == '\n' || text[i] == '\r')) ++i;
    if (i >= len) break;
    const unsigned n = val(i);
    ++i;
    // A zero count is the closing line; text after it is ignored.
    if (n == 0) break;
    unsigned produced = 0;
    bool ended = false;
    while (produced < n) {
      // A group needs four characters. When fewer remain, decoding stops and the bytes already
      // produced are kept.
      if (i + 3 >= len) {
        ended = true;
        break;
      }
      const unsigned group = (val(i) << 18) | (val(i + 1) << 12) | (val(i + 2) << 6) | val(i + 3);
      i += 4;
      const char decoded[3] = {static_cast<char>(group >> 16), static_cast<char>(group >> 8),
                               static_cast<char>(group)};
      // Stopping at n discards the filler bytes of a line's last group.
      for (int k = 0; k < 3 && produced < n; ++k, ++produced) out.push_back(decoded[k]);
    }
    if (ended) break;
    while (i < len && text[i] != '\n' && text[i] != '\r') ++i;
  }
  return out;
}

std::string quoted_printable_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  // Counts characters on the current output line, so that soft breaks fall in time.
  std::size_t column = 0;
  for (char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n' || c == '\r') {
      out.push_back(c);
      column = 0;
    } else if (c == '\t' || (u >= 0x20 && u <= 0x7E && c != '=')) {
      // At most 75 characters stand before a break, leaving room for the '=' that ends the line.
      if (column >= 75) {
        out += "=\r\n";
        column = 0;
      }
      out.push_back(c);
      column += 1;
    } else {
      // An escape is never split: starting at column 72 it ends at 75, but from 73 on it would
      // leave no room for the '='.
      if (column >= 73) {
        out += "=\r\n";
        column = 0;
      }
      out.push_back('=');
      out.push_back(kUpperHex[u >> 4]);
      out.push_back(kUpperHex[u & 15]);
      column += 3;
    }
  }
  return out;
}

std::string quoted_printable_decode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c != '=') {
      out.push_back(c);
      continue;
    }
    // The hex pair is tried first, then the two soft-break forms, which vanish from the output. An
    // '=' that fits none of them is copied as it stands.
    if (i + 2 < bytes.size() && utils::hex::is_digit(bytes[i + 1]) &&
        utils::hex::is_digit(bytes[i + 2])) {
      out.push_back(static_cast<char>(utils::hex::digit_value(bytes[i + 1]) * 16 +
                                      utils::hex::digit_value(bytes[i + 2])));
      i += 2;
    } else if (i + 1 < bytes.size() && bytes[i + 1] == '\n') {
      i += 1;
    } else if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') {
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::int64_t> ip2long(std::string_view text) {
  if (!utils::utf8_valid(text)) return std::nullopt;
  const auto v = scalar::parse_dotted_ipv4(text);
  if (!v) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

std::string long2ip(std::int64_t number) {
  // Reduces modulo 2^32, so -1 prints as 255.255.255.255.
  const auto v = static_cast<std::uint32_t>(number);
  return std::to_string(v >> 24) + '.' + std::to_string((v >> 16) & 255) + '.' +
         std::to_string((v >> 8) & 255) + '.' + std::to_string(v & 255);
}

}  // namespace php_vm::builtins::encoding

namespace php_vm::builtins {

std::string url_decode_bytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // One pass, and decoded bytes are not looked at again: "%2541" gives "%41", not "A".
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < bytes.size() && utils::hex::is_digit(bytes[i + 1]) &&
               utils::hex::is_digit(bytes[i + 2])) {
      out.push_back(static_cast<char>(utils::hex::digit_value(bytes[i + 1]) * 16 +
                                      utils::hex::digit_value(bytes[i + 2])));
      // Skips the two digits; the loop's own step passes the '%'.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace php_vm::builtins
