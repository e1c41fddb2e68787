// The data families of the builtin library: serialisation, packing, number bases and text
// encodings, URLs, hashes and ciphers, arrays, array pointers, math and types. Each gives its
// table of (lower-case name, arm) for call_direct's one exact-match table.
#pragma once

#include <span>

#include "php_vm_builtins/entry.hpp"

namespace php_vm::builtins {

std::span<const BuiltinEntry> serialize_builtins();
std::span<const BuiltinEntry> pack_builtins();
std::span<const BuiltinEntry> encoding_builtins();
std::span<const BuiltinEntry> url_builtins();
std::span<const BuiltinEntry> hash_crypto_builtins();
std::span<const BuiltinEntry> array_build_builtins();
std::span<const BuiltinEntry> array_search_builtins();
std::span<const BuiltinEntry> array_pointer_builtins();
std::span<const BuiltinEntry> math_builtins();
std::span<const BuiltinEntry> type_builtins();

}  // namespace php_vm::builtins
