// Conversions between value kinds and the three string-to-number scanners under them.

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "php_vm_value/php_value.hpp"
#include "utils/hex.hpp"
#include "utils/text.hpp"

namespace php_vm::value {

namespace {

using utils::is_digit;

// Converts PhpValues to bools, integers, floats, strings, numbers and array keys, and uses the
// results to read and write elements of arrays and strings. Text takes one of two routes:
// parse_numeric_string wants the whole string to be a number, while parse_leading_int and
// parse_leading_float read a prefix and fall back to zero. arithmetic_numeric tries the strict
// route first and the lenient ones after it. Array reads go through php_value_to_array_key; string
// reads and writes share string_offset, whose result the caller must still check against the
// length. No state is kept between calls.
std::string_view skip_blanks(std::string_view s) noexcept {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim_blanks(std::string_view s) noexcept {
  s = skip_blanks(s);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Magnitude limit of a signed 64-bit value with the given sign.
constexpr uint64_t magnitude_limit(bool negative) noexcept {
  return negative ? (uint64_t{1} << 63) : static_cast<uint64_t>(INT64_MAX);
}

// Requires a magnitude no larger than magnitude_limit for the same sign; both decimal scanners
// check this digit by digit before they call it.
int64_t apply_sign(uint64_t magnitude, bool negative) noexcept {
  // Modular conversion: 2^63 with a minus sign is INT64_MIN.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

// An optional sign and one or more digits of `base`, nothing else, within int64_t.
std::optional<int64_t> parse_whole_integer(std::string_view s, int base) noexcept {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Rejects a lone sign as well as empty text, so the loop sees at least one character.
  if (s.empty()) return std::nullopt;
  const uint64_t limit = magnitude_limit(negative);
  uint64_t v = 0;
  for (char c : s) {
    int d = base == 16 ? utils::hex::digit_value(c) : (is_digit(c) ? c - '0' : -1);
    if (d < 0) return std::nullopt;
    // Tests before multiplying, so v never wraps. With the positive limit 9223372036854775807 and
    // v at 922337203685477580, a next digit 7 gives a bound equal to v and passes, while 8 lowers
    // the bound by one and is refused. With a minus sign the limit is one higher and 8 passes too.
    if (v > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return std::nullopt;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  return apply_sign(v, negative);
}

// The decimal floating-point grammar: sign? (digits ('.' digits*)? | '.' digits) exponent?
bool is_decimal_float(std::string_view s) noexcept {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  // At least one digit is needed on either side of the dot: "5." and ".5" pass, "." and "-" do
  // not.
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Trailing characters fail the match. Blanks, hexadecimal text and words such as "inf" or "nan"
  // are therefore turned away here, though strtod would accept them.
  return i == s.size();
}

// Requires: is_decimal_float(s). Rounds to nearest; overflow gives an infinity.
double read_decimal_float(std::string_view s) {
  // strtod needs a terminated text; the grammar has been checked, so it reads all of it.
  char small[64];
  // Declared outside the branch because text may point into it until strtod has returned.
  std::string big;
  const char* text;
  // The strict comparison keeps one byte for the terminator: 63 characters still fit in the stack
  // buffer, 64 go to the heap string.
  if (s.size() < sizeof(small)) {
    s.copy(small, s.size());
    small[s.size()] = '\0';
    text = small;
  } else {
    big.assign(s);
    text = big.c_str();
  }
  return std::strtod(text, nullptr);
}

}  // namespace

// Truncates toward zero and saturates at the ends of the range, so 2.9 gives 2, -2.9 gives -2 and
// 1e30 gives INT64_MAX. NaN must be caught first, since it fails both range comparisons and would
// reach the cast, which is undefined for it.
int64_t float_to_int(double d) noexcept {
  if (std::isnan(d)) return 0;
  // The bound is 2^63 itself because INT64_MAX has no exact double; the largest double below 2^63
  // still fits.
  if (d >= 9223372036854775808.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(d);  // in range: truncation is defined
}

// Reads blanks, a sign and then a digit run, ignoring whatever follows: "  -12abc" gives -12 and
// "abc" gives 0. A 0x prefix switches to hexadecimal, so "0x1Fz" gives 31. The two bases treat
// excess digits differently: hexadecimal wraps, decimal gives 0.
int64_t parse_leading_int(std::string_view s) noexcept {
  s = skip_blanks(s);
  if (s.empty()) return 0;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    uint64_t v = 0;  // wraps: only the low 64 bits of a long run survive
    for (size_t i = 2; i < s.size(); ++i) {
      int d = utils::hex::digit_value(s[i]);
      if (d < 0) break;
      v = v * 16 + static_cast<uint64_t>(d);
    }
    // The negation is done on the unsigned value, where it wraps instead of overflowing.
    return static_cast<int64_t>(negative ? 0 - v : v);
  }
  const uint64_t limit = magnitude_limit(negative);
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    if (!is_digit(c)) break;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Once set, the flag stays set, so later digits cannot bring a number that is already too
    // large back into play.
    if (overflow || v > (limit - d) / 10) {
      overflow = true;
      continue;
    }
    v = v * 10 + d;
  }
  if (overflow) return 0;
  return apply_sign(v, negative);
}

// The loop collects the longest run that could belong to a float, then the grammar check judges
// that run as a whole. "1.5abc" stops at the a and gives 1.5; "1.2.3" stops at the second dot and
// gives 1.2. A run without digits, such as "-" or ".", gives 0.0.
double parse_leading_float(std::string_view s) noexcept {
  s = skip_blanks(s);
  if (s.empty()) return 0.0;
  size_t i = 0;
  if (s[i] == '+' || s[i] == '-') ++i;
  bool seen_dot = false, seen_exp = false;
  while (i < s.size()) {
    char c = s[i];
    if (is_digit(c)) {
      // Digits need no state of their own; only the dot and the exponent may occur once, and a dot
      // cannot follow the exponent.
      ++i;
    } else if (c == '.' && !seen_dot && !seen_exp) {
      seen_dot = true;
      ++i;
    } else if ((c == 'e' || c == 'E') && !seen_exp) {
      seen_exp = true;
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    } else {
      break;
    }
  }
  std::string_view prefix = s.substr(0, i);
  if (!is_decimal_float(prefix)) return 0.0;
  return read_decimal_float(prefix);
}

// Blanks around the number are allowed, other extra text is not. The integer form is tried first,
// so "10" stays an int while "10.0" and "1e1" become floats.
std::optional<NumericValue> parse_numeric_string(std::string_view s) noexcept {
  s = trim_blanks(s);
  if (s.empty()) return std::nullopt;
  if (auto i = parse_whole_integer(s, 10)) return NumericValue::from_int(*i);
  // The search for a dot or an e keeps plain digit runs that overflow int64_t from turning into
  // floats here; they end as nullopt. "0x1e3" has an e but fails the grammar, so it falls through
  // to the hexadecimal branch and gives 483.
  if (s.find_first_of(".eE") != std::string_view::npos && is_decimal_float(s)) {
    return NumericValue::from_float(read_decimal_float(s));
  }
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    if (auto i = parse_whole_integer(s.substr(2), 16)) return NumericValue::from_int(*i);
  }
  return std::nullopt;
}

std::string float_to_php_string(double d) {
  if (std::isnan(d)) return "NAN";
  if (std::isinf(d)) return d > 0 ? "INF" : "-INF";
  // Below 1e15 the cast to int64_t is in range and exact, so whole values print without a
  // fraction: 3.0 gives "3".
  if (std::fabs(d) < 1e15 && d == std::trunc(d)) {
    return std::to_string(static_cast<int64_t>(d));  // -0.0 gives "0"
  }
  // Shortest round-trip digits, then laid out without an exponent.
  char buf[64];
  // The shortest form has at most 17 significant digits plus signs, dot and exponent, well within
  // the 64 bytes.
  auto res = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool negative = false;
  if (!sci.empty() && sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // from_chars does not accept a leading plus, which to_chars writes for exponents of zero and
  // above; left in place, it would leave exponent at 0.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out = negative ? "-" : "";
  if (exponent >= 0) {
    // The exponent counts the digits after the first one that belong before the dot. 123.5 arrives
    // as 1.235e+02: digits "1235", int_len 3, result "123.5". 1e15 has one digit and int_len 16,
    // so 15 zeros are appended.
    size_t int_len = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len);
    }
  } else {
    out += "0.";
    // For 0.00025, which arrives as 2.5e-04, this adds three zeros after "0." and the digits "25"
    // follow.
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

bool PhpValue::to_bool() const noexcept {
  switch (kind()) {
    case Kind::Null:
      return false;
    case Kind::Bool:
      return *bool_if();
    case Kind::Int:
      return *int_if() != 0;
    case Kind::Float: {
      double d = *float_if();
      return !(d == 0.0 || std::isnan(d));
    }
    case Kind::String: {
      std::string_view s = string_if()->view();
      // Only the empty string and exactly "0" are false; "0.0", "00" and " 0" are true.
      return !(s.empty() || s == "0");
    }
    case Kind::Array:
      return !array_if()->empty();
    case Kind::Object:
    case Kind::Closure:
      return true;
  }
  return false;
}

int64_t PhpValue::to_int() const noexcept {
  switch (kind()) {
    case Kind::Null:
      return 0;
    case Kind::Bool:
      return *bool_if() ? 1 : 0;
    case Kind::Int:
      return *int_if();
    case Kind::Float:
      return float_to_int(*float_if());
    case Kind::String:
      return parse_leading_int(string_if()->view());
    case Kind::Array:
      return array_if()->empty() ? 0 : 1;
    case Kind::Object:
    case Kind::Closure:
      return 1;
  }
  return 0;
}

double PhpValue::to_float() const noexcept {
  switch (kind()) {
    case Kind::Null:
      return 0.0;
    case Kind::Bool:
      return *bool_if() ? 1.0 : 0.0;
    case Kind::Int:
      // Integers beyond 2^53 in magnitude may be rounded, as a double has 53 significant bits.
      return static_cast<double>(*int_if());
    case Kind::Float:
      return *float_if();
    case Kind::String:
      return parse_leading_float(string_if()->view());
    case Kind::Array:
      return array_if()->empty() ? 0.0 : 1.0;
    case Kind::Object:
    case Kind::Closure:
      return 1.0;
  }
  return 0.0;
}

PhpString PhpValue::to_php_string() const {
  switch (kind()) {
    case Kind::Null:
      return PhpString();
    case Kind::Bool:
      return *bool_if() ? PhpString::from_latin1("1") : PhpString();
    case Kind::Int:
      return PhpString::create(std::to_string(*int_if()));
    case Kind::Float:
      return PhpString::create(float_to_php_string(*float_if()));
    case Kind::String:
      return *string_if();
    case Kind::Array:
      return PhpString::from_latin1("Array");
    case Kind::Object:
      return PhpString::from_latin1(object_if()->class_name());
    case Kind::Closure:
      return PhpString::from_latin1("Closure");
  }
  return PhpString();
}

// Returns nothing for null, arrays, objects, closures and text that is not wholly numeric.
// arithmetic_numeric differs in that it always supplies a number.
std::optional<NumericValue> PhpValue::as_numeric() const noexcept {
  switch (kind()) {
    case Kind::Bool:
      return NumericValue::from_int(*bool_if() ? 1 : 0);
    case Kind::Int:
      return NumericValue::from_int(*int_if());
    case Kind::Float:
      return NumericValue::from_float(*float_if());
    case Kind::String:
      return parse_numeric_string(string_if()->view());
    default:
      return std::nullopt;
  }
}

NumericValue PhpValue::arithmetic_numeric() const noexcept {
  switch (kind()) {
    case Kind::Bool:
      return NumericValue::from_int(*bool_if() ? 1 : 0);
    case Kind::Int:
      return NumericValue::from_int(*int_if());
    case Kind::Float:
      return NumericValue::from_float(*float_if());
    case Kind::String: {
      std::string_view s = string_if()->view();
      // Wholly numeric text keeps the kind it was parsed as; what follows handles text with a
      // numeric prefix and integers too long for int64_t.
      if (auto n = parse_numeric_string(s)) return *n;
      double f = parse_leading_float(s);
      int64_t i = parse_leading_int(s);
      if (f == 0.0 && (s.empty() || s.front() != '0')) return NumericValue::from_int(i);
      // Agreement between both scanners means an integer prefix: "5 apples" gives int 5. "2.5kg"
      // gives 2.5 against 2 and stays a float. For "99999999999999999999" the integer scan
      // overflows to 0, so the float 1e20 is returned.
      if (f == static_cast<double>(i)) return NumericValue::from_int(i);
      return NumericValue::from_float(f);
    }
    default:
      return NumericValue::from_int(0);
  }
}

PhpValue NumericValue::to_value() const {
  return is_int() ? PhpValue::from_int(int_value()) : PhpValue::from_float(float_value());
}

PhpArrayKey php_value_to_array_key(const PhpValue& v) {
  switch (v.kind()) {
    case PhpValue::Kind::Null:
      return PhpArrayKey(PhpString());
    case PhpValue::Kind::Bool:
      return PhpArrayKey(int64_t{*v.bool_if() ? 1 : 0});
    case PhpValue::Kind::Int:
      return PhpArrayKey(*v.int_if());
    case PhpValue::Kind::Float:
      return PhpArrayKey(float_to_int(*v.float_if()));
    case PhpValue::Kind::String: {
      const PhpString& s = *v.string_if();
      std::string_view t = trim_blanks(s.view());
      // Only the canonical decimal spelling of an integer names an integer key: "012",
      // "+5", "-0" and "1e3" stay strings. Digits and a sign are ASCII, so the trimmed
      // text is valid UTF-8 whenever it qualifies.
      if (!t.empty() && t.size() <= 20) {
        // Parses, prints the result again and compares, so a spelling counts only if it is the one
        // to_chars would write. The 20-character cap above is the length of INT64_MIN, the longest
        // such text.
        if (auto i = parse_whole_integer(t, 10)) {
          char buf[24];
          auto res = std::to_chars(buf, buf + sizeof(buf), *i);
          if (std::string_view(buf, static_cast<size_t>(res.ptr - buf)) == t) {
            return PhpArrayKey(*i);
          }
        }
      }
      // The key keeps the untrimmed string: " 7 " becomes the integer key 7, but " 07 " stays text
      // with its blanks.
      return PhpArrayKey(s);
    }
    case PhpValue::Kind::Array:
      return PhpArrayKey::from_bytes("Array");
    case PhpValue::Kind::Object:
    case PhpValue::Kind::Closure:
      return PhpArrayKey::from_bytes("Object");
  }
  return PhpArrayKey(int64_t{0});
}

// Negative integer, float and string keys count from the end: -1 with length 5 gives 4. The result
// is not clamped, so -7 gives -2 and 9 stays 9; both callers test the range before they index.
int64_t string_offset(const PhpValue& key, size_t length) noexcept {
  const int64_t len = static_cast<int64_t>(length);
  int64_t off = 0;
  bool may_wrap = false;
  switch (key.kind()) {
    case PhpValue::Kind::Null:
      off = 0;
      break;
    case PhpValue::Kind::Bool:
      off = *key.bool_if() ? 1 : 0;
      break;
    case PhpValue::Kind::Int:
      off = *key.int_if();
      may_wrap = true;
      break;
    case PhpValue::Kind::Float:
      off = float_to_int(*key.float_if());
      may_wrap = true;
      break;
    case PhpValue::Kind::String:
      off = parse_leading_int(key.string_if()->view());
      may_wrap = true;
      break;
    case PhpValue::Kind::Array:
      off = key.array_if()->empty() ? 0 : 1;
      break;
    case PhpValue::Kind::Object:
    case PhpValue::Kind::Closure:
      off = 1;
      break;
  }
  // Adding the length once cannot overflow: off is negative and len is non-negative.
  if (may_wrap && off < 0) off += len;
  return off;
}

// A missing array key gives a default PhpValue, whereas an offset outside a string gives an empty
// string. A string read returns one byte, not one character.
PhpValue array_access(const PhpValue& container, const PhpValue& key) {
  if (const PhpArray* a = container.array_if()) {
    const PhpValue* v = a->get(php_value_to_array_key(key));
    return v ? *v : PhpValue();
  }
  if (const PhpString* s = container.string_if()) {
    int64_t off = string_offset(key, s->size());
    if (off >= 0 && static_cast<uint64_t>(off) < s->size()) {
      return PhpValue::from_bytes(s->view().substr(static_cast<size_t>(off), 1));
    }
    return PhpValue(PhpString());
  }
  return PhpValue();
}

// Replaces a single byte and never grows the string; an offset out of range leaves it unchanged.
// Only the first byte of the converted value is used, and an empty one writes a zero byte.
void write_string_offset(PhpString& s, const PhpValue& key, const PhpValue& value) {
  int64_t off = string_offset(key, s.size());
  if (off < 0 || static_cast<uint64_t>(off) >= s.size()) return;
  PhpString text = value.to_php_string();
  // The byte is copied out before s is opened for writing, so a value that refers to the same
  // string is read in its old state.
  char byte = text.is_empty() ? '\0' : text.view()[0];
  s.as_mut_vec()[static_cast<size_t>(off)] = byte;
}

}  // namespace php_vm::value
