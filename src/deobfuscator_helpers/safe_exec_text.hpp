// Private helpers of the safe string functions: number parsing. Not part of the module's
// interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace deobfuscator::helpers::safe_exec::detail {

// Optional sign, then one or more digits of `base` (2..36, letters either case), in the
// signed 64-bit range. No white space.
std::optional<int64_t> parse_signed(std::string_view s, unsigned base);
// Optional "+", then decimal digits, at most `max`.
std::optional<uint64_t> parse_unsigned(std::string_view s, uint64_t max);
// Decimal floating point, including the words for infinity and not-a-number.
std::optional<double> parse_float(std::string_view s);

}  // namespace deobfuscator::helpers::safe_exec::detail
