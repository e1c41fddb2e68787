/*
 * Turns numbers into text and text into numbers, and does the integer power, rounding and clamping
 * that go with them. The parsers take the whole text or return nothing, which leaves the fallback
 * to the caller. intval_with_base is such a caller: it turns a failed read into 0, and for bases
 * without a prefix rule it chains parse_float_text into saturating_int.
 */
#include "php_vm_builtins/scalar_core.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "utils/hex.hpp"
#include "utils/text.hpp"

namespace php_vm::builtins::scalar {

std::string float_plain_text(double value) {
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  // Shortest round-trip digits in scientific form, then placed by the exponent.
  char buf[64];
  // The shortest scientific form of a double needs at most 24 characters (sign, 17 digits, point,
  // exponent), so the buffer cannot run out and res.ec is not checked.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  // from_chars reads a leading minus but refuses a plus, so the plus that to_chars writes is
  // stepped over.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exponent);
  // The value is 0.d1d2d3... * 10^(exponent + 1).
  const int point = exponent + 1;
  const int ndigits = static_cast<int>(digits.size());
  // For 1e-7 the digits are "1" and point is -6, so six zeros go between "0." and the 1.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= ndigits) {
    // For 1e21 point is 22 with one digit, so 21 zeros follow it.
    out += digits;
    out.append(static_cast<std::size_t>(point - ndigits), '0');
  } else {
    // For 123456.789 point is 6, which splits the nine digits after the 6.
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point), std::string::npos);
  }
  return out;
}

std::optional<double> parse_float_text(std::string_view text) {
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  std::string lower(rest);
  for (char& c : lower) c = utils::ascii_lower(c);
  if (lower == "inf" || lower == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i, ++mantissa_digits;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i, ++mantissa_digits;
  }
  // Digits on either side of the point are enough: ".5" and "5." read, "." does not.
  if (mantissa_digits == 0) return std::nullopt;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != rest.size()) return std::nullopt;
  // strtod gives the correctly rounded value, infinity on overflow and 0 on underflow; the
  // grammar above already refused everything it would read differently.
  const std::string copy(rest);
  // strtod needs a terminated string, hence the copy. The sign was cut off earlier and is put back
  // below, so "-0" gives -0.0.
  const double v = std::strtod(copy.c_str(), nullptr);
  return negative ? -v : v;
}

std::optional<std::int64_t> parse_decimal_i64(std::string_view text) {
  std::string_view digits = text;
  // The sign is dropped only for the digit check. parse_i64 gets the signed text, because the
  // magnitude of the smallest 64-bit integer does not fit without its minus.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return utils::parse_i64(text, 10);
}

std::int64_t saturating_int(double value) {
  if (std::isnan(value)) return 0;
  // The bound is 2^63, which a double holds exactly, while the largest int64 would round up to it.
  // Values at or past it must not reach the cast, where out-of-range input is undefined behaviour.
  if (value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

std::optional<std::int64_t> exact_int_pow(std::int64_t base, std::int64_t exponent) {
  if (exponent < 0 || exponent > 63) return std::nullopt;
  std::int64_t result = 1;
  std::int64_t b = base;
  std::int64_t e = exponent;
  while (true) {
    if (e & 1) {
      if (__builtin_mul_overflow(result, b, &result)) return std::nullopt;
    }
    e >>= 1;
    // Leaving before the next squaring matters: for (-2)^63 the result is complete while b is
    // 2^32, and squaring that would overflow and reject a power that fits.
    if (e == 0) break;
    // A set bit of e is still to come here, so a square that overflows means the result would too.
    if (__builtin_mul_overflow(b, b, &b)) return std::nullopt;
  }
  return result;
}

double round_to_precision(double x, std::int32_t precision) {
  auto powi = [](double b, std::uint32_t e) {
    double r = 1.0;
    while (e != 0) {
      if (e & 1) r *= b;
      b *= b;
      e >>= 1;
    }
    return r;
  };
  // A negative precision divides by a power of ten: -2 gives f = 0.01, so 1234.5678 becomes
  // 12.345678, rounds to 12 and returns as 1200. The exponent is widened before negation because
  // the smallest int32 has no positive counterpart.
  const double f =
      precision >= 0
          ? powi(10.0, static_cast<std::uint32_t>(precision))
          : 1.0 / powi(10.0, static_cast<std::uint32_t>(-static_cast<std::int64_t>(precision)));
  return std::round(x * f) / f;
}

std::int64_t intval_with_base(std::string_view text, std::int64_t base) {
  std::string_view s = utils::trim_unicode_whitespace(text);
  // Removes repeated prefixes as well, so "0x0x1" in base 16 reads as 1.
  auto strip_all = [&s](std::string_view prefix) {
    while (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  };
  switch (base) {
    case 16:
      strip_all("0x");
      strip_all("0X");
      return utils::parse_i64(s, 16).value_or(0);
    case 8:
      while (!s.empty() && s.front() == '0') s.remove_prefix(1);
      return utils::parse_i64(s, 8).value_or(0);
    case 2:
      strip_all("0b");
      strip_all("0B");
      return utils::parse_i64(s, 2).value_or(0);
    // The base itself plays no part here: "12" in base 36 gives 12, "z" gives 0 and "-2.9" gives
    // -2.
    default: {
      const auto f = parse_float_text(s);
      return f ? saturating_int(*f) : 0;
    }
  }
}

std::optional<std::uint32_t> parse_dotted_ipv4(std::string_view text) {
  std::uint32_t result = 0;
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (++parts > 4) return std::nullopt;
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Checking after each digit keeps value below 2560, so a part of any length cannot overflow,
      // while "001" still passes.
      if (value > 255) return std::nullopt;
    }
    result = (result << 8) | value;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts != 4) return std::nullopt;
  return result;
}

std::string unserialize_unescape(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    // Both digits must lie inside the text; otherwise the backslash is copied as an ordinary byte.
    // "\41" gives 4 * 16 + 1 = 65, the letter A, and the scan resumes after the pair, so a decoded
    // byte is never read as a new escape.
    if (bytes[i] == '\\' && i + 2 < bytes.size() && utils::hex::is_digit(bytes[i + 1]) &&
        utils::hex::is_digit(bytes[i + 2])) {
      out.push_back(static_cast<char>(utils::hex::digit_value(bytes[i + 1]) * 16 +
                                      utils::hex::digit_value(bytes[i + 2])));
      i += 3;
    } else {
      out.push_back(bytes[i]);
      ++i;
    }
  }
  return out;
}

}  // namespace php_vm::builtins::scalar
