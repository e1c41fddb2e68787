// parse_str and extract: data turned into variables of the running program.
#include "php_vm_evaluator/evaluator.hpp"
#include "php_vm_evaluator_intrinsics/query_string.hpp"
#include "utils/error.hpp"

namespace php_vm::evaluator {

namespace {

using value::PhpArray;
using value::PhpArrayKey;
using value::PhpString;
using value::PhpValue;
using value::VmError;

// The tick step of a query-string walk: false once the run is out of budget, with the error
// kept in `failure`.
auto ticks_into(PhpVm& vm, std::optional<VmError>& failure) {
  // The returned function holds both references, so `vm` and `failure` must outlive the walk that
  // calls it.
  return [&vm, &failure] {
    auto t = vm.tick();
    if (!t) failure = std::move(t.error());
    return t.has_value();
  };
}

}  // namespace

Result<PhpValue> Evaluator::eval_parse_str_vars(const ast::Expr& arg) {
  PhpValue input;
  QV_TRY(input, eval_expr(arg));
  const std::string text = value_text(input);
  std::optional<VmError> failure;
  intrinsics::for_each_query_pair(text, ticks_into(vm, failure), [&](intrinsics::QueryPair&& p) {
    // A key with a bracket sets nothing: "a=1&b%5B%5D=2" assigns only $a. Variables are written as
    // the walk goes, so those set before a budget failure stay set.
    if (p.key.find('[') == std::string::npos) {
      set_var(std::move(p.key), PhpValue::from_string(std::move(p.value)));
    }
    return true;
  });
  if (failure) return std::unexpected(std::move(*failure));
  return PhpValue();
}

Result<PhpValue> Evaluator::eval_parse_str_byref(const ast::ExprList& args) {
  PhpValue input;
  QV_TRY(input, eval_expr(args[0]));
  const auto* target = args[1].as<ast::expr::Variable>();
  // The string argument has been evaluated by now, so its side effects happen even when the target
  // is not a plain variable and the call returns null.
  if (target == nullptr) return PhpValue();
  const std::string text = value_text(input);
  PhpArray result;
  auto& r = result.as_mut_map();
  std::optional<VmError> failure;
  auto fail = [&](const VmError& e) {
    failure.emplace(e);
    return false;
  };
  intrinsics::for_each_query_pair(text, ticks_into(vm, failure), [&](intrinsics::QueryPair&& p) {
    const intrinsics::QueryKey key = intrinsics::classify_query_key(p.key);
    if (const auto* append = std::get_if<intrinsics::AppendKey>(&key)) {
      const PhpArrayKey base = PhpArrayKey::from_bytes(append->base);
      // The entry exists from here on, so the check below takes r.size() without adding one. A
      // scalar already under this key gives way to an array: "x=1&x[]=2" leaves x as [2].
      PhpValue& slot = r.entry(base);
      if (!slot.is_array()) {
        if (auto c = value::check_array_size(r.size()); !c) return fail(c.error());
        slot = PhpValue(PhpArray());
      }
      // Appended in place: the inner array is not copied per piece.
      auto& inner = slot.array_if()->as_mut_map();
      if (auto c = value::check_array_size(inner.size() + 1); !c) return fail(c.error());
      // Inner arrays are filled only here, with keys 0 to n-1, so the current size is the next
      // free index.
      inner.set(PhpArrayKey(static_cast<int64_t>(inner.size())),
                PhpValue::from_string(std::move(p.value)));
    } else {
      PhpArrayKey k = std::holds_alternative<intrinsics::IntKey>(key)
                          ? PhpArrayKey(std::get<intrinsics::IntKey>(key).value)
                          : PhpArrayKey::from_bytes(p.key);
      // Overwriting a key does not grow the array, so only a new key is checked against the size
      // limit.
      if (!r.contains(k)) {
        if (auto c = value::check_array_size(r.size() + 1); !c) return fail(c.error());
      }
      r.set(std::move(k), PhpValue::from_string(std::move(p.value)));
    }
    if (auto m = value::check_memory(); !m) return fail(m.error());
    return true;
  });
  if (failure) return std::unexpected(std::move(*failure));
  // Reached only after a complete walk, so a failed call leaves the target variable as it was.
  set_var(target->name, PhpValue(std::move(result)));
  return PhpValue();
}

Result<PhpValue> Evaluator::eval_extract(const PhpValue& source) {
  const PhpArray* arr = source.array_if();
  if (arr == nullptr) return PhpValue::from_int(0);
  std::vector<std::pair<std::string, PhpValue>> pairs;
  for (const auto& e : arr->map()) {
    if (!e.key.is_string()) continue;
    std::string name = php_string_to_string(e.key.as_string().view());
    if (!intrinsics::is_extractable_name(name)) continue;
    pairs.emplace_back(std::move(name), e.value);
  }
  // Written only once the source array has been walked. The strings and values are moved out, but
  // the vector keeps its length, which is the count returned below.
  for (auto& [name, v] : pairs) set_var(std::move(name), std::move(v));
  return PhpValue::from_int(static_cast<int64_t>(pairs.size()));
}

}  // namespace php_vm::evaluator
