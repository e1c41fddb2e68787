// Test-only helpers: building argument values, rendering results in one text form that a
// PHP snippet can print as well, and running a table of calls against the PHP oracle.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "php_vm_builtins/php_oracle_testing.hpp"
#include "php_vm_value/value.hpp"

namespace php_vm::builtins::testing {

using value::PhpArray;
using value::PhpArrayKey;
using value::PhpValue;

inline PhpValue S(std::string_view s) { return PhpValue::from_bytes(s); }
inline PhpValue I(int64_t i) { return PhpValue::from_int(i); }
inline PhpValue F(double d) { return PhpValue::from_float(d); }
inline PhpValue B(bool b) { return PhpValue::from_bool(b); }
inline PhpValue N() { return PhpValue::null(); }

// An array from (key, value) pairs; a key is an integer or a string value.
inline PhpValue A(std::initializer_list<std::pair<PhpValue, PhpValue>> entries) {
  PhpArray a;
  for (const auto& [k, v] : entries) {
    if (k.is_int()) {
      a.as_mut_map().set(PhpArrayKey(*k.int_if()), v);
    } else {
      a.as_mut_map().set(PhpArrayKey(k.to_php_string()), v);
    }
  }
  return PhpValue(std::move(a));
}
// A list under the keys 0, 1, 2, ...
inline PhpValue L(std::initializer_list<PhpValue> items) {
  PhpArray a;
  for (const auto& v : items) a.as_mut_map().push(v);
  return PhpValue(std::move(a));
}

inline std::string render_bytes(std::string_view s) {
  std::string o = "'";
  for (unsigned char c : s) {
    if (c >= 32 && c < 127 && c != '\'' && c != '\\') {
      o.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      o += buf;
    }
  }
  return o + "'";
}

// NULL, true, false, int(3), float(1.5), 'text' (bytes outside printable ASCII as \xNN),
// [0=>'a','k'=>int(1)], and UNHANDLED for a call that was not handled.
inline std::string render(const PhpValue& v) {
  switch (v.kind()) {
    case PhpValue::Kind::Null:
      return "NULL";
    case PhpValue::Kind::Bool:
      return *v.bool_if() ? "true" : "false";
    case PhpValue::Kind::Int:
      return "int(" + std::to_string(*v.int_if()) + ")";
    case PhpValue::Kind::Float: {
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.17g", *v.float_if());
      return std::string("float(") + buf + ")";
    }
    case PhpValue::Kind::String:
      return render_bytes(v.string_if()->view());
    case PhpValue::Kind::Array: {
      std::string o = "[";
      bool first = true;
      for (const auto& e : v.array_if()->map()) {
        if (!first) o += ",";
        first = false;
        o += e.key.is_int() ? std::to_string(e.key.as_int())
                            : render_bytes(e.key.as_string().view());
        o += "=>" + render(e.value);
      }
      return o + "]";
    }
    default:
      return "OBJ";
  }
}
inline std::string render(const std::optional<PhpValue>& v) { return v ? render(*v) : "UNHANDLED"; }

// The same rendering in PHP, for the oracle.
inline constexpr std::string_view kPhpRender = R"PHP(
function r($v) {
  if (is_null($v)) return 'NULL';
  if (is_bool($v)) return $v ? 'true' : 'false';
  if (is_int($v)) return "int($v)";
  if (is_float($v)) return 'float(' . sprintf('%.17g', $v) . ')';
  if (is_string($v)) {
    $o = "'";
    for ($i = 0; $i < strlen($v); $i++) {
      $c = ord($v[$i]);
      $o .= ($c >= 32 && $c < 127 && $c != 39 && $c != 92) ? $v[$i] : sprintf('\\x%02x', $c);
    }
    return $o . "'";
  }
  if (is_array($v)) {
    $p = [];
    foreach ($v as $k => $x) $p[] = (is_int($k) ? $k : r((string)$k)) . '=>' . r($x);
    return '[' . implode(',', $p) . ']';
  }
  return 'OBJ';
}
)PHP";

// A PHP literal for a value (strings through hex2bin so every byte survives).
inline std::string php_literal(const PhpValue& v) {
  switch (v.kind()) {
    case PhpValue::Kind::Null:
      return "null";
    case PhpValue::Kind::Bool:
      return *v.bool_if() ? "true" : "false";
    case PhpValue::Kind::Int: {
      const int64_t i = *v.int_if();
      if (i == INT64_MIN) return "PHP_INT_MIN";
      return fmt::format("({})", i);
    }
    case PhpValue::Kind::Float: {
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.17g", *v.float_if());
      std::string s = buf;
      if (s.find_first_of(".en") == std::string::npos) s += ".0";
      return "(" + s + ")";
    }
    case PhpValue::Kind::String:
      return php_bytes_literal(std::string(v.string_if()->view()));
    case PhpValue::Kind::Array: {
      std::string o = "[";
      for (const auto& e : v.array_if()->map()) {
        o += e.key.is_int() ? fmt::format("({})", e.key.as_int())
                            : php_bytes_literal(std::string(e.key.as_string().view()));
        o += "=>" + php_literal(e.value) + ",";
      }
      return o + "]";
    }
    default:
      return "null";
  }
}

struct Call {
  std::string name;
  std::vector<PhpValue> args;
};

// Renders each call as PHP 8 answers it, one line per call; nothing when php is missing.
inline std::optional<std::vector<std::string>> php_answers(const std::vector<Call>& calls) {
  std::string code = "<?php\nerror_reporting(0);\n";
  code += kPhpRender;
  for (const Call& c : calls) {
    code += "try { echo r(" + c.name + "(";
    for (std::size_t i = 0; i < c.args.size(); ++i) {
      if (i) code += ",";
      code += php_literal(c.args[i]);
    }
    code += ")); } catch (\\Throwable $e) { echo 'THROWS'; }\necho \"\\n\";\n";
  }
  const auto out = run_php(code);
  if (!out) return std::nullopt;
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < out->size()) {
    const std::size_t nl = out->find('\n', start);
    if (nl == std::string::npos) break;
    lines.push_back(out->substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

}  // namespace php_vm::builtins::testing
