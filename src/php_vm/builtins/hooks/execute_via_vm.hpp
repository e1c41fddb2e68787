// The way back from the text-level deobfuscator into the builtin PHP library.
//
// The safe string functions sit below the builtin library, so they cannot call it directly:
// the library installs its entry here once at start-up, and until it has done so every
// call reports "not handled".
//
// Thread-safety: the installed entry is published atomically; install it before other
// threads call execute_via_vm (or accept that early calls report "not handled").
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace php_vm::builtins {

// Runs the builtin `name` on `args` (UTF-8 texts that become PHP strings of their bytes) and
// gives its result's string form read as UTF-8 (invalid sequences as U+FFFD), or
// std::nullopt when the library does not handle the call. Must not throw.
using ExecuteViaVmFn = std::optional<std::string> (*)(std::string_view name,
                                                      std::span<const std::string> args);

// Installs the builtin library's entry; nullptr removes it again (tests).
void install_execute_via_vm(ExecuteViaVmFn fn) noexcept;

// Forwards to the installed entry; std::nullopt while none is installed. Never throws.
std::optional<std::string> execute_via_vm(std::string_view name,
                                          std::span<const std::string> args) noexcept;

}  // namespace php_vm::builtins
