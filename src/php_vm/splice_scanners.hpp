// Light lexical scanners over raw PHP file bytes, used to cut an obfuscated file into the clean
// code before its wrapper, the wrapper itself and the clean code after it. No tokenizer and no
// parse tree: the inputs are hostile and often not valid PHP, so every scanner is a single
// bounded pass that accepts any bytes.
//
// Shared lexical terms: blanks are space, tab, line feed, form feed and carriage return (never
// vertical tab or NUL); an identifier byte is an ASCII letter, digit or underscore; a quoted
// string is single- or double-quoted with backslash taking the next byte (no heredoc); line
// comments are "//" or "#" up to the next line feed; block comments run from "/*" through the
// next "*/" or to the end. Case-insensitive matches fold ASCII letters only.
//
// All functions are pure, never fail, and every offset they return lies within their input.
// Thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "utils/text.hpp"

namespace php_vm {

// Space, tab, line feed, form feed, carriage return.
using utils::is_blank;
constexpr bool is_ident_byte(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
// True when `lit` stands at `pos` (false past the end).
bool starts_at(std::string_view s, size_t pos, std::string_view lit) noexcept;
// Offset just past the quoted string opening at `i`; the length of the text when it is not
// closed.
size_t skip_quoted(std::string_view s, size_t i) noexcept;
// Offset just past the block comment opening at `i` ("/*"); the length when unterminated.
size_t skip_block_comment(std::string_view s, size_t i) noexcept;
std::string_view trim_blanks(std::string_view s) noexcept;
std::string_view trim_blanks_start(std::string_view s) noexcept;
std::string_view trim_blanks_end(std::string_view s) noexcept;
// Bytes that are not blanks.
size_t count_non_blank(std::string_view s) noexcept;

// True when the text shows any sign of obfuscation: one of the decoder or sink words (any
// case), the self-reading "$_F=__FILE__" (exact) or "file(__file__)" (any case), or a "\x"
// escape.
bool contains_obfuscation_pattern(std::string_view text) noexcept;

// Length of the harmless code before the first obfuscation call (or the first long string
// literal), ending at a semicolon; 0 when that prefix is too short, too long, has fewer than
// `min_semicolons` semicolons or itself looks obfuscated.
size_t find_clean_prefix_boundary_inner(std::string_view text, size_t min_semicolons) noexcept;

// The text without the comments that lie in PHP code (and without block comments in markup);
// strings and everything else are kept byte for byte.
std::string strip_block_comments(std::string_view text);

// Offset where plain define/include/global code resumes after a statement end, when at least
// 20 non-blank bytes follow there.
std::optional<size_t> find_clean_code_suffix(std::string_view text) noexcept;

// The last statement before a close tag when it is a "die" or "exit" near the end of `text`.
std::optional<std::string_view> find_pre_close_statement(std::string_view text) noexcept;

// Whether the text from a close tag on carries at least 15 significant bytes (comments and a
// final close tag not counted).
bool has_meaningful_suffix(std::string_view text) noexcept;

// Offset of the first "?>" in code (outside strings and comments), after a leading open tag.
std::optional<size_t> find_top_level_close_tag(std::string_view text) noexcept;

// Removes a "?> <?php" seam (blanks without line breaks between) at the start of the text.
std::string strip_leading_close_open(std::string_view text);

// The text with an obfuscator's set-up code removed from its start: simple initialisations,
// eval calls right before __halt_compiler, and function definitions. A suffix of the input;
// the input itself when nothing was removed.
std::string_view strip_obfuscation_cleanup(std::string_view text) noexcept;

// The text after an eval construct with the obfuscator's leftovers removed; a slice of it
// (empty when only leftovers or data remain).
std::string_view strip_obfuscation_wrapper(std::string_view text) noexcept;

// From `start`, skips to the end of the next brace block (braces in strings ignored) and a
// directly following ";". (false, offset) when a ";" or "?>" comes before the "{" or the
// block is not closed.
std::pair<bool, size_t> skip_brace_block(std::string_view text, size_t start) noexcept;

// A line comment that follows the last statement of the text, up to the end of its line.
std::optional<std::string> find_trailing_comment(std::string_view text);

// Offset of the first occurrence of `lower_lit` (written in lower case) at or after `from`,
// ASCII case folded; npos when there is none.
size_t find_caseless(std::string_view text, std::string_view lower_lit, size_t from = 0) noexcept;

}  // namespace php_vm
