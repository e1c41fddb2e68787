// The small vocabulary that the builtin arms use to read argument values and make result
// values. Arms read arguments by position and convert them by the interpreter's rules; they
// never change an argument.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "php_vm_builtins/entry.hpp"

namespace php_vm::builtins::detail {

using value::PhpArray;
using value::PhpString;
using value::PhpValue;
using Result = std::optional<PhpValue>;

// ---- Reading arguments ----

// The PHP string form (shared with the argument when it is a string).
PhpString str_of(const PhpValue& v);
std::int64_t int_of(const PhpValue& v);
double float_of(const PhpValue& v);
bool bool_of(const PhpValue& v);

bool is_int(const PhpValue& v) noexcept;
bool is_string(const PhpValue& v) noexcept;
// The array payload, or nullptr for any other kind.
const PhpArray* array_of(const PhpValue& v) noexcept;

std::size_t array_count(const PhpArray& a) noexcept;

// Visits the values of `a` in insertion order; `f(value)` returns false to stop.
template <typename F>
void each_value(const PhpArray& a, F&& f);

// A key as the builtins see it: an integer or a byte string.
struct KeyView {
  bool is_int;
  std::int64_t int_key;
  std::string_view str_key;
};
// Visits the entries of `a` in insertion order; `f(key, value)` returns false to stop.
template <typename F>
void each_entry(const PhpArray& a, F&& f);

// ---- Making results ----

PhpValue null_value();
PhpValue bool_value(bool b);
PhpValue int_value(std::int64_t i);
PhpValue float_value(double d);
PhpValue str_value(std::string bytes);
PhpValue str_value(std::string_view bytes);
PhpValue str_value(const char* bytes);
PhpValue str_value(PhpString s);
PhpValue empty_array_value();

// Builds a new insertion-ordered array.
class ArrayBuilder {
 public:
  ArrayBuilder();
  // Appends under the next integer key (0, 1, 2, ... in order of the pushes).
  void push(PhpValue v);
  // Sets a string key exactly as given (never turned into an integer key).
  void set(std::string_view key, PhpValue v);
  PhpValue finish() &&;

 private:
  PhpArray array_;
  std::int64_t next_ = 0;
};

// An array of strings under the keys 0, 1, 2, ...
PhpValue string_list(const std::vector<std::string_view>& items);
PhpValue string_list(std::vector<std::string>&& items);

}  // namespace php_vm::builtins::detail

#include "php_vm_builtins/args_inl.hpp"
