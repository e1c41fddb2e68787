// Small text helpers of the content pipeline's log lines.
#pragma once

#include <string>
#include <string_view>

namespace scanner::content_text {

// The debug form of a path or text: in double quotes, with quotes, backslashes and control
// characters escaped and bytes that are not UTF-8 shown as \xNN escapes.
std::string debug_quoted(std::string_view bytes);

}  // namespace scanner::content_text
