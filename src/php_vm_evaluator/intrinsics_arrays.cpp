// Array intrinsics that call back into PHP code or write the array variable back: the sort
// family, array_map / array_filter / array_walk, and str_replace with array arguments.
#include "php_vm_evaluator/evaluator.hpp"
#include "php_vm_evaluator/shared_steps.hpp"
#include "php_vm_evaluator_intrinsics/sort_order.hpp"
#include "php_vm_evaluator_intrinsics/str_replace.hpp"
#include "utils/error.hpp"

namespace php_vm::evaluator {

namespace {

using value::PhpArray;
using value::PhpArrayKey;
using value::PhpString;
using value::PhpValue;
using value::VmError;

// One element copied out of an array. The sorts compute an order of indexes first and then move
// keys and values out of these copies.
struct Pair {
  PhpArrayKey key;
  PhpValue value;
};

// Keeps the array's order, so index i in a computed order means its i-th element. Being a copy, it
// also stays valid while a callback changes the variable the array came from.
std::vector<Pair> snapshot(const PhpArray& arr) {
  std::vector<Pair> out;
  out.reserve(arr.size());
  for (const auto& e : arr.map()) out.push_back(Pair{e.key, e.value});
  return out;
}

}  // namespace

// ---- sorting ------------------------------------------------------------------------------

Result<PhpValue> Evaluator::eval_sort_byref(std::string_view lower, const ast::ExprList& args) {
  // Sorts by computing an order of indexes and rebuilding the array from it. Without a variable to
  // write to, or without an array in it, the call changes nothing and reports true.
  const std::string* name = plain_variable(args[0]);
  if (name == nullptr) return PhpValue::from_bool(true);
  const PhpValue held = get_var(*name);
  const PhpArray* arr = held.array_if();
  if (arr == nullptr) return PhpValue::from_bool(true);
  std::vector<PhpValue> vals;
  vals.reserve(arr->size());
  for (const auto& e : arr->map()) vals.push_back(e.value);
  std::vector<size_t> order(vals.size());
  // The identity order stands for shuffle and for arrays of fewer than two values. Shuffle
  // therefore keeps the values in place, which makes its result repeatable, and only renumbers
  // them.
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (lower != "shuffle" && vals.size() >= 2) {
    // The sort sees only the string form of each value, so 10 and "10" are equal to it. The views
    // point into these strings, which must outlive them.
    std::vector<PhpString> forms;
    forms.reserve(vals.size());
    for (const auto& v : vals) forms.push_back(v.to_php_string());
    std::vector<std::string_view> views;
    views.reserve(forms.size());
    for (const auto& f : forms) views.push_back(f.view());
    order = intrinsics::sort_by_bytes(views, lower == "rsort");
  }
  PhpArray out;
  auto& map = out.as_mut_map();
  map.reserve(vals.size());
  // Push numbers the result from 0. Values are moved out, so the order must name each index
  // exactly once.
  for (size_t i : order) map.push(std::move(vals[i]));
  set_var(*name, PhpValue(std::move(out)));
  return PhpValue::from_bool(true);
}

Result<PhpValue> Evaluator::eval_assoc_sort_byref(std::string_view lower, const ast::Expr& arg) {
  const std::string* name = plain_variable(arg);
  if (name == nullptr) return PhpValue::from_bool(true);
  const PhpValue held = get_var(*name);
  const PhpArray* arr = held.array_if();
  if (arr == nullptr) return PhpValue::from_bool(true);
  // Keys travel with their values here: ['x' => 'b', 'y' => 'a'] under asort becomes ['y' => 'a',
  // 'x' => 'b'].
  std::vector<Pair> pairs = snapshot(*arr);
  std::vector<size_t> order;
  if (lower == "ksort" || lower == "krsort") {
    // Integer keys are passed as numbers with a flag, string keys as views into `pairs`. The pairs
    // may be moved from only once the order is known.
    std::vector<intrinsics::KeyView> keys;
    keys.reserve(pairs.size());
    for (const Pair& p : pairs) {
      if (p.key.is_int()) {
        keys.push_back({true, p.key.as_int(), {}});
      } else {
        keys.push_back({false, 0, p.key.as_string().view()});
      }
    }
    order = intrinsics::sort_keys(keys, lower == "krsort");
  } else {
    // asort and arsort order by the value's string form, as eval_sort_byref does.
    std::vector<PhpString> forms;
    forms.reserve(pairs.size());
    for (const Pair& p : pairs) forms.push_back(p.value.to_php_string());
    std::vector<std::string_view> views;
    views.reserve(forms.size());
    for (const auto& f : forms) views.push_back(f.view());
    order = intrinsics::sort_by_bytes(views, lower == "arsort");
  }
  PhpArray out;
  auto& map = out.as_mut_map();
  map.reserve(pairs.size());
  // The keys come from one array and are distinct, so set adds an entry each time and the
  // insertion order becomes the sorted order.
  for (size_t i : order) map.set(std::move(pairs[i].key), std::move(pairs[i].value));
  set_var(*name, PhpValue(std::move(out)));
  return PhpValue::from_bool(true);
}

Result<PhpValue> Evaluator::eval_usort_call(std::string_view lower, const ast::ExprList& args) {
  std::vector<PhpValue> values;
  // All arguments are evaluated, the array too, so it need not be a variable; the result is then
  // simply not stored. The caller has made sure there are at least two.
  QV_TRY(values, eval_args(args));
  const PhpArray* arr = values[0].array_if();
  if (arr == nullptr) return PhpValue::from_bool(false);
  std::vector<Pair> pairs = snapshot(*arr);
  const bool by_key = lower == "uksort";
  // The comparison can only answer yes, no or stop. An error is parked here before it answers
  // nullopt, and the return after the sort relies on that: every nullopt below sets this first.
  std::optional<VmError> failure;
  auto sorted =
      intrinsics::bubble_sort(pairs.size(), [&](size_t a, size_t b) -> std::optional<bool> {
        // A bubble sort may compare a quadratic number of times, so each comparison ticks the VM,
        // and a refused tick ends the sort.
        if (auto t = vm.tick(); !t) {
          failure = std::move(t.error());
          return std::nullopt;
        }
        std::vector<PhpValue> cmp_args;
        // uksort compares keys; usort and uasort compare values.
        cmp_args.push_back(by_key ? pairs[a].key.to_value() : pairs[a].value);
        cmp_args.push_back(by_key ? pairs[b].key.to_value() : pairs[b].value);
        auto r = call_callable_value_by_name_or_closure(values[1], std::move(cmp_args));
        if (!r) {
          failure = std::move(r.error());
          return std::nullopt;
        }
        // A positive result says the first of the two belongs after the second. Zero counts as in
        // order, and so does 0.5, which to_int cuts to 0.
        return r->to_int() > 0;
      });
  if (!sorted) return std::unexpected(std::move(*failure));
  // The sorted array reaches a plain variable: usort renumbers, the other two keep keys.
  if (const std::string* name = plain_variable(args[0])) {
    PhpArray out;
    auto& map = out.as_mut_map();
    map.reserve(pairs.size());
    for (size_t i : *sorted) {
      if (lower == "usort") {
        map.push(std::move(pairs[i].value));
      } else {
        map.set(std::move(pairs[i].key), std::move(pairs[i].value));
      }
    }
    // Stored only after a complete sort: a failing comparison leaves the variable alone, and
    // anything the callback assigned to it meanwhile is overwritten.
    set_var(*name, PhpValue(std::move(out)));
  }
  return PhpValue::from_bool(true);
}

// A callable that is not a closure is taken by its text as a function name, lowercased because PHP
// function names ignore case.
Result<PhpValue> Evaluator::call_callable_value_by_name_or_closure(const PhpValue& callable,
                                                                   std::vector<PhpValue> args) {
  if (const auto* c = callable.closure_if()) return call_closure(*c, args);
  return call_function_by_name(intrinsics::ascii_lower(value_text(callable)), args);
}

// ---- array_map, array_filter, array_walk ----------------------------------------------

Result<PhpValue> Evaluator::eval_array_map(const std::vector<PhpValue>& values) {
  // With one array the keys are kept; with several the results are numbered from 0. The caller
  // guarantees the callback and at least one more value.
  const PhpValue& callback = values[0];
  if (values.size() == 2) {
    // Without a callback a single argument comes back as it is, before it is even tested for being
    // an array.
    if (callback.is_null()) return values[1];
    const PhpArray* arr = values[1].array_if();
    if (arr == nullptr) return PhpValue();
    const std::vector<Pair> items = snapshot(*arr);
    PhpArray out;
    auto& map = out.as_mut_map();
    map.reserve(items.size());
    for (const Pair& p : items) {
      // Ticks once per element, so a long array counts against the run even when the callback is a
      // builtin.
      QV_TRY_VOID(vm.tick());
      std::vector<PhpValue> one{p.value};
      PhpValue r;
      if (const auto* c = callback.closure_if()) {
        QV_TRY(r, call_closure(*c, one));
      } else if (const PhpArray* cb = callback.array_if();
                 cb && cb->get(PhpArrayKey(int64_t{0})) && cb->get(PhpArrayKey(int64_t{1}))) {
        QV_TRY(r, call_array_callback(*cb->get(PhpArrayKey(int64_t{0})),
                                      value_text(*cb->get(PhpArrayKey(int64_t{1}))), one));
      } else {
        QV_TRY(r, call_function_by_name(intrinsics::ascii_lower(value_text(callback)), one));
      }
      // The result goes under the source key: ['x' => 'ab'] mapped with strrev gives ['x' =>
      // 'ba'].
      map.set(p.key, std::move(r));
    }
    return PhpValue(std::move(out));
  }
  // Several arrays are walked side by side by position, ignoring keys. An argument that is not an
  // array becomes an empty list and so supplies nulls.
  std::vector<std::vector<PhpValue>> lists;
  size_t longest = 0;
  for (size_t i = 1; i < values.size(); ++i) {
    std::vector<PhpValue> list;
    if (const PhpArray* a = values[i].array_if()) {
      for (const auto& e : a->map()) list.push_back(e.value);
    }
    longest = std::max(longest, list.size());
    lists.push_back(std::move(list));
  }
  PhpArray out;
  auto& map = out.as_mut_map();
  const std::string name = intrinsics::ascii_lower(value_text(callback));
  for (size_t row = 0; row < longest; ++row) {
    QV_TRY_VOID(vm.tick());
    std::vector<PhpValue> cells;
    cells.reserve(lists.size());
    // Shorter lists are padded with null: for [1, 2, 3] and [4, 5] the third row is (3, null).
    for (const auto& l : lists) cells.push_back(row < l.size() ? l[row] : PhpValue());
    // A null callback zips the arrays: [1, 2] and [3, 4] give [[1, 3], [2, 4]].
    if (callback.is_null()) {
      PhpArray r;
      auto& rm = r.as_mut_map();
      for (auto& c : cells) rm.push(std::move(c));
      map.push(PhpValue(std::move(r)));
    } else {
      PhpValue r;
      QV_TRY(r, call_function_by_name(name, cells));
      map.push(std::move(r));
    }
  }
  return PhpValue(std::move(out));
}

Result<PhpValue> Evaluator::eval_array_filter(const std::vector<PhpValue>& values) {
  // eval_intrinsic_value sends array_filter here without a count check, so the empty call is
  // handled before values[0] is read.
  if (values.empty()) return PhpValue();
  const PhpArray* arr = values[0].array_if();
  if (arr == nullptr) return PhpValue();
  const std::vector<Pair> items = snapshot(*arr);
  PhpArray out;
  auto& map = out.as_mut_map();
  for (const Pair& p : items) {
    bool keep = false;
    // Without a callback an element stays if it is true in PHP's sense, so 0, "0", "" and null go.
    // No PHP code runs, and no tick is taken.
    if (values.size() == 1) {
      keep = p.value.to_bool();
    } else {
      QV_TRY_VOID(vm.tick());
      PhpValue r;
      QV_TRY(r, call_callable_value_by_name_or_closure(values[1], {p.value}));
      keep = r.to_bool();
    }
    // Kept elements retain their keys, which can leave gaps: ['a', '', 'b'] becomes [0 => 'a', 2
    // => 'b'].
    if (keep) map.set(p.key, p.value);
  }
  return PhpValue(std::move(out));
}

Result<PhpValue> Evaluator::eval_array_walk_byref(const ast::ExprList& args) {
  // Works in three steps: copy the elements, run the callback's body on each copy, then store the
  // whole array through write_back_walked. A subject that is not an array ends the call before the
  // callback expression is evaluated.
  PhpValue subject;
  QV_TRY(subject, eval_expr(args[0]));
  const PhpArray* arr = subject.array_if();
  if (arr == nullptr) return PhpValue::from_bool(true);
  PhpValue callback;
  QV_TRY(callback, eval_expr(args[1]));
  std::optional<PhpValue> extra;
  if (args.size() >= 3) {
    PhpValue x;
    QV_TRY(x, eval_expr(args[2]));
    extra = std::move(x);
  }
  std::vector<Pair> items = snapshot(*arr);
  auto arg_list = [&](const Pair& p) {
    std::vector<PhpValue> a{p.value, p.key.to_value()};
    if (extra) a.push_back(*extra);
    return a;
  };

  // Walk calls run user code here, so that whatever the body leaves in its first parameter
  // becomes the element's new value.
  const std::vector<ast::FuncParam>* params = nullptr;
  // These pointers lead into held_function or into the closure inside `callback`; both are locals
  // that last until the walk is over. Callbacks without a body to run here return from their own
  // branch, without a write-back.
  const ast::StmtList* body = nullptr;
  const std::unordered_map<std::string, PhpValue>* captured = nullptr;
  FunctionRef held_function;  // keeps the function alive if the walk redeclares it
  if (callback.is_null() || callback.is_string()) {
    const std::string name = intrinsics::ascii_lower(value_text(callback));
    if (auto fn = functions.find(name); fn != functions.end()) {
      held_function = fn->second;
      params = &held_function->params;
      body = &held_function->body;
    } else {
      // No user function has this name, so the call goes by name with copies of the elements, and
      // the array stays as it was.
      for (const Pair& p : items) {
        QV_TRY_VOID(vm.tick());
        QV_TRY_VOID(call_function_by_name(name, arg_list(p)));
      }
      return PhpValue::from_bool(true);
    }
  } else if (const auto* c = callback.closure_if()) {
    params = &c->code()->params;
    body = &c->code()->body;
    captured = &c->captured();
  } else if (const PhpArray* cb = callback.array_if();
             cb && cb->get(PhpArrayKey(int64_t{0})) && cb->get(PhpArrayKey(int64_t{1}))) {
    const PhpValue target = *cb->get(PhpArrayKey(int64_t{0}));
    const std::string method = value_text(*cb->get(PhpArrayKey(int64_t{1})));
    for (const Pair& p : items) {
      QV_TRY_VOID(vm.tick());
      QV_TRY_VOID(call_array_callback(target, method, {p.value, p.key.to_value()}));
    }
    return PhpValue::from_bool(true);
  } else {
    return PhpValue::from_bool(true);
  }

  for (Pair& p : items) {
    QV_TRY_VOID(vm.tick());
    // The refused level is taken back before returning, so call_depth still matches the calls
    // really running.
    if (++call_depth > limits::kMaxCallDepth) {
      --call_depth;
      return std::unexpected(VmError::runtime_error("maximum call depth exceeded"));
    }
    std::vector<PhpValue> a = arg_list(p);
    // Lets func_get_args and its relatives see this call's arguments, including any beyond the
    // declared parameters. It is popped together with the scope.
    call_args.push_back(a);
    Scope scope;
    if (captured != nullptr) {
      // Captured variables go in first, so a parameter of the same name replaces them.
      for (const auto& [k, v] : *captured) scope.set(k, v);
    }
    for (size_t i = 0; i < params->size(); ++i) {
      PhpValue v;
      // A parameter beyond the arguments takes its default, or null if it has none. Defaults are
      // evaluated while the caller's scope is still innermost, since the new one is pushed only
      // after this loop.
      if (i < a.size()) {
        v = a[i];
      } else if ((*params)[i].default_value) {
        // A failing default leaves the parameter null, as a walk never stops for it.
        auto d = eval_expr(*(*params)[i].default_value);
        if (d) v = std::move(*d);
      }
      scope.set((*params)[i].name, std::move(v));
    }
    scopes.push_back(std::move(scope));
    auto r = exec_stmts(*body);
    // Must come before pop_back, while the callback's scope is still the one get_var reads. A body
    // of $v = $v * 2 turns [1, 2] into [2, 4].
    if (!params->empty()) {
      p.value = get_var(params->front().name);
    }
    scopes.pop_back();
    call_args.pop_back();
    --call_depth;
    // Tested only after scope, arguments and depth are restored. A budget error ends the walk
    // before anything is written back; any other error ends just this element's call, and the walk
    // goes on.
    if (!r && is_budget_error(r.error())) return std::unexpected(std::move(r.error()));
  }

  PhpArray walked;
  auto& map = walked.as_mut_map();
  map.reserve(items.size());
  for (Pair& p : items) map.set(std::move(p.key), std::move(p.value));
  write_back_walked(args[0], PhpValue(std::move(walked)));
  return PhpValue::from_bool(true);
}

// Stores the walked array where the first argument points: $v, $$n, an entry of the globals, or an
// element of a plain variable. Other targets, and names or indexes that fail to evaluate, are left
// unwritten without an error.
void Evaluator::write_back_walked(const ast::Expr& target, PhpValue walked) {
  if (const auto* v = target.as<ast::expr::Variable>()) {
    set_var(v->name, std::move(walked));
    return;
  }
  if (const auto* vv = target.as<ast::expr::VariableVariable>()) {
    auto n = eval_expr(*vv->name);
    if (n) set_var(value_text(*n), std::move(walked));
    return;
  }
  const auto* access = target.as<ast::expr::ArrayAccess>();
  if (access == nullptr) return;
  const ast::Expr& base = *access->container;
  // The globals array can appear as its own node, as a variable of that name, or through a
  // computed name such as ${'GLOBALS'}['x']; all three lead to the same write.
  bool globals = base.is<ast::expr::Globals>();
  if (const auto* bv = base.as<ast::expr::Variable>()) {
    globals = bv->name == "GLOBALS" || bv->name == "_GLOBALS";
  }
  if (const auto* bvv = base.as<ast::expr::VariableVariable>()) {
    auto n = eval_expr(*bvv->name);
    if (!n) return;
    const std::string text = value_text(*n);
    if (text != "GLOBALS" && text != "_GLOBALS") return;
    globals = true;
  }
  auto index = eval_expr(*access->index);
  if (!index) return;
  if (globals) {
    // An index into the globals is itself a variable name, so the array goes straight into that
    // variable.
    set_var(value_text(*index), std::move(walked));
    return;
  }
  const auto* bv = base.as<ast::expr::Variable>();
  if (bv == nullptr) return;
  // Changes one element in a local value and stores the whole array again. The variable is read
  // afresh, since the callback may have replaced it; if it no longer holds an array, nothing is
  // written.
  PhpValue holder = get_var(bv->name);
  PhpArray* arr = holder.array_if();
  if (arr == nullptr) return;
  // One PHP key is one key: "1" and 1 name the same element, as in every other write.
  arr->as_mut_map().set(value::php_value_to_array_key(*index), std::move(walked));
  set_var(bv->name, std::move(holder));
}

// ---- str_replace with arrays ------------------------------------------------------------

Result<PhpValue> Evaluator::eval_str_replace_arrays(std::string_view lower,
                                                    const std::vector<PhpValue>& values) {
  // Search and replacement become plain lists, so they pair by position whatever their keys; a
  // single value becomes a list of one.
  auto as_list = [](const PhpValue& v) {
    std::vector<std::string> out;
    if (const PhpArray* a = v.array_if()) {
      out.reserve(a->size());
      for (const auto& e : a->map()) out.emplace_back(e.value.to_php_string().view());
    } else {
      out.emplace_back(v.to_php_string().view());
    }
    return out;
  };
  intrinsics::ReplacePairs pairs;
  pairs.searches = as_list(values[0]);
  pairs.replacements = as_list(values[1]);
  // 'x' and ['x'] both give a list of one, so the difference is recorded here: in PHP a plain
  // string serves every search, while an array's entries each serve only their own.
  pairs.one_replacement = !values[1].is_array();
  const auto mode =
      lower == "str_ireplace" ? intrinsics::CaseMode::kAsciiFold : intrinsics::CaseMode::kExact;
  const size_t max_size = value::run_budget().max_string_size;
  // The replacement routine learns only whether to go on, so the VM's error waits here until
  // replace_one can return it.
  std::optional<VmError> failure;
  const intrinsics::TickFn tick = [&] {
    auto t = vm.tick();
    if (!t) failure = std::move(t.error());
    return t.has_value();
  };
  auto replace_one = [&](const PhpValue& subject) -> Result<PhpValue> {
    const PhpString text = subject.to_php_string();
    auto r = intrinsics::replace_pairs(text.view(), pairs, mode, max_size, tick);
    if (!r) {
      // A stop has two causes: a refused tick, whose error was saved by the lambda above, or a
      // result beyond max_size.
      if (r.error().kind == intrinsics::ReplaceStop::Kind::kTick) {
        return std::unexpected(std::move(*failure));
      }
      return std::unexpected(VmError::string_size_limit(max_size));
    }
    return PhpValue::from_string(std::move(*r));
  };
  // Each element is replaced separately and keeps its key; a single subject gives a string instead
  // of an array.
  if (const PhpArray* subjects = values[2].array_if()) {
    PhpArray out;
    auto& map = out.as_mut_map();
    map.reserve(subjects->size());
    for (const auto& e : subjects->map()) {
      PhpValue r;
      QV_TRY(r, replace_one(e.value));
      map.set(e.key, std::move(r));
      // Each result is limited in size by itself, but many together can still be too much, so
      // memory is checked after every element.
      QV_TRY_VOID(value::check_memory());
    }
    return PhpValue(std::move(out));
  }
  return replace_one(values[2]);
}

}  // namespace php_vm::evaluator
