// Text helpers shared by the command line, the configuration and content normalisation.
// All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "utils/bytes.hpp"

namespace utils {

// Removes a UTF-8 byte-order mark (a view of the tail, no copy), or converts a UTF-16 text with
// a little- or big-endian mark (even length, at least 4 bytes) to UTF-8. Anything else, and
// UTF-16 that does not decode (an unpaired surrogate), comes back unchanged.
CowBytes strip_bom_and_convert(std::string_view input);

// CR LF and a lone CR become LF. Without any CR the input comes back without copying.
CowBytes normalize_line_endings(std::string_view input);

// Trims Unicode white space (the White_Space property, read from UTF-8) at both ends.
std::string_view trim_unicode_whitespace(std::string_view s) noexcept;

// Lower-cases UTF-8 text character by character (ASCII and the simple Unicode case mappings);
// bytes that are not valid UTF-8 are copied unchanged.
std::string to_lower_unicode(std::string_view s);

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i, or returns -1
// (and leaves i) when the bytes there are not a valid, shortest-form sequence.
long decode_utf8_at(std::string_view s, std::size_t& i) noexcept;

// Appends the UTF-8 form of a code point (<= 0x10FFFF, no surrogates).
void append_utf8(std::string& out, char32_t cp);

}  // namespace utils
