// The fixed sets of lower-case PHP function names that shape what running code believes
// exists. Names are matched exactly (no trimming, no case folding: callers lower-case the
// ASCII letters first).
//
// Thread-safety: constant data; every function is safe on any thread.
#pragma once

#include <span>
#include <string_view>

namespace php_vm::builtins {

// Whether BuiltinRegistry::has reports the name as a builtin (besides the safe string
// functions, which it asks separately).
bool is_direct_builtin(std::string_view name) noexcept;

// Whether the function_exists builtin reports the name as existing.
bool is_known_function(std::string_view name) noexcept;

// Whether call_direct has an arm for the name.
bool is_dispatch_name(std::string_view name) noexcept;

// Every name call_direct has an arm for, sorted.
std::span<const std::string_view> dispatch_names() noexcept;

}  // namespace php_vm::builtins
