// Cheap byte-level tests that decide whether a file's content (as read, before any
// normalisation) is worth running in the PHP interpreter. Plain case-sensitive substring
// tests unless stated otherwise; no regular expressions; the text is never changed.
// Pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace scanner::heuristics {

// The text shows an eval-family sink together with obfuscation, or (without a sink) a
// small text full of chr() calls or \x escapes.
bool looks_like_obfuscated_php(std::string_view text) noexcept;

// "create_function" in a letter case other than all lower case.
bool has_case_insensitive_create_function(std::string_view text) noexcept;
// A preg_replace call followed within 200 bytes by "/" and letters holding an "e".
bool has_preg_replace_e(std::string_view text) noexcept;
// The globals-array layout of a known PHP encoder.
bool has_sourcecop_pattern(std::string_view text) noexcept;
// A file-writing call together with a decoder.
bool has_dropper_pattern(std::string_view text) noexcept;
// A function name appended piecewise (".= 'se'", ...) next to a decoder.
bool has_string_built_eval(std::string_view text) noexcept;
// create_function or eval spelled as concatenated quoted pieces.
bool has_concat_function_call(std::string_view text) noexcept;

// A commercially encoded file or binary content that the interpreter cannot run.
bool is_ioncube_or_binary(std::string_view text) noexcept;

// Non-overlapping occurrences of `word`, searched left to right (0 for an empty word).
size_t count_occurrences(std::string_view text, std::string_view word) noexcept;
// count_occurrences(text, word) >= at_least, searching no further than the at_least-th one.
bool occurs_at_least(std::string_view text, std::string_view word, size_t at_least) noexcept;

}  // namespace scanner::heuristics
