// current, key, next, prev, reset, end and each: an array's internal pointer lives in the
// run state, keyed by the array's storage, since builtins only ever see array values.
#include "php_vm_builtins/data_families.hpp"
#include "php_vm_builtins/data_util.hpp"
#include "php_vm_builtins/run_state.hpp"

namespace php_vm::builtins {
namespace {

using namespace data;

const PhpArray* array_arg(Args args) { return args.empty() ? nullptr : args[0].array_if(); }

// The value at the array's position, or false when there is none.
PhpValue value_at(const PhpArray& a, std::size_t p) {
  if (p >= a.size()) return bool_v(false);
  return a.map().nth(p).value;
}

Result builtin_current(Args args) {
  const PhpArray* a = array_arg(args);
  if (a == nullptr) return bool_v(false);
  return value_at(*a, get_array_ptr_pointer(*a));
}

Result builtin_key(Args args) {
  const PhpArray* a = array_arg(args);
  if (a == nullptr) return PhpValue::null();
  const std::size_t p = get_array_ptr_pointer(*a);
  if (p >= a->size()) return PhpValue::null();
  return a->map().nth(p).key.to_value();
}

Result builtin_next(Args args) {
  const PhpArray* a = array_arg(args);
  if (a == nullptr) return bool_v(false);
  advance_array_ptr_pointer(*a);
  return value_at(*a, get_array_ptr_pointer(*a));
}

Result builtin_prev(Args args) {
  const PhpArray* a = array_arg(args);
  if (a == nullptr) return bool_v(false);
  retreat_array_ptr_pointer(*a);
  return value_at(*a, get_array_ptr_pointer(*a));
}

Result builtin_reset(Args args) {
  const PhpArray* a = array_arg(args);
  if (a == nullptr) return bool_v(false);
  reset_array_ptr_pointer(*a);
  return value_at(*a, 0);
}

Result builtin_end(Args args) {
  const PhpArray* a = array_arg(args);
  if (a == nullptr) return bool_v(false);
  set_array_ptr_pointer(*a, a->empty() ? 0 : a->size() - 1);
  if (a->empty()) return bool_v(false);
  return value_at(*a, a->size() - 1);
}

Result builtin_each(Args args) {
  const PhpArray* a = array_arg(args);
  if (a == nullptr) return bool_v(false);
  const std::size_t p = get_array_ptr_pointer(*a);
  if (p >= a->size()) return bool_v(false);
  advance_array_ptr_pointer(*a);
  const auto& entry = a->map().nth(p);
  // The interpreter's list() assigns by position, not by key, so the key has to come first:
  // `while (list($k, $v) = each($a))`, the usual way old decoders walk their tables, then gets
  // the key in $k and the value in $v as it would in PHP.
  ArrayMap out;
  out.set(PhpArrayKey(std::int64_t{0}), entry.key.to_value());
  out.set(PhpArrayKey(std::int64_t{1}), entry.value);
  out.set(PhpArrayKey::from_bytes("key"), entry.key.to_value());
  out.set(PhpArrayKey::from_bytes("value"), entry.value);
  return array_v(std::move(out));
}

constexpr BuiltinEntry kEntries[] = {
    {"current", builtin_current}, {"pos", builtin_current}, {"key", builtin_key},
    {"next", builtin_next},       {"prev", builtin_prev},   {"reset", builtin_reset},
    {"end", builtin_end},         {"each", builtin_each},
};

}  // namespace

std::span<const BuiltinEntry> array_pointer_builtins() { return kEntries; }

}  // namespace php_vm::builtins
