// The builtin PHP library's entry points: the registry the evaluator asks for every call it
// does not resolve itself, the dispatch over the builtin names, and the way back for the
// text-level safe string functions.
//
// Builtins take argument values, never variables, and never change them. A call's outcome
// is a PHP value (also PHP's failure values: false, null, -1, "", []) or std::nullopt, "not
// handled": the name is unknown, the arm declines these arguments, or the run's deadline has
// passed. No builtin touches the real host: no file, process, network, clock or environment.
//
// Thread-safety: the registry has no state of its own; all state the builtins use is the
// calling thread's run state (run_state.hpp), so registries on different threads never see
// each other and any number of registries on one thread see the same state.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "php_vm_builtins/entry.hpp"

namespace php_vm::builtins {

// Requires: install_builtin_library() before a run, so that the run's deadline, the
// tokenizer's text and the safe string functions reach this library.
class BuiltinRegistry {
 public:
  // The builtin `name` (matched after lower-casing A..Z only) on `args`: the dispatch first;
  // when it does not handle the call and the deadline has not passed, the safe string
  // functions with the arguments' string forms (false when they fail). Never throws.
  [[nodiscard]] std::optional<value::PhpValue> call(std::string_view name, Args args) const;
  // As above; `*unknown` tells whether the name has neither an arm nor a safe function (no
  // route of the library can handle it, whatever the arguments).
  [[nodiscard]] std::optional<value::PhpValue> call(std::string_view name, Args args,
                                                    bool* unknown) const;

  // Whether `name` is a builtin for is_callable: the callable name set or a safe string
  // function. Runs nothing.
  bool has(std::string_view name) const;
};

// The dispatch: the arm of the exactly matching lower-case name, or not handled.
[[nodiscard]] std::optional<value::PhpValue> call_direct(std::string_view lowered_name, Args args);

// Every (name, arm) call_direct dispatches over, sorted by name.
std::span<const BuiltinEntry> direct_table();

// The registry for text callers: each text becomes a PHP string of its bytes, and the
// result's string form comes back as UTF-8 (invalid sequences as U+FFFD). The installed
// library's execute.
std::optional<std::string> registry_execute_via_vm(std::string_view name,
                                                   std::span<const std::string> args);

// Installs this library for the layers below it (hooks/library.hpp): called where an
// interpreter or a scanning engine is built. Idempotent, cheap, safe from any thread.
void install_builtin_library() noexcept;

}  // namespace php_vm::builtins
