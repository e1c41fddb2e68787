// The way from the PHP tokenizer to the builtin library's run state: every text the
// tokenizer reads is offered here, and the library keeps the first one of a run as the
// running file that its file functions serve.
//
// The tokenizer sits below the builtin library, so it reaches it through the installed library
// (library.hpp); while none is installed set_vm_file_source does nothing.
//
// Thread-safety: as the installed library's, which works on the calling thread's run state.
#pragma once

#include <string_view>

namespace php_vm::builtins {

// Hands `code` to the installed library; does nothing while none is installed.
void set_vm_file_source(std::string_view code) noexcept;

}  // namespace php_vm::builtins
