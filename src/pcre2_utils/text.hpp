// UTF-8 helpers of the PCRE2 layer: matching runs byte by byte, so texts taken out of a
// subject are repaired before they are handed on as text.
#pragma once

#include <string>
#include <string_view>

namespace pcre2_utils {

// The bytes decoded as UTF-8, each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs, <= U+10FFFF).
bool utf8_valid(std::string_view bytes) noexcept;

}  // namespace pcre2_utils
