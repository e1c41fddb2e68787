// Value-independent pieces of the serialisation, math and type builtins: number texts in
// both directions, integer powers, rounding, intval with a base and the dotted-IPv4 test of
// filter_var. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace php_vm::builtins::scalar {

// A finite double as the shortest decimal that reads back to it, never in exponent form:
// 1.0 gives "1", 0.1 "0.1", 1e21 a 1 and 21 zeros, -0.0 "-0". Requires a finite value.
std::string float_plain_text(double value);

// A decimal floating-point text as a whole: optional sign, digits with an optional point and
// an optional exponent, or inf / infinity / nan in any letter case. Nothing for anything else
// (blanks included).
std::optional<double> parse_float_text(std::string_view text);

// An optional sign and decimal digits only, in the signed 64-bit range.
std::optional<std::int64_t> parse_decimal_i64(std::string_view text);

// Truncation toward zero, saturated at the 64-bit range; NaN gives 0.
std::int64_t saturating_int(double value);

// The exact power for an exponent 0..63 when it fits 64 bits; nothing otherwise.
std::optional<std::int64_t> exact_int_pow(std::int64_t base, std::int64_t exponent);

// round(x * 10^p) / 10^p with halves away from zero and 10^p by repeated squaring.
double round_to_precision(double x, std::int32_t precision);

// intval with a base other than 10: prefix rules for 16, 8 and 2, the float reading for any
// other base; 0 for text that does not read.
std::int64_t intval_with_base(std::string_view text, std::int64_t base);

// Four dot-separated parts, each an optional '+' and decimal digits worth at most 255
// (leading zeros allowed), as one 32-bit number; nothing for anything else.
std::optional<std::uint32_t> parse_dotted_ipv4(std::string_view text);

// The S form of serialised strings: a backslash and two hex digits become that byte.
std::string unserialize_unescape(std::string_view bytes);

}  // namespace php_vm::builtins::scalar
