// Test-only helpers for the data families: call an arm by name, build argument values, and
// render results in one compact form that a PHP snippet can produce too (see kPhpRender), so
// tests can compare with the reference interpreter.
#pragma once

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "php_vm_builtins/data_families.hpp"
#include "php_vm_value/value.hpp"

namespace php_vm::builtins::data_testing {

using value::ArrayMap;
using value::PhpArray;
using value::PhpArrayKey;
using value::PhpString;
using value::PhpValue;

[[nodiscard]] inline std::optional<PhpValue> call(std::string_view name,
                                                  std::vector<PhpValue> args) {
  for (auto table : {serialize_builtins(), pack_builtins(), encoding_builtins(), url_builtins(),
                     hash_crypto_builtins(), array_build_builtins(), array_search_builtins(),
                     array_pointer_builtins(), math_builtins(), type_builtins()}) {
    for (const auto& e : table) {
      if (e.name == name) return e.fn(args);
    }
  }
  ADD_FAILURE() << "no builtin " << name;
  return std::nullopt;
}

inline PhpValue S(std::string_view s) { return PhpValue::from_bytes(s); }
inline PhpValue I(std::int64_t i) { return PhpValue::from_int(i); }
inline PhpValue F(double d) { return PhpValue::from_float(d); }
inline PhpValue B(bool b) { return PhpValue::from_bool(b); }
inline PhpValue N() { return PhpValue::null(); }

// An array from (key, value) pairs; keys are taken as given (no normalisation).
inline PhpValue A(std::initializer_list<std::pair<PhpArrayKey, PhpValue>> entries) {
  ArrayMap m;
  for (const auto& [k, v] : entries) m.set(k, v);
  return PhpValue(PhpArray::from(std::move(m)));
}
// A list under the keys 0, 1, 2, ...
inline PhpValue L(std::initializer_list<PhpValue> values) {
  ArrayMap m;
  std::int64_t k = 0;
  for (const auto& v : values) m.set(PhpArrayKey(k++), v);
  return PhpValue(PhpArray::from(std::move(m)));
}
inline PhpArrayKey K(std::string_view s) { return PhpArrayKey::from_bytes(s); }
inline PhpArrayKey K(std::int64_t i) { return PhpArrayKey(i); }

inline std::string hex_of(std::string_view b) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// N, T, F, i<int>, d<big-endian IEEE bits in hex>, s<hex bytes>, [key=>value,...] with keys
// as i<int> or s<hex>; "-" for not handled.
inline std::string render(const PhpValue& v) {
  switch (v.kind()) {
    case PhpValue::Kind::Null:
      return "N";
    case PhpValue::Kind::Bool:
      return *v.bool_if() ? "T" : "F";
    case PhpValue::Kind::Int:
      return std::string("i").append(std::to_string(*v.int_if()));
    case PhpValue::Kind::Float: {
      std::uint64_t bits = 0;
      const double d = *v.float_if();
      std::memcpy(&bits, &d, sizeof bits);
      std::string be;
      for (int s = 56; s >= 0; s -= 8) be.push_back(static_cast<char>((bits >> s) & 0xFF));
      return std::string("d").append(hex_of(be));
    }
    case PhpValue::Kind::String:
      return std::string("s").append(hex_of(v.string_if()->view()));
    case PhpValue::Kind::Array: {
      std::string out = "[";
      for (const auto& e : v.array_if()->map()) {
        if (e.key.is_int()) {
          out.append("i").append(std::to_string(e.key.as_int()));
        } else {
          out.append("s").append(hex_of(e.key.as_string().view()));
        }
        out.append("=>").append(render(e.value)).append(",");
      }
      return out + "]";
    }
    case PhpValue::Kind::Object:
      return "O";
    case PhpValue::Kind::Closure:
      return "C";
  }
  return "?";
}
inline std::string render(const std::optional<PhpValue>& v) { return v ? render(*v) : "-"; }

// The same rendering written in PHP, as function r($v).
inline constexpr const char* kPhpRender = R"PHP(<?php
function r($v) {
  if (is_null($v)) return "N";
  if (is_bool($v)) return $v ? "T" : "F";
  if (is_int($v)) return "i" . $v;
  if (is_float($v)) return "d" . bin2hex(pack('E', $v));
  if (is_string($v)) return "s" . bin2hex($v);
  if (is_array($v)) {
    $o = "[";
    foreach ($v as $k => $x) $o .= (is_int($k) ? "i" . $k : "s" . bin2hex($k)) . "=>" . r($x) . ",";
    return $o . "]";
  }
  return "?";
}
)PHP";

}  // namespace php_vm::builtins::data_testing
