// Array search, set and aggregate builtins, and the value-only answers of the functions that
// would change a variable in place (the evaluator handles those itself when it can).
#include <cmath>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "php_vm_builtins/data_families.hpp"
#include "php_vm_builtins/data_util.hpp"
#include "php_vm_builtins/scalar_core.hpp"
#include "utils/text.hpp"

namespace php_vm::builtins {
namespace {

using namespace data;

// Gives null both for a missing argument and for one that is not an array, so callers need a
// single check.
const PhpArray* array_arg(Args args, std::size_t i) {
  const PhpValue* v = arg(args, i);
  return v == nullptr ? nullptr : v->array_if();
}

// The string form as text: two strings that differ only in invalid UTF-8 compare equal.
std::string text_form(const PhpValue& v) { return utils::utf8_lossy(v.to_php_string().view()); }

// Too few arguments give no result, while a haystack that is not an array gives false. The scan
// uses loose equality and stops at the first match.
Result builtin_in_array(Args args) {
  if (args.size() < 2) return std::nullopt;
  const PhpArray* hay = args[1].array_if();
  if (hay == nullptr) return bool_v(false);
  for (const auto& e : hay->map()) {
    if (PhpValue::eq_loose(args[0], e.value)) return bool_v(true);
  }
  return bool_v(false);
}

// Works like in_array but answers with the key of the first match. A match at key 0 gives the
// integer 0, which differs from the false for no match.
Result builtin_array_search(Args args) {
  if (args.size() < 2) return std::nullopt;
  const PhpArray* hay = args[1].array_if();
  if (hay == nullptr) return bool_v(false);
  for (const auto& e : hay->map()) {
    if (PhpValue::eq_loose(args[0], e.value)) return e.key.to_value();
  }
  return bool_v(false);
}

// Turns a lookup value into the key it would be stored under: null becomes the empty string and
// true becomes 1. Kinds that cannot be keys, such as arrays, give nullopt, which the caller
// answers with false.
std::optional<PhpArrayKey> key_from_value(const PhpValue& v) {
  switch (v.kind()) {
    case PhpValue::Kind::Null:
      return PhpArrayKey(PhpString::empty());
    case PhpValue::Kind::Bool:
      return PhpArrayKey(std::int64_t{*v.bool_if() ? 1 : 0});
    case PhpValue::Kind::Int:
      return PhpArrayKey(*v.int_if());
    case PhpValue::Kind::Float:
      // A float is looked up as an integer key, never as text. array_fill_keys differs here, since
      // it stores 1.5 under "1.5".
      return PhpArrayKey(scalar::saturating_int(*v.float_if()));
    case PhpValue::Kind::String:
      // As an element read takes it: "1" finds the integer key 1.
      return value::php_value_to_array_key(v);
    default:
      return std::nullopt;
  }
}

Result builtin_array_key_exists(Args args) {
  if (args.size() < 2) return std::nullopt;
  const PhpArray* a = args[1].array_if();
  if (a == nullptr) return bool_v(false);
  const auto key = key_from_value(args[0]);
  if (!key) return bool_v(false);
  // The pointer is tested, not the value behind it, so a key that holds null still exists.
  return bool_v(a->get(*key) != nullptr);
}

// Keeps the first entry for each string form, under its own key. The values 1, "1" and true share
// the form "1", so a list of the three keeps only key 0.
Result builtin_array_unique(Args args) {
  const PhpArray* a = array_arg(args, 0);
  if (a == nullptr) return std::nullopt;
  std::unordered_set<std::string> seen;
  ArrayMap out;
  for (const auto& e : a->map()) {
    if (seen.insert(text_form(e.value)).second) out.set(e.key, e.value);
  }
  return array_v(std::move(out));
}

// One body serves both operations: KeepFound false gives the difference and true the intersection.
// For [1, 2, 3] against ["2"], the difference keeps keys 0 and 2 and the intersection keeps key 1.
// Keys are not renumbered. Forms are compared byte for byte here, without the UTF-8 replacement
// that text_form does.
template <bool KeepFound>
Result diff_or_intersect(Args args) {
  const PhpArray* a = array_arg(args, 0);
  const PhpArray* b = array_arg(args, 1);
  if (a == nullptr || b == nullptr) return std::nullopt;
  // A set of the second array's string forms answers the same as a scan of the list.
  std::unordered_set<std::string> forms;
  // The view points into a temporary string, so the set needs its own copy of the bytes.
  for (const auto& e : b->map()) forms.insert(std::string(e.value.to_php_string().view()));
  ArrayMap out;
  for (const auto& e : a->map()) {
    const bool found = forms.contains(std::string(e.value.to_php_string().view()));
    if (found == KeepFound) out.set(e.key, e.value);
  }
  return array_v(std::move(out));
}

// Compares keys alone and takes values from the first array. For {a: 1, b: 2} against {b: 9}, the
// difference is {a: 1} and the intersection is {b: 2}.
template <bool KeepFound>
Result key_diff_or_intersect(Args args) {
  const PhpArray* a = array_arg(args, 0);
  const PhpArray* b = array_arg(args, 1);
  if (a == nullptr || b == nullptr) return std::nullopt;
  ArrayMap out;
  for (const auto& e : a->map()) {
    if ((b->get(e.key) != nullptr) == KeepFound) out.set(e.key, e.value);
  }
  return array_v(std::move(out));
}

Result builtin_array_count_values(Args args) {
  const PhpArray* a = array_arg(args, 0);
  if (a == nullptr) return std::nullopt;
  // Counted in order of first appearance, so the result is the same on every run.
  std::unordered_map<std::string, std::size_t> slot;
  // The counts in output order; slot maps each form to its index here. The list ['1', 1, 'a',
  // '01', '1'] gives three entries with counts 3, 1 and 1.
  std::vector<std::pair<std::string, std::int64_t>> counts;
  for (const auto& e : a->map()) {
    std::string form = text_form(e.value);
    // The current size is the index a new form will get, so it must be read before the append
    // below. The map takes a copy of the form, which leaves the original free to be moved.
    auto [it, inserted] = slot.try_emplace(form, counts.size());
    if (inserted) {
      counts.emplace_back(std::move(form), 1);
    } else {
      ++counts[it->second].second;
    }
  }
  ArrayMap out;
  // A numeric form counts under its integer key, as a write of that text would store it.
  for (auto& [form, n] : counts) {
    out.set(value::php_value_to_array_key(PhpValue(PhpString::create(std::move(form)))), int_v(n));
  }
  return array_v(std::move(out));
}

// Integers add up exactly in isum and floats separately in fsum, and the two meet only at the end.
// For [1, 2.5, 2] that is 3 and 2.5, giving 5.5. One float or one overflow makes the result a
// float, even when it is a whole number.
Result builtin_array_sum(Args args) {
  if (args.empty()) return std::nullopt;
  const PhpArray* a = args[0].array_if();
  if (a == nullptr) return int_v(0);
  std::int64_t isum = 0;
  double fsum = 0;
  bool is_float = false;
  for (const auto& e : a->map()) {
    if (const double* f = e.value.float_if()) {
      fsum += *f;
      is_float = true;
      continue;
    }
    const std::int64_t i = e.value.to_int();
    std::int64_t next = 0;
    // On overflow isum still holds the old total, because the wrapped sum went to next. Both
    // operands then move to fsum and isum restarts at 0, so nothing is counted twice.
    if (__builtin_add_overflow(isum, i, &next)) {
      fsum += static_cast<double>(isum) + static_cast<double>(i);
      isum = 0;
      is_float = true;
    } else {
      isum = next;
    }
  }
  if (is_float) return float_v(fsum + static_cast<double>(isum));
  return int_v(isum);
}

// Multiplies as doubles and returns an integer when the product survives the trip to int64 and
// back: [2, "3"] gives the integer 6 and [0.5, 3] the float 1.5. An empty array gives 1, and NaN
// stays a float because it equals nothing.
Result builtin_array_product(Args args) {
  const PhpArray* a = array_arg(args, 0);
  if (a == nullptr) return int_v(0);
  double product = 1.0;
  for (const auto& e : a->map()) product *= e.value.to_float();
  const std::int64_t i = scalar::saturating_int(product);
  if (static_cast<double>(i) == product) return int_v(i);
  return float_v(product);
}

// Null counts as 0 and any other value that is not an array as 1. Only a call without arguments
// gives no result.
Result builtin_count(Args args) {
  if (args.empty()) return std::nullopt;
  if (args[0].is_null()) return int_v(0);
  if (const PhpArray* a = args[0].array_if()) return int_v(static_cast<std::int64_t>(a->size()));
  return int_v(1);
}

// Also serves array_rand, so that call gives the same key on each run.
Result builtin_first_key(Args args) {
  const PhpArray* a = array_arg(args, 0);
  if (a == nullptr || a->empty()) return PhpValue::null();
  return a->map().nth(0).key.to_value();
}

Result builtin_last_key(Args args) {
  const PhpArray* a = array_arg(args, 0);
  // The empty check must come first, since size() - 1 would wrap around on an empty array.
  if (a == nullptr || a->empty()) return PhpValue::null();
  return a->map().nth(a->size() - 1).key.to_value();
}

// Handles only a null callback, for which the second argument comes back as it is. Any other
// callback gives no result, since nothing here can call it.
Result builtin_array_map(Args args) {
  if (args.size() < 2 || !args[0].is_null()) return std::nullopt;
  return args[1];
}

Result builtin_push_count(Args args) {
  const PhpArray* a = array_arg(args, 0);
  if (a == nullptr) return PhpValue::null();
  // The length the array would have after the write: 3 elements and 2 new values give 5. A
  // non-null array means there is at least one argument, so the subtraction cannot wrap.
  return int_v(static_cast<std::int64_t>(a->size() + (args.size() - 1)));
}

// Answers with the value that would be removed, but the array itself keeps it. An empty array
// gives null.
Result builtin_array_pop(Args args) {
  const PhpArray* a = array_arg(args, 0);
  if (a == nullptr || a->empty()) return PhpValue::null();
  return a->map().nth(a->size() - 1).value;
}

Result builtin_array_shift(Args args) {
  const PhpArray* a = array_arg(args, 0);
  if (a == nullptr || a->empty()) return PhpValue::null();
  return a->map().nth(0).value;
}

// Reports success for the sorting and walking functions without reading their arguments, so no
// array is reordered here.
Result builtin_true(Args) { return bool_v(true); }

constexpr BuiltinEntry kEntries[] = {
    {"in_array", builtin_in_array},
    {"array_search", builtin_array_search},
    {"array_key_exists", builtin_array_key_exists},
    {"array_unique", builtin_array_unique},
    {"array_diff", diff_or_intersect<false>},
    {"array_intersect", diff_or_intersect<true>},
    {"array_diff_key", key_diff_or_intersect<false>},
    {"array_intersect_key", key_diff_or_intersect<true>},
    {"array_count_values", builtin_array_count_values},
    {"array_sum", builtin_array_sum},
    {"array_product", builtin_array_product},
    {"count", builtin_count},
    {"sizeof", builtin_count},
    {"array_rand", builtin_first_key},
    {"array_key_first", builtin_first_key},
    {"array_key_last", builtin_last_key},
    {"array_map", builtin_array_map},
    {"array_push", builtin_push_count},
    {"array_unshift", builtin_push_count},
    {"array_pop", builtin_array_pop},
    {"array_shift", builtin_array_shift},
    {"sort", builtin_true},
    {"rsort", builtin_true},
    {"usort", builtin_true},
    {"asort", builtin_true},
    {"arsort", builtin_true},
    {"uasort", builtin_true},
    {"ksort", builtin_true},
    {"krsort", builtin_true},
    {"uksort", builtin_true},
    {"array_walk", builtin_true},
    {"array_multisort", builtin_true},
};

}  // namespace

// The span refers to a table with static storage, so it stays valid for the whole program.
std::span<const BuiltinEntry> array_search_builtins() { return kEntries; }

}  // namespace php_vm::builtins
