// Private vocabulary of the data families: positional argument access, result makers and
// the run's bounds. Header-only, used by the family files of this folder only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "php_vm_builtins/entry.hpp"
#include "php_vm_builtins_hooks/deadline.hpp"
#include "php_vm_value/php_value.hpp"
#include "php_vm_value/run_budget.hpp"

namespace php_vm::builtins::data {

using value::ArrayMap;
using value::PhpArray;
using value::PhpArrayKey;
using value::PhpString;
using value::PhpValue;
using Result = std::optional<PhpValue>;

// The argument at position i, or nullptr when the call has fewer arguments.
inline const PhpValue* arg(Args args, std::size_t i) noexcept {
  return i < args.size() ? &args[i] : nullptr;
}

inline PhpValue bool_v(bool b) noexcept { return PhpValue::from_bool(b); }
inline PhpValue int_v(std::int64_t i) noexcept { return PhpValue::from_int(i); }
inline PhpValue float_v(double d) noexcept { return PhpValue::from_float(d); }
inline PhpValue str_v(std::string bytes) { return PhpValue::from_string(std::move(bytes)); }
inline PhpValue array_v(ArrayMap map) { return PhpValue(PhpArray::from(std::move(map))); }
inline PhpValue empty_array_v() { return PhpValue(PhpArray::create()); }

// The run's largest array (entries); the interpreter's default outside a run.
inline std::size_t max_array_size() noexcept { return value::run_budget().max_array_size; }

// Whether a string result of n bytes still fits the run's string and memory bounds; callers
// ask before building results that can outgrow their arguments.
inline bool result_fits(std::size_t n) {
  return value::check_string_size(n).has_value() && value::check_memory(n).has_value();
}

inline bool deadline_passed() noexcept { return !check_vm_deadline().has_value(); }

}  // namespace php_vm::builtins::data
