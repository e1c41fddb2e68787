/*
 * Parses numbers, trims whitespace and lowers case in UTF-8 text. Signed parsing, the space test
 * and trimming forward to utils, while unsigned and floating-point parsing are done here and
 * return nullopt unless the whole input fits. full_lower sends non-ASCII code points through
 * simple_lower, which uses a locale created once and shared by later calls. It can also record
 * where each output byte came from.
 */
#include "deobfuscator/helpers/safe_exec_text.hpp"

#include <locale.h>
#include <wctype.h>

#include <charconv>
#include <clocale>
#include <limits>

#include "utils/text.hpp"

namespace deobfuscator::helpers::safe_exec::detail {
namespace {

// The handle is created on first use and kept for the life of the process; a failed creation is
// remembered too, as a zero handle.
locale_t utf8_locale() {
  // glibc's C.UTF-8 carries the Unicode simple case mappings; without it only ASCII and
  // Latin-1 letters are lowered.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

uint32_t simple_lower(uint32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + 32 : cp;
  const locale_t loc = utf8_locale();
  if (loc == static_cast<locale_t>(0)) {
    // Capitals in this range sit 32 below their small forms, as 0xC9 and 0xE9 do; 0xD7 is the
    // multiplication sign and has no case.
    if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7)) return cp + 32;
    return cp;
  }
  const auto lower = static_cast<uint32_t>(towlower_l(static_cast<wint_t>(cp), loc));
  // A result that could not be encoded as UTF-8 is dropped in favour of the original code point.
  if (lower > 0x10FFFF || (lower >= 0xD800 && lower <= 0xDFFF)) return cp;
  return lower;
}

}  // namespace

std::optional<int64_t> parse_signed(std::string_view s, unsigned base) {
  return utils::parse_i64(s, base);
}

std::optional<uint64_t> parse_unsigned(std::string_view s, uint64_t max) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '+') ++i;
  if (i >= s.size()) return std::nullopt;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    // The test runs before multiplying, so v cannot wrap. With max 255, "256" stops at v = 25, d =
    // 6, since 25 > (255 - 6) / 10 = 24.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<double> parse_float(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // from_chars accepts a leading minus itself, so without this test "+-1" would parse.
  if (body.empty() || body[0] == '+' || body[0] == '-') return std::nullopt;
  std::string lower;
  for (char c : body) lower.push_back(utils::ascii_lower(c));
  double v = 0;
  if (lower == "inf" || lower == "infinity") {
    v = std::numeric_limits<double>::infinity();
  } else if (lower == "nan") {
    v = std::numeric_limits<double>::quiet_NaN();
  } else {
    // Only digits, one point and an exponent: from_chars would also take "nan(...)".
    for (char c : lower)
      if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == '+' || c == '-'))
        return std::nullopt;
    const char* first = body.data();
    const char* last = body.data() + body.size();
    auto [ptr, ec] = std::from_chars(first, last, v, std::chars_format::general);
    // Partial matches are refused: "1e" stops at the 'e'. Input with no number at all also ends
    // here, as the pointer stays at the start.
    if (ptr != last) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
      // Overflow saturates, underflow goes to zero, as the usual parsers do.
      bool big = false;
      const auto e = lower.find('e');
      // from_chars leaves v untouched on a range error, so the exponent's sign decides: "1e999"
      // gives infinity and "1e-999" gives zero.
      big = e == std::string::npos || lower.find('-', e) == std::string::npos;
      v = big ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc()) {
      return std::nullopt;
    }
  }
  // Negating at the end also gives "-0" its negative zero.
  return negative ? -v : v;
}

bool is_unicode_space(uint32_t cp) noexcept { return utils::is_unicode_space(cp); }

std::string_view trim_left(std::string_view s) noexcept {
  return utils::trim_unicode_whitespace_start(s);
}

std::string_view trim_right(std::string_view s) noexcept {
  return utils::trim_unicode_whitespace_end(s);
}

// Lowering can change byte lengths, so starts maps each output byte to the offset of its source
// character, plus a final entry for the end. "AİB" gives "a", three bytes for İ, then "b", with
// starts 0, 1, 1, 1, 3, 4.
std::string full_lower(std::string_view s, std::vector<std::size_t>* starts) {
  std::string out;
  out.reserve(s.size());
  if (starts) {
    starts->clear();
    starts->reserve(s.size() + 1);
  }
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t at = i;
    const std::size_t before = out.size();
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
      ++i;
    } else {
      const long cp = utils::decode_utf8_at(s, i);
      if (cp < 0) {
        out.push_back(s[i++]);
      } else if (cp == 0x130) {
        // The one letter whose full lower case is two characters: i and a combining dot.
        out.append("i\xCC\x87");
      } else {
        utils::append_utf8(out, static_cast<char32_t>(simple_lower(static_cast<uint32_t>(cp))));
      }
    }
    if (starts) starts->insert(starts->end(), out.size() - before, at);
  }
  if (starts) starts->push_back(s.size());
  return out;
}

}  // namespace deobfuscator::helpers::safe_exec::detail
