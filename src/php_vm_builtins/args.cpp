/*
 * Implements the argument readers and result makers of the builtins as thin calls into the value
 * model, so that the arms need not touch PhpValue directly. Readers take the argument by const
 * reference and convert a result out of it. ArrayBuilder and string_list fill a fresh PhpArray
 * through as_mut_map() and then move it into the returned value.
 */
#include "php_vm_builtins/args.hpp"

namespace php_vm::builtins::detail {

PhpString str_of(const PhpValue& v) { return v.to_php_string(); }
std::int64_t int_of(const PhpValue& v) { return v.to_int(); }
double float_of(const PhpValue& v) { return v.to_float(); }
bool bool_of(const PhpValue& v) { return v.to_bool(); }

bool is_int(const PhpValue& v) noexcept { return v.is_int(); }
bool is_string(const PhpValue& v) noexcept { return v.is_string(); }
const PhpArray* array_of(const PhpValue& v) noexcept { return v.array_if(); }
std::size_t array_count(const PhpArray& a) noexcept { return a.size(); }

PhpValue null_value() { return PhpValue::null(); }
PhpValue bool_value(bool b) { return PhpValue::from_bool(b); }
PhpValue int_value(std::int64_t i) { return PhpValue::from_int(i); }
PhpValue float_value(double d) { return PhpValue::from_float(d); }
PhpValue str_value(std::string bytes) { return PhpValue::from_string(std::move(bytes)); }
PhpValue str_value(std::string_view bytes) { return PhpValue::from_bytes(bytes); }
// Needed for string literals, which would otherwise be ambiguous between the std::string and
// std::string_view overloads.
PhpValue str_value(const char* bytes) { return PhpValue::from_bytes(bytes); }
PhpValue str_value(PhpString s) { return PhpValue(std::move(s)); }
PhpValue empty_array_value() { return PhpValue(PhpArray()); }

ArrayBuilder::ArrayBuilder() = default;

void ArrayBuilder::push(PhpValue v) {
  // Only push() advances next_, so push, set("x"), push gives the keys 0, "x", 1.
  array_.as_mut_map().set(value::PhpArrayKey(next_++), std::move(v));
}

void ArrayBuilder::set(std::string_view key, PhpValue v) {
  array_.as_mut_map().set(value::PhpArrayKey::from_bytes(key), std::move(v));
}

PhpValue ArrayBuilder::finish() && { return PhpValue(std::move(array_)); }

PhpValue string_list(const std::vector<std::string_view>& items) {
  PhpArray a;
  auto& map = a.as_mut_map();
  map.reserve(items.size());
  std::int64_t k = 0;
  for (std::string_view s : items) map.set(value::PhpArrayKey(k++), PhpValue::from_bytes(s));
  return PhpValue(std::move(a));
}

// Moves the strings out one by one, so the caller's vector must not be read for its contents
// afterwards.
PhpValue string_list(std::vector<std::string>&& items) {
  PhpArray a;
  auto& map = a.as_mut_map();
  map.reserve(items.size());
  std::int64_t k = 0;
  for (std::string& s : items)
    map.set(value::PhpArrayKey(k++), PhpValue::from_string(std::move(s)));
  return PhpValue(std::move(a));
}

}  // namespace php_vm::builtins::detail
