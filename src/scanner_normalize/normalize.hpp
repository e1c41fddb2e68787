// Content normalisation: the form of a file's text that signatures are matched against, in
// which encodings, escapes, entities, look-alike characters and layout noise are undone.
//
// Every function here is pure, never fails and is safe to call from any number of threads;
// the only per-thread state touched is the compiled-expression cache and match-context pool of
// pcre2_utils::quick. A regular-expression rewrite that cannot compile, or whose match hits a
// limit, leaves the (rest of the) text of that step unchanged. Texts are UTF-8; "bytes" inputs
// may be anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace scanner::normalize {

// ---- Driver ----

// The normalised text of `content` (file bytes in any encoding, or text produced by
// deobfuscation when `deobfuscated` is set, which overrides both hints). `php_like` selects
// the PHP sequence; `html` selects the HTML sequence when the content is not judged PHP.
std::string normalize_content_with_hints(std::string_view content, bool deobfuscated, bool php_like,
                                         bool html);

// Whether the raw content carries a UTF-8/UTF-16/UTF-32 byte-order mark or looks like
// unmarked UTF-16 (zero bytes in alternate positions of the first four).
bool had_bom_or_utf16(std::string_view content) noexcept;

// ---- Likelihood tests (look at the first 1024 / 2048 bytes only) ----

bool is_likely_php(std::string_view content) noexcept;
bool is_likely_html(std::string_view content) noexcept;

// ---- Character-level normalisers ----

// At signs dropped; whitespace runs (with at signs right after them) dropped next to
// punctuation, otherwise one space.
std::string collapse_and_normalize(std::string_view text);
// As collapse_and_normalize, but a run at the very first byte disappears.
std::string normalize_html_whitespace(std::string_view text);
// At signs dropped, and 0x20 spaces dropped next to punctuation (looking at the input).
std::string normalize_php_content_bytes(std::string_view bytes);
// Every multi-byte character replaced by its Latin transliteration or "?". Nothing when the
// text holds no byte >= 0xC0 (the caller keeps its text).
std::optional<std::string> strip_multibyte_utf8(std::string_view text);
// The same in the text's own buffer; false (text untouched) where the above gives nothing.
bool strip_multibyte_utf8_in_place(std::string& text);
// The ASCII byte a character transliterates to, or nothing.
std::optional<char> transliterate_to_latin(char32_t c) noexcept;
// Every confusable character folded to its target.
std::string homoglyph_normalize(std::string_view text);
// Page titles that mix scripts folded with homoglyph_normalize.
std::string homoglyph_normalize_titles(std::string_view text);

// ---- Decoding passes ----

// "\xHH" and octal escapes as Latin-1 characters ("\400".."\777" give "?").
std::string decode_escapes(std::string_view text);
// "%HH" decoded as Latin-1 characters, two passes.
std::string url_decode_content(std::string_view text);
// chr(N) calls (decimal, hex, octal, xor chains) as one-character quoted strings.
std::string decode_chr_calls(std::string_view text);
// Values split at "^", each read with parse_php_int, combined with exclusive or.
int64_t compute_xor_expression(std::string_view text) noexcept;
// PHP integer literal (hex "0x", octal "0", decimal); 0 when it does not read.
int64_t parse_php_int(std::string_view text) noexcept;
// Quote, operator run ("." or "+"), quote joints removed until nothing changes.
std::string remove_string_concat(std::string_view text);

// ---- HTML entities ----

// Character references decoded repeatedly (nested ones too), at most 10 passes.
std::string decode_html_entities(std::string_view text);
// One reference ("&amp;", "&#x41;") decoded, or the input itself when it is not one we know.
std::string decode_single_entity(std::string_view reference);

// ---- Composite sequences ----

std::string normalize_like_php(std::string_view text);
std::string normalize_regex_based(std::string_view text);
// Invalid UTF-8 in `bytes` becomes U+FFFD first.
std::string normalize_deobfuscated_content(std::string_view bytes);

}  // namespace scanner::normalize
