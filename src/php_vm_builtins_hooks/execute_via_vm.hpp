// The way back from the text-level deobfuscator into the builtin PHP library.
//
// The safe string functions sit below the builtin library, so they cannot call it directly:
// they reach it through the installed library (library.hpp), and until one is installed every
// call reports "not handled".
//
// Thread-safety: as the installed library's.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace php_vm::builtins {

// Runs the builtin `name` on `args` (UTF-8 texts that become PHP strings of their bytes) and
// gives its result's string form read as UTF-8 (invalid sequences as U+FFFD), or std::nullopt
// when the library does not handle the call or none is installed. Never throws.
std::optional<std::string> execute_via_vm(std::string_view name,
                                          std::span<const std::string> args) noexcept;

}  // namespace php_vm::builtins
