// Size texts of the command line ("1G", "650K", "100M", "7B") to byte counts (1024-based).
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

namespace utils {

enum class SizeParseError { Empty, InvalidNumber, Overflow };

// Display text ("Empty size string", ...).
std::string_view to_string(SizeParseError e) noexcept;
// Variant name ("Empty", ...), for debug output.
std::string_view debug_name(SizeParseError e) noexcept;

// Accepts an optional "+", decimal digits and one suffix K/M/G (optionally followed by B) or B,
// letters in either case, white space around the whole text. Thread-safe, no allocation.
[[nodiscard]] std::expected<std::uint64_t, SizeParseError> parse_size(
    std::string_view text) noexcept;

}  // namespace utils
