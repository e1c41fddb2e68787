// Conversions between bytes and the texts that the safe string functions exchange.
//
// A text is held as UTF-8. PHP strings are bytes; they become texts with bytes_to_latin1
// and come back through byte_view (each character's low 8 bits). "Byte text" is the text
// holding one character U+0000..U+00FF per byte.
//
// All functions are pure and thread-safe; none fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace deobfuscator::helpers::decode_ops {

// The text the bytes encode when they are valid UTF-8 as a whole (returned unchanged),
// otherwise the byte text of the bytes.
std::string bytes_to_latin1(std::string_view bytes);

// One character U+0000..U+00FF per byte, written as UTF-8.
std::string bytes_to_byte_text(std::string_view bytes);

// The byte view of a text: each character's code point modulo 256. A byte of `text` that
// does not start a well-formed UTF-8 sequence counts as one character of its own value.
std::string byte_view(std::string_view text);

// Lenient base64 for inline payloads: a strict decode of the text, then of its base64
// characters only, then of those with their trailing "=" replaced by canonical padding.
// Strict means canonical padding and zero unused bits. Gives the decoded bytes or nothing.
std::optional<std::string> decode_base64_bytes(std::string_view text);

}  // namespace deobfuscator::helpers::decode_ops
