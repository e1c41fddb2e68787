// Small text helpers for paths and list files, which hold bytes that need not be UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace filters::text {

bool is_valid_utf8(std::string_view bytes);

// The bytes with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Path or text in its debug form: double quotes, quotes, backslashes and control
// characters escaped, bytes that are not UTF-8 shown as \xNN.
std::string quoted(std::string_view bytes);

// The extension as the scanner uses it: the text after the last '.' of the file name,
// ASCII-lower-cased; empty when the name has no '.' after its first character or the
// extension is not valid UTF-8.
std::string lower_extension(std::string_view path);

// Strict standard base64 (A-Z a-z 0-9 + /, canonical '=' padding, no white space).
// Returns false with a message on malformed input.
bool base64_decode(std::string_view in, std::string& out, std::string& error);

}  // namespace filters::text
