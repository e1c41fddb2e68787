/*
 * Turns a size text into a byte count by working inward from the end: white space is trimmed, the
 * suffix is cut off and picks a multiplier, and what remains must be decimal digits after an
 * optional plus. Failures come back as a SizeParseError, which two switches map to a display text
 * or a variant name.
 */
#include "utils/size.hpp"

#include "utils/text.hpp"

namespace utils {

std::string_view to_string(SizeParseError e) noexcept {
  switch (e) {
    case SizeParseError::Empty:
      return "Empty size string";
    case SizeParseError::InvalidNumber:
      return "Invalid number in size string";
    case SizeParseError::Overflow:
      return "Size value overflow";
  }
  return "Invalid number in size string";
}

std::string_view debug_name(SizeParseError e) noexcept {
  switch (e) {
    case SizeParseError::Empty:
      return "Empty";
    case SizeParseError::InvalidNumber:
      return "InvalidNumber";
    case SizeParseError::Overflow:
      return "Overflow";
  }
  return "InvalidNumber";
}

namespace {

// 0 means "no unit letter"; it cannot be mistaken for a factor.
std::uint64_t multiplier_of(char c) {
  switch (c) {
    case 'K':
    case 'k':
      return 1024ull;
    case 'M':
    case 'm':
      return 1024ull * 1024;
    case 'G':
    case 'g':
      return 1024ull * 1024 * 1024;
    default:
      return 0;
  }
}

}  // namespace

std::expected<std::uint64_t, SizeParseError> parse_size(std::string_view text) noexcept {
  std::string_view s = trim_unicode_whitespace(text);
  if (s.empty()) return std::unexpected(SizeParseError::Empty);

  std::uint64_t mult = 1;
  const char last = s.back();
  if (std::uint64_t m = multiplier_of(last); m != 0) {
    mult = m;
    s.remove_suffix(1);
  } else if (last == 'B' || last == 'b') {
    // The B goes first, then a unit letter before it: "2mB" becomes "2m", then "2" with 1048576,
    // giving 2097152.
    s.remove_suffix(1);
    if (!s.empty()) {
      if (std::uint64_t m2 = multiplier_of(s.back()); m2 != 0) {
        mult = m2;
        s.remove_suffix(1);
      }
    }
  }
  if (s.empty()) return std::unexpected(SizeParseError::InvalidNumber);

  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::unexpected(SizeParseError::InvalidNumber);
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::unexpected(SizeParseError::InvalidNumber);
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication so that it cannot wrap. For a last digit of 6 the bound is
    // 1844674407370955160, so "18446744073709551616" stops here as InvalidNumber.
    if (value > (UINT64_MAX - digit) / 10) return std::unexpected(SizeParseError::InvalidNumber);
    value = value * 10 + digit;
  }
  // Overflow is kept for the product: UINT64_MAX / 2^30 is 17179869183, so "17179869184G" fails.
  if (mult != 1 && value > UINT64_MAX / mult) return std::unexpected(SizeParseError::Overflow);
  return value * mult;
}

}  // namespace utils
