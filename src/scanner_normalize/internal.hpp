// Helpers shared by the passes of this module; not part of its interface.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pcre2_utils/pcre2_utils.hpp"

namespace scanner::normalize::internal {

// A title counts as mixed-script when a byte >= 0x80 stands next to an ASCII letter, digit or
// "_" (at least 2 bytes).
bool title_is_mixed_script(std::string_view title);
// Whether "<title" occurs in any ASCII letter case.
bool icontains_title_tag(std::string_view text);
// U+0000 + v as UTF-8 (v <= 255).
void append_latin1(std::string& out, uint32_t v);
// Element i of a capture list, or nothing when absent or missing.
const std::string* cap(const pcre2_utils::CaptureList& caps, std::size_t i);
// Element 0 or the empty text.
std::string whole(const pcre2_utils::CaptureList& caps);
// The escape rule: "\xHH" and "\ooo" as Latin-1 characters ("?" above 255).
std::string escape_rule(const pcre2_utils::CaptureList& caps);
// U+914D and U+5185 become a space, U+FEFF three spaces (only texts with a byte >= 0xE0).
std::string odd_character_step(std::string text);
// normalize_like_php, taking the text over instead of copying it.
std::string normalize_like_php_owned(std::string text);
// The whitespace passes of normalize.hpp in the text's own buffer (none of them grows it).
void collapse_and_normalize_in_place(std::string& text);
void normalize_html_whitespace_in_place(std::string& text);
void normalize_php_content_bytes_in_place(std::string& text);
// url_decode_content, decode_html_entities and remove_string_concat, taking the text over: a
// pass of several rounds then holds two versions of a long text, not three.
std::string url_decode_owned(std::string text);
std::string decode_html_entities_owned(std::string text);
std::string remove_string_concat_owned(std::string text);
// decode_chr_calls taking the text over (a text without a call comes back as it is).
std::string decode_chr_calls_owned(std::string text);

// The chr() rule of normalize_regex_based: only the operand before the first "^" counts.
std::string first_operand_chr_rule(const pcre2_utils::CaptureList& caps);
inline constexpr std::string_view kEscapeExpr = R"(\\x([a-fA-F0-9]{1,2})|\\([0-7]{2,3}))";
inline constexpr std::string_view kChrExpr = R"((?i)\bchr\s*\(\s*([0-9a-fA-FxX^]+)\s*\))";

}  // namespace scanner::normalize::internal
