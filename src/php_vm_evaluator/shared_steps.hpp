// Small steps that several parts of the evaluator take alike.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "php_vm/ast.hpp"
#include "php_vm_value/value.hpp"

namespace php_vm::evaluator {

// Running out of instructions or time ends the whole run: no PHP handler may catch it, and no
// callback loop may carry on past it.
inline bool is_budget_error(const value::VmError& e) noexcept {
  return e.is(value::VmError::Kind::InstructionLimit) || e.is(value::VmError::Kind::Timeout);
}

// A PHP list (keys 0, 1, ...) of the values in their order.
inline value::PhpValue list_of(std::vector<value::PhpValue> values) {
  value::PhpArray arr;
  auto& map = arr.as_mut_map();
  map.reserve(values.size());
  for (auto& v : values) map.push(std::move(v));
  return value::PhpValue(std::move(arr));
}

// The name of a plain `$name` expression, or null for anything else ($$x, $a[0], ...).
inline const std::string* plain_variable(const ast::Expr& e) {
  const auto* v = e.as<ast::expr::Variable>();
  return v ? &v->name : nullptr;
}

}  // namespace php_vm::evaluator
