// Text forms of byte strings (paths may hold any bytes) used by reports and log lines.
#pragma once

#include <string>
#include <string_view>

namespace report::text {

// The bytes as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The debug form: in double quotes, with quotes, backslashes and control characters escaped
// and bytes that are not UTF-8 shown as \xNN escapes.
std::string debug_quoted(std::string_view bytes);

// Standard Base64 with '=' padding.
std::string base64_encode(std::string_view bytes);

}  // namespace report::text
