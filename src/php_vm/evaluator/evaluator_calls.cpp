// Function call resolution and the code sinks (eval, assert).
//
// Until call resolution is built, a call evaluates its callee and arguments (their side
// effects happen as in PHP) and goes to the builtin library; what nothing handles resolves to
// null.

#include "php_vm/evaluator/evaluator.hpp"

namespace php_vm::evaluator {

Result<PhpValue> Evaluator::eval_function_call(const ast::Expr& name, const ast::ExprList& args) {
  std::string callee;
  if (const auto* lit = name.as<ast::expr::StringLiteral>()) {
    callee = lower_name(lit->value);
  } else {
    auto v = eval_expr(name);
    if (!v) return std::unexpected(std::move(v.error()));
    if (const auto* c = v->closure_if()) {
      std::vector<PhpValue> values;
      for (const auto& a : args) {
        auto r = eval_expr(a);
        if (!r) return std::unexpected(std::move(r.error()));
        values.push_back(std::move(*r));
      }
      return call_closure(*c, std::move(values));
    }
    callee = lower_name(php_string_to_string(v->to_php_string()));
  }
  std::vector<PhpValue> values;
  values.reserve(args.size());
  for (const auto& a : args) {
    auto r = eval_expr(a);
    if (!r) return std::unexpected(std::move(r.error()));
    values.push_back(std::move(*r));
  }
  return call_function_by_name(callee, std::move(values));
}

Result<PhpValue> Evaluator::call_function_by_name(std::string_view lower,
                                                  std::vector<PhpValue> args) {
  if (auto v = builtins.call(lower, args)) return std::move(*v);
  return PhpValue();
}

Result<PhpValue> Evaluator::call_closure(const value::PhpClosure& closure,
                                         std::vector<PhpValue> args) {
  return PhpValue();
}

Result<PhpValue> Evaluator::eval_eval(const ast::Expr& code) {
  auto v = eval_expr(code);
  if (!v) return std::unexpected(std::move(v.error()));
  return PhpValue();
}

}  // namespace php_vm::evaluator
