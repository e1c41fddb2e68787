// The builtin families: each gives its table of (lower-case name, arm). call_direct joins
// them into one exact-match table; a name appears in exactly one family.
#pragma once

#include <span>

#include "php_vm_builtins/entry.hpp"

namespace php_vm::builtins {

// Simulated host: the running file, the clock and identity, the refused calls.
std::span<const BuiltinEntry> host_file_builtins();
std::span<const BuiltinEntry> host_identity_builtins();
std::span<const BuiltinEntry> host_refused_builtins();

// Strings: search and comparison; case, trimming, splitting, joining, padding; formatting
// and escaping; replacement and translation; regular expressions.
std::span<const BuiltinEntry> string_search_builtins();
std::span<const BuiltinEntry> string_shape_builtins();
std::span<const BuiltinEntry> format_builtins();
std::span<const BuiltinEntry> replace_builtins();
std::span<const BuiltinEntry> regex_builtins();

// Arms that other code calls by name.
[[nodiscard]] std::optional<value::PhpValue> builtin_pathinfo(Args args);
[[nodiscard]] std::optional<value::PhpValue> builtin_substr(Args args);
[[nodiscard]] std::optional<value::PhpValue> builtin_strpos(Args args);
[[nodiscard]] std::optional<value::PhpValue> builtin_stripos(Args args);
[[nodiscard]] std::optional<value::PhpValue> builtin_substr_count(Args args);
[[nodiscard]] std::optional<value::PhpValue> builtin_explode(Args args);
[[nodiscard]] std::optional<value::PhpValue> builtin_str_split(Args args);
[[nodiscard]] std::optional<value::PhpValue> builtin_str_word_count(Args args);
[[nodiscard]] std::optional<value::PhpValue> builtin_str_repeat(Args args);
[[nodiscard]] std::optional<value::PhpValue> builtin_str_pad(Args args);
[[nodiscard]] std::optional<value::PhpValue> builtin_sprintf(Args args);
[[nodiscard]] std::optional<value::PhpValue> builtin_number_format(Args args);
[[nodiscard]] std::optional<value::PhpValue> builtin_addcslashes(Args args);
[[nodiscard]] std::optional<value::PhpValue> builtin_strip_tags(Args args);
[[nodiscard]] std::optional<value::PhpValue> builtin_strtr(Args args);
[[nodiscard]] std::optional<value::PhpValue> builtin_str_replace(Args args);
[[nodiscard]] std::optional<value::PhpValue> builtin_str_ireplace(Args args);
[[nodiscard]] std::optional<value::PhpValue> builtin_substr_replace(Args args);
[[nodiscard]] std::optional<value::PhpValue> builtin_str_getcsv(Args args);
[[nodiscard]] std::optional<value::PhpValue> builtin_preg_match(Args args);
[[nodiscard]] std::optional<value::PhpValue> builtin_preg_match_all(Args args);
[[nodiscard]] std::optional<value::PhpValue> builtin_preg_split(Args args);
// `lowered_name` tells ereg_replace from eregi_replace (case-insensitive).
[[nodiscard]] std::optional<value::PhpValue> builtin_ereg_replace(std::string_view lowered_name,
                                                                  Args args);

}  // namespace php_vm::builtins
