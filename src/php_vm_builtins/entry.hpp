#pragma once
#include <optional>
#include <span>
#include <string_view>

#include "php_vm_value/value.hpp"

namespace php_vm::builtins {
using Args = std::span<const value::PhpValue>;
// Not handled is std::nullopt; PHP failure values (false, null, ...) are present values.
using BuiltinFn = std::optional<value::PhpValue> (*)(Args args);
struct BuiltinEntry {
  std::string_view name;
  BuiltinFn fn;
};
}  // namespace php_vm::builtins
