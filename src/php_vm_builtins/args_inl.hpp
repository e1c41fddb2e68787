// Template bodies of args.hpp.
#pragma once

namespace php_vm::builtins::detail {

template <typename F>
void each_value(const PhpArray& a, F&& f) {
  for (const auto& entry : a.map())
    if (!f(entry.value)) return;
}

template <typename F>
void each_entry(const PhpArray& a, F&& f) {
  for (const auto& entry : a.map()) {
    // int_key stays 0 for a string key and str_key stays empty for an integer one, so the callback
    // must test is_int first.
    KeyView k{entry.key.is_int(), 0, {}};
    if (k.is_int) {
      k.int_key = entry.key.as_int();
    } else {
      // A view, not a copy.
      k.str_key = entry.key.as_string().view();
    }
    if (!f(k, entry.value)) return;
  }
}

}  // namespace php_vm::builtins::detail
