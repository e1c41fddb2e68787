// The evaluator's own functions: the PHP functions that read or write the caller's variables,
// the evaluator's tables or the output buffers, or call back into PHP code, which the builtin
// library (it sees values only) cannot serve.
#include <algorithm>

#include "php_vm_builtins/registry.hpp"
#include "php_vm_evaluator/evaluator.hpp"
#include "php_vm_evaluator/shared_steps.hpp"
#include "utils/error.hpp"

namespace php_vm::evaluator {

namespace {

using value::PhpArray;
using value::PhpArrayKey;
using value::PhpObject;
using value::PhpString;
using value::PhpValue;
using value::VmError;

// Names is_callable and function_exists accept besides user functions and builtins.
constexpr std::string_view kCallableIntrinsics[] = {
    "array_filter",
    "array_map",
    "array_pop",
    "array_push",
    "array_shift",
    "array_splice",
    "array_unshift",
    "array_walk",
    "arsort",
    "asort",
    "assert",
    "call_user_func",
    "call_user_func_array",
    "class_exists",
    "create_function",
    "define",
    "defined",
    "eval",
    "extract",
    "func_get_arg",
    "func_get_args",
    "func_num_args",
    "function_exists",
    "get_defined_vars",
    "is_callable",
    "krsort",
    "ksort",
    "method_exists",
    "ob_end_clean",
    "ob_end_flush",
    "ob_get_clean",
    "ob_get_contents",
    "ob_start",
    "parse_str",
    "preg_replace",
    "preg_replace_callback",
    "property_exists",
    "register_shutdown_function",
    "rsort",
    "set_error_handler",
    "shuffle",
    "sort",
    "trigger_error",
    "uasort",
    "uksort",
    "user_error",
    "usort",
};

}  // namespace

// Goes through PHP's own string conversion, so a value that is not a string still works as a name:
// the integer 12 gives "12".
std::string Evaluator::value_text(const PhpValue& v) {
  return php_string_to_string(v.to_php_string().view());
}

// Reads the variable by name instead of evaluating the expression, so when eval_intrinsic_expr
// declines a call on this answer, the argument has not been evaluated yet.
bool Evaluator::holds_array_variable(const ast::Expr& e) {
  const std::string* name = plain_variable(e);
  return name != nullptr && get_var(*name).is_array();
}

// Takes the arguments unevaluated, because these functions need the variable behind an argument,
// or the caller's frame. A nullopt here means "not mine" and comes before this function has
// evaluated anything itself, so the arguments can still be evaluated once elsewhere. `lower` must
// already be lowercase: names are compared byte for byte.
std::optional<Result<PhpValue>> Evaluator::eval_intrinsic_expr(std::string_view lower,
                                                               const ast::ExprList& args) {
  const size_t n = args.size();
  // The count is tested along with the name, before args[0] is touched; a call with too few
  // arguments falls through to the nullopt at the end.
  if (n >= 1 && (lower == "sort" || lower == "rsort" || lower == "shuffle")) {
    return eval_sort_byref(lower, args);
  }
  if (n >= 1 && (lower == "asort" || lower == "arsort" || lower == "ksort" || lower == "krsort")) {
    return eval_assoc_sort_byref(lower, args[0]);
  }
  if (n >= 2 && (lower == "usort" || lower == "uasort" || lower == "uksort")) {
    return eval_usort_call(lower, args);
  }
  if (lower == "parse_str" && n == 1) return eval_parse_str_vars(args[0]);
  if (lower == "parse_str" && n >= 2) return eval_parse_str_byref(args);
  if (n == 1 && (lower == "is_callable" || lower == "function_exists")) {
    PhpValue v;
    QV_TRY(v, eval_expr(args[0]));
    // PHP function names ignore case, so the text is lowercased before the lookup, which expects
    // that.
    return PhpValue::from_bool(is_callable_name(intrinsics::ascii_lower(value_text(v))));
  }
  if (n >= 1 && lower == "class_exists") {
    PhpValue v;
    QV_TRY(v, eval_expr(args[0]));
    return PhpValue::from_bool(classes.contains(value_text(v)));
  }
  if (n >= 2 && (lower == "method_exists" || lower == "property_exists")) {
    PhpValue a;
    PhpValue b;
    QV_TRY(a, eval_expr(args[0]));
    QV_TRY(b, eval_expr(args[1]));
    return member_exists(lower == "method_exists", a, b);
  }
  if (lower == "func_get_args") {
    // call_args holds one argument list per running call, innermost last. It is empty outside any
    // function, and the answer is then an empty array.
    return call_args.empty() ? PhpValue(PhpArray()) : list_of(call_args.back());
  }
  if (lower == "func_num_args") {
    return PhpValue::from_int(call_args.empty() ? 0
                                                : static_cast<int64_t>(call_args.back().size()));
  }
  if (lower == "func_get_arg") {
    // A call without an argument reads index 0.
    int64_t index = 0;
    if (n >= 1) {
      PhpValue v;
      QV_TRY(v, eval_expr(args[0]));
      index = v.to_int();
    }
    // With two arguments passed, indexes 0 and 1 give a value, while 2 and -1 give false. The sign
    // is ruled out before the cast to unsigned, and the empty test comes first because back()
    // needs an entry.
    if (call_args.empty() || index < 0 || static_cast<uint64_t>(index) >= call_args.back().size()) {
      return PhpValue::from_bool(false);
    }
    return call_args.back()[static_cast<size_t>(index)];
  }
  if (lower == "get_defined_vars") {
    PhpArray arr;
    auto& map = arr.as_mut_map();
    // Takes the innermost scope alone, so inside a function the result describes that function's
    // variables.
    for (const auto& [name, v] : scopes.back().vars) map.set(PhpArrayKey::from_bytes(name), v);
    return PhpValue(std::move(arr));
  }
  if (n >= 2 && lower == "array_walk") return eval_array_walk_byref(args);
  if (n >= 2 && lower == "array_splice") return eval_array_splice(args);
  if ((n >= 2 && (lower == "array_push" || lower == "array_unshift")) ||
      (n >= 1 && (lower == "array_pop" || lower == "array_shift"))) {
    // These four write their result back, which takes an array held in a plain variable. Anything
    // else is declined before an argument is evaluated.
    if (holds_array_variable(args[0])) return eval_array_stack(lower, args);
    return std::nullopt;
  }
  // The third argument is the variable that receives the matches, so it is needed as an
  // expression. With two arguments there is nothing to write back and the call is declined.
  if (n >= 3 && (lower == "preg_match" || lower == "preg_match_all")) {
    return eval_preg_match(lower == "preg_match_all", args);
  }
  return std::nullopt;
}

// The second stage, for functions that need only the argument values but also the evaluator's
// tables, buffers or callbacks. Nullopt again leaves the call to others. The minimum count in each
// condition is what makes the values[i] reads below it valid.
std::optional<Result<PhpValue>> Evaluator::eval_intrinsic_value(std::string_view lower,
                                                                std::vector<PhpValue>& values) {
  const size_t m = values.size();
  if (m >= 2 && lower == "define") {
    constants.insert_or_assign(value_text(values[0]), values[1]);
    return PhpValue::from_bool(true);
  }
  if (m >= 1 && lower == "defined") {
    return PhpValue::from_bool(constants.contains(value_text(values[0])));
  }
  if (m >= 1 && lower == "extract") return eval_extract(values[0]);
  if (m >= 1 && lower == "compact") return eval_compact(values);
  if (m >= 2 && lower == "array_map") return eval_array_map(values);
  if (lower == "array_filter") return eval_array_filter(values);
  // An array subject needs the per-element replacement even with plain search and
  // replacement strings: the string-only builtin would replace inside the text "Array".
  if (m >= 3 && (lower == "str_replace" || lower == "str_ireplace") &&
      (values[0].is_array() || values[1].is_array() || values[2].is_array())) {
    return eval_str_replace_arrays(lower, values);
  }
  if (m >= 3 && lower == "preg_replace") return eval_preg_replace(values);
  if (m >= 3 && lower == "preg_replace_callback") return eval_preg_replace_callback(values);
  // The prefix admits more names than are served: eval_output_buffer returns nullopt for those it
  // does not know, and that passes through unchanged.
  if (lower.starts_with("ob_")) {
    return eval_output_buffer(lower);
  }
  if (m >= 1 && lower == "call_user_func") {
    // The callable itself is dropped. The test for m >= 1 keeps begin() + 1 in range; with the
    // callable alone the list is empty.
    std::vector<PhpValue> pass(values.begin() + 1, values.end());
    return call_callable_value(values[0], std::move(pass));
  }
  if (m >= 2 && lower == "call_user_func_array") {
    // Values are passed by position in array order and their keys are dropped; a second argument
    // that is not an array gives a call without arguments.
    std::vector<PhpValue> pass;
    if (const PhpArray* a = values[1].array_if()) {
      for (const auto& e : a->map()) pass.push_back(e.value);
    }
    return call_callable_value(values[0], std::move(pass));
  }
  if (m >= 1 && (lower == "trigger_error" || lower == "user_error")) {
    // Without a handler the call reports success and prints nothing.
    if (!error_handler) return PhpValue::from_bool(true);
    std::vector<PhpValue> handler_args;
    // Built in the order PHP gives an error handler: level, message, file, line. File and line are
    // fixed values, not the position in the running program.
    handler_args.push_back(m >= 2 ? values[1] : PhpValue::from_int(256));
    handler_args.push_back(values[0]);
    handler_args.push_back(PhpValue::from_bytes("/tmp/file.php"));
    handler_args.push_back(PhpValue::from_int(0));
    return call_function_by_name(intrinsics::ascii_lower(*error_handler), handler_args);
  }
  if (m >= 1 && lower == "set_error_handler") {
    error_handler = values[0].is_closure() ? std::string("Closure") : value_text(values[0]);
    return PhpValue();
  }
  if (m >= 1 && lower == "register_shutdown_function") {
    // Nothing runs here. The name is stored together with the argument values as they are now, so
    // later changes to the variables they came from do not show.
    shutdown_functions.emplace_back(value_text(values[0]),
                                    std::vector<PhpValue>(values.begin() + 1, values.end()));
    return PhpValue();
  }
  if (lower == "array") return list_of(values);
  return std::nullopt;
}

// Asks the user's functions, the builtin library and then the table above. An intrinsic that is in
// none of the three would run when called and yet be reported as missing, so a new one may need an
// entry in the table. `lower` must be lowercase.
bool Evaluator::is_callable_name(const std::string& lower) const {
  if (functions.contains(lower) || builtin_exists(lower)) return true;
  return std::find(std::begin(kCallableIntrinsics), std::end(kCallableIntrinsics), lower) !=
         std::end(kCallableIntrinsics);
}

bool Evaluator::builtin_exists(std::string_view lower) {
  return builtins::BuiltinRegistry().has(lower);
}

// The target is an object or a class name. Methods are looked up through the class in both cases;
// properties of an object are looked up on the object itself.
PhpValue Evaluator::member_exists(bool method, const PhpValue& target, const PhpValue& member) {
  const std::string name = value_text(member);
  const PhpObject* obj = target.object_if();
  // Asks the instance, so a property added while the program runs counts too. The test is for
  // presence and does not look at the property's value.
  if (!method && obj != nullptr) return PhpValue::from_bool(obj->get(name) != nullptr);
  const ClassRef cls = classes.find(obj ? obj->class_name() : value_text(target));
  if (!cls) return PhpValue::from_bool(false);
  if (method) return PhpValue::from_bool(classes.find_method(cls, name).has_value());
  for (const ast::ClassProperty& p : cls->properties) {
    if (p.name == name) return PhpValue::from_bool(true);
  }
  return PhpValue::from_bool(false);
}

Result<PhpValue> Evaluator::eval_compact(const std::vector<PhpValue>& values) {
  PhpArray out;
  auto& map = out.as_mut_map();
  // Copies one variable under its own name. A variable that reads as null adds no entry.
  auto take = [&](const PhpString& name) {
    PhpValue v = get_var(php_string_to_string(name.view()));
    if (!v.is_null()) map.set(PhpArrayKey(name), std::move(v));
  };
  for (const PhpValue& v : values) {
    if (const PhpString* s = v.string_if()) {
      take(*s);
    } else if (const PhpArray* a = v.array_if()) {
      // Elements of an array argument are names as well, taken by their string form.
      for (const auto& e : a->map()) take(e.value.to_php_string());
    }
  }
  // Checked on the finished map, where repeated names have merged: compact('a', 'a') counts as one
  // entry.
  QV_TRY_VOID(value::check_array_size(map.size()));
  return PhpValue(std::move(out));
}

// Rebuilds the array from three runs: the values before the cut, the inserted ones, and those
// after it. With [a, b, c, d], offset 1, length 2 and replacement [x], the variable becomes [a, x,
// d] and the call returns [b, c]. Both arrays are numbered from 0.
Result<PhpValue> Evaluator::eval_array_splice(const ast::ExprList& args) {
  const std::string* name = plain_variable(args[0]);
  if (name == nullptr) {
    std::vector<PhpValue> values;
    QV_TRY(values, eval_args(args));
    // Goes on to the builtin library's array_splice, which returns without writing back.
    return call_function_by_name("array_splice", std::move(values));
  }
  PhpValue offset_v;
  QV_TRY(offset_v, eval_expr(args[1]));
  // Kept optional because a missing length means "to the end", whereas 0 removes nothing.
  std::optional<int64_t> length;
  if (args.size() >= 3) {
    PhpValue l;
    QV_TRY(l, eval_expr(args[2]));
    length = l.to_int();
  }
  std::optional<PhpValue> replacement;
  if (args.size() >= 4) {
    PhpValue r;
    QV_TRY(r, eval_expr(args[3]));
    replacement = std::move(r);
  }
  // Read after the other arguments have been evaluated, so an assignment made inside one of them
  // is seen.
  PhpValue held = get_var(*name);
  const PhpArray* arr = held.array_if();
  if (arr == nullptr) return PhpValue(PhpArray());
  std::vector<PhpValue> vals;
  vals.reserve(arr->size());
  for (const auto& e : arr->map()) vals.push_back(e.value);
  const int64_t count_n = static_cast<int64_t>(vals.size());
  const int64_t offset = offset_v.to_int();
  // Neither sum can overflow: count_n is small and non-negative, offset and length negative.
  const int64_t start =
      offset < 0 ? std::max<int64_t>(0, count_n + offset) : std::min(offset, count_n);
  int64_t count = 0;
  if (!length) {
    count = count_n - start;
  } else if (*length < 0) {
    // A negative length stops that many values before the end: with 5 values, start 1 and length
    // -2, 5 - 2 - 1 = 2 are removed. The clamp covers a stop that lies before the start.
    count = std::max<int64_t>(0, count_n + *length - start);
  } else {
    count = *length;
  }
  // Compares against the space left instead of adding first: start + count could overflow for a
  // huge length, while count_n - start cannot.
  const int64_t end = count > count_n - start ? count_n : start + count;
  std::vector<PhpValue> inserted;
  if (replacement) {
    if (const PhpArray* r = replacement->array_if()) {
      for (const auto& e : r->map()) inserted.push_back(e.value);
    } else {
      inserted.push_back(*replacement);
    }
  }
  PhpArray removed;
  PhpArray rebuilt;
  auto& rm = removed.as_mut_map();
  auto& nm = rebuilt.as_mut_map();
  for (int64_t i = 0; i < start; ++i) nm.push(vals[static_cast<size_t>(i)]);
  for (auto& v : inserted) nm.push(std::move(v));
  for (int64_t i = start; i < end; ++i) rm.push(vals[static_cast<size_t>(i)]);
  for (int64_t i = end; i < count_n; ++i) nm.push(vals[static_cast<size_t>(i)]);
  // Tested before set_var, so a result that is too large leaves the variable as it was. The
  // removed part needs no test, since it cannot outgrow the original array.
  QV_TRY_VOID(value::check_array_size(nm.size()));
  set_var(*name, PhpValue(std::move(rebuilt)));
  return PhpValue(std::move(removed));
}

// Requires that args[0] is a plain variable holding an array, as eval_intrinsic_expr has checked
// with holds_array_variable; neither pointer is tested again here.
Result<PhpValue> Evaluator::eval_array_stack(std::string_view lower, const ast::ExprList& args) {
  const std::string& name = *plain_variable(args[0]);
  // Read before the extra arguments run. One of them may assign something else to the variable,
  // and the unchecked array_if below relies on the value the caller tested.
  PhpValue held = get_var(name);
  std::vector<PhpValue> extra;
  for (size_t i = 1; i < args.size() && (lower == "array_push" || lower == "array_unshift"); ++i) {
    PhpValue v;
    QV_TRY(v, eval_expr(args[i]));
    extra.push_back(std::move(v));
  }
  PhpArray arr = *held.array_if();
  held = PhpValue();  // the array is written in place when nothing else shares it
  if (lower == "array_push") {
    auto& map = arr.as_mut_map();
    for (auto& v : extra) {
      // The next index, as `$a[] =` uses: never a replacement of an existing entry.
      QV_TRY_VOID(value::check_array_size(map.size() + 1));
      map.push(std::move(v));
    }
    const auto count = static_cast<int64_t>(arr.size());
    set_var(name, PhpValue(std::move(arr)));
    return PhpValue::from_int(count);
  }
  if (lower == "array_unshift") {
    // The sum is exact, since new entries get fresh indexes and string keys stay distinct, so it
    // can be checked before anything is built.
    QV_TRY_VOID(value::check_array_size(arr.size() + extra.size()));
    PhpArray rebuilt;
    auto& nm = rebuilt.as_mut_map();
    nm.reserve(arr.size() + extra.size());
    for (auto& v : extra) nm.push(std::move(v));
    // Integer keys are renumbered after the new values and string keys are kept: putting 'z'
    // before [5 => 'a', 'k' => 'b'] gives [0 => 'z', 1 => 'a', 'k' => 'b'].
    for (const auto& e : arr.map()) {
      if (e.key.is_int()) {
        nm.push(e.value);
      } else {
        nm.set(e.key, e.value);
      }
    }
    const auto count = static_cast<int64_t>(rebuilt.size());
    set_var(name, PhpValue(std::move(rebuilt)));
    return PhpValue::from_int(count);
  }
  if (lower == "array_pop") {
    PhpValue last;
    if (!arr.empty()) {
      auto& map = arr.as_mut_map();
      // This is a reference into the map, so value and key are both copied out before erase
      // removes the entry they belong to.
      const auto& entry = map.nth(map.size() - 1);
      last = entry.value;
      const PhpArrayKey key = entry.key;
      map.erase(key);
    }
    set_var(name, PhpValue(std::move(arr)));
    return last;
  }
  // array_shift
  if (arr.empty()) return PhpValue();
  // Skips the first entry and rebuilds the rest with integer keys renumbered: [3 => 'a', 7 => 'b',
  // 'k' => 'c'] returns 'a' and leaves [0 => 'b', 'k' => 'c'].
  PhpValue first;
  PhpArray rebuilt;
  auto& nm = rebuilt.as_mut_map();
  bool is_first = true;
  for (const auto& e : arr.map()) {
    if (is_first) {
      first = e.value;
      is_first = false;
      continue;
    }
    if (e.key.is_int()) {
      nm.push(e.value);
    } else {
      nm.set(e.key, e.value);
    }
  }
  set_var(name, PhpValue(std::move(rebuilt)));
  return first;
}

// Buffers nest as a stack kept on the VM, innermost last. Each branch that reads or pops tests for
// an empty stack first, as back() and pop_back() need an entry.
std::optional<Result<PhpValue>> Evaluator::eval_output_buffer(std::string_view lower) {
  auto& stack = vm.ob_stack;
  if (lower == "ob_start") {
    stack.emplace_back();
    return PhpValue::from_bool(true);
  }
  if (lower == "ob_get_contents") {
    // Copies the text and leaves the buffer open, unlike ob_get_clean, which moves it out and
    // closes the level.
    return stack.empty() ? PhpValue::from_bytes("") : PhpValue::from_bytes(stack.back());
  }
  if (lower == "ob_get_clean") {
    if (stack.empty()) return PhpValue::from_bytes("");
    std::string top = std::move(stack.back());
    stack.pop_back();
    return PhpValue::from_string(std::move(top));
  }
  if (lower == "ob_end_clean") {
    if (!stack.empty()) stack.pop_back();
    return PhpValue::from_bool(true);
  }
  if (lower == "ob_end_flush") {
    if (!stack.empty()) {
      // The buffer leaves the stack before its text is written, so the write meets the enclosing
      // level and not the one being closed. If the write fails, the level is already gone.
      std::string top = std::move(stack.back());
      stack.pop_back();
      QV_TRY_VOID(vm.write_output(top));
    }
    return PhpValue::from_bool(true);
  }
  return std::nullopt;
}

// Tries a closure, then a [target, method] array, then a function name. An array lacking entry 0
// or 1 falls through to the lookup by its text.
Result<PhpValue> Evaluator::call_callable_value(const PhpValue& callable,
                                                std::vector<PhpValue> args) {
  if (const auto* c = callable.closure_if()) return call_closure(*c, args);
  if (const PhpArray* a = callable.array_if()) {
    const PhpValue* target = a->get(PhpArrayKey(int64_t{0}));
    const PhpValue* method = a->get(PhpArrayKey(int64_t{1}));
    if (target != nullptr && method != nullptr) {
      return call_array_callback(*target, value_text(*method), args);
    }
  }
  return call_function_by_name(intrinsics::ascii_lower(value_text(callable)), args);
}

}  // namespace php_vm::evaluator
