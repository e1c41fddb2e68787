// The way from the PHP tokenizer to the builtin library's run state: every text the
// tokenizer reads is offered here, and the library keeps the first one of a run as the
// running file that its file functions serve.
//
// The tokenizer sits below the builtin library, so the library installs its receiver here
// once at start-up; until then set_vm_file_source does nothing.
//
// Thread-safety: the installed receiver is published atomically; the receiver itself works
// on the calling thread's run state.
#pragma once

#include <string_view>

namespace php_vm::builtins {

// Receives one text (its raw bytes). Must not throw.
using FileSourceFn = void (*)(std::string_view code);

// Installs the builtin library's receiver; nullptr removes it again (tests).
void install_file_source(FileSourceFn fn) noexcept;

// Hands `code` to the installed receiver; does nothing while none is installed.
void set_vm_file_source(std::string_view code) noexcept;

}  // namespace php_vm::builtins
