// Unescaping and folding operations on text used by the safe functions, the goto
// untangler and the content normalisers. Pure, reentrant, never fail.
#pragma once

#include <string>
#include <string_view>

namespace deobfuscator::helpers::string_ops {

// C-style unescaping of the text's UTF-8 bytes; the result bytes read as UTF-8 with
// invalid sequences as U+FFFD (so "\xe9" alone gives U+FFFD).
std::string stripcslashes(std::string_view text);

// The same unescaping over raw bytes, giving byte text ("\xe9" gives U+00E9).
std::string stripcslashes_latin1(std::string_view bytes);

// The same unescaping over UTF-8 text: the text's own characters are kept and a byte that
// an escape produces becomes the character of that value ("\xe9" and "é" both give "é").
std::string stripcslashes_text(std::string_view text);

// "+" becomes a blank and "%XX" the character U+00XX; malformed escapes are copied.
std::string urldecode(std::string_view text);

// Removes every quote, optional white space, run of "." or "+", optional white space,
// quote, until nothing changes: 'ev'.'al' becomes 'eval'.
std::string concat_strings_in_content(std::string_view text);
// The same, taking the text over: it is folded where it stands.
std::string concat_strings_in_content_owned(std::string text);

}  // namespace deobfuscator::helpers::string_ops
