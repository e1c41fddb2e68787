// Text helpers of the signature engine: Unicode white space and lower-casing, line splitting
// of database texts, strict Base64, and the quoted form of paths in log lines and errors.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace signatures::text {

bool is_blank(std::string_view s) noexcept;

// Splits at LF; one CR right before an LF goes with it; a non-empty tail is a last line.
std::vector<std::string_view> lines(std::string_view s);

// Reverses the order of the characters (code points) of UTF-8 text.
std::string reverse_chars(std::string_view s);
// ROT13 of ASCII letters; everything else unchanged.
std::string rot13(std::string_view s);

// Standard alphabet, canonical "=" padding, zero trailing bits, nothing else allowed.
[[nodiscard]] utils::Result<std::string> base64_decode(std::string_view s);

// A path as a double-quoted string with \" \\ \n \r \t \0 and \u{..} / \xNN escapes.
std::string quoted(const std::filesystem::path& path);
std::string quoted(std::string_view s);

}  // namespace signatures::text
