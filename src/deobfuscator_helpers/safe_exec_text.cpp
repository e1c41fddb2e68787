/*
 * Converts text to numbers and reports a rejected text as nullopt. Signed integers go to the
 * shared parser in utils, while the unsigned and floating forms are checked here and accepted
 * whole or not at all. No state is kept between calls.
 */
#include "deobfuscator_helpers/safe_exec_text.hpp"

#include <charconv>
#include <limits>

#include "utils/text.hpp"

namespace deobfuscator::helpers::safe_exec::detail {
std::optional<int64_t> parse_signed(std::string_view s, unsigned base) {
  return utils::parse_i64(s, base);
}

std::optional<uint64_t> parse_unsigned(std::string_view s, uint64_t max) {
  std::size_t i = 0;
  // Only "+" is skipped, so "-1" fails the digit check below, and "" or a lone "+" fails the
  // length check.
  if (i < s.size() && s[i] == '+') ++i;
  if (i >= s.size()) return std::nullopt;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so v never passes max. With max 255 and v 25, digit 5 gives (255
    // - 5) / 10 = 25 and is taken; digit 6 gives 24 and is refused.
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
  // from_chars takes a leading "-" itself, so without this check "+-1" would pass as a number.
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
    // Stopping early means trailing text, as in "1.5.2" or "1e".
    if (ptr != last) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
      // Overflow saturates, underflow goes to zero, as the usual parsers do.
      bool big = false;
      const auto e = lower.find('e');
      big = e == std::string::npos || lower.find('-', e) == std::string::npos;
      v = big ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc()) {
      return std::nullopt;
    }
  }
  return negative ? -v : v;
}

}  // namespace deobfuscator::helpers::safe_exec::detail
