// Type conversion and test builtins, and the fixed answers of the functions that work on
// variables (settype, compact, extract), which this library never sees.
#include "php_vm_builtins/data_families.hpp"
#include "php_vm_builtins/data_util.hpp"
#include "php_vm_builtins/scalar_core.hpp"
#include "utils/text.hpp"

namespace php_vm::builtins {
namespace {

using namespace data;

// A missing base and base 10 both use the value's own integer conversion. Other bases go through
// the text of the value, so a non-string argument is first written out and then parsed in that
// base.
Result builtin_intval(Args args) {
  if (args.empty()) return std::nullopt;
  if (args.size() < 2) return int_v(args[0].to_int());
  const std::int64_t base = args[1].to_int();
  if (base == 10) return int_v(args[0].to_int());
  const std::string text = utils::utf8_lossy(args[0].to_php_string().view());
  return int_v(scalar::intval_with_base(text, base));
}

Result builtin_floatval(Args args) {
  if (args.empty()) return std::nullopt;
  return float_v(args[0].to_float());
}

Result builtin_strval(Args args) {
  if (args.empty()) return std::nullopt;
  return PhpValue(args[0].to_php_string());
}

// Uses PHP's historic type names, such as "double" for a float and "boolean" for a bool. A closure
// is reported as "object".
Result builtin_gettype(Args args) {
  if (args.empty()) return std::nullopt;
  const char* name = "object";
  switch (args[0].kind()) {
    case PhpValue::Kind::Null:
      name = "NULL";
      break;
    case PhpValue::Kind::Bool:
      name = "boolean";
      break;
    case PhpValue::Kind::Int:
      name = "integer";
      break;
    case PhpValue::Kind::Float:
      name = "double";
      break;
    case PhpValue::Kind::String:
      name = "string";
      break;
    case PhpValue::Kind::Array:
      name = "array";
      break;
    case PhpValue::Kind::Object:
    case PhpValue::Kind::Closure:
      name = "object";
      break;
  }
  return str_v(name);
}

// The test compares the stored kind and converts nothing, so is_int on the string "5" is false.
// One template serves the whole is_* family.
template <PhpValue::Kind K>
Result is_kind(Args args) {
  if (args.empty()) return std::nullopt;
  return bool_v(args[0].kind() == K);
}

// PhpValue has no kind for resources, so a given argument cannot be one.
Result builtin_is_resource(Args args) {
  if (args.empty()) return std::nullopt;
  return bool_v(false);
}

Result builtin_is_numeric(Args args) {
  if (args.empty()) return std::nullopt;
  return bool_v(args[0].as_numeric().has_value());
}

// Returns the value unchanged unless the filter asks for an IP check. A valid address also returns
// the original value, not true; false means the check failed.
Result builtin_filter_var(Args args) {
  if (args.empty()) return std::nullopt;
  if (args.size() < 2) return args[0];
  const std::string filter = utils::utf8_lossy(args[1].to_php_string().view());
  // The filter is compared as text, so it may arrive as the number 275 or as a name that contains
  // VALIDATE_IP.
  const bool validate_ip = filter == "275" || filter.find("VALIDATE_IP") != std::string::npos;
  if (!validate_ip) return args[0];
  const std::string text = utils::utf8_lossy(args[0].to_php_string().view());
  // Dotted IPv4 is the accepted form, so "::1" gives false.
  if (!scalar::parse_dotted_ipv4(text)) return bool_v(false);
  return args[0];
}

// These fixed answers ignore their arguments, so unlike the functions above they also answer a
// call without any.
Result builtin_true(Args) { return bool_v(true); }
Result builtin_false(Args) { return bool_v(false); }
Result builtin_empty_array(Args) { return empty_array_v(); }
// An empty result means that the builtin declines the call, which differs from returning a PHP
// null.
Result builtin_not_handled(Args) { return std::nullopt; }

constexpr BuiltinEntry kEntries[] = {
    {"intval", builtin_intval},
    {"floatval", builtin_floatval},
    {"strval", builtin_strval},
    {"gettype", builtin_gettype},
    {"is_int", is_kind<PhpValue::Kind::Int>},
    {"is_integer", is_kind<PhpValue::Kind::Int>},
    {"is_long", is_kind<PhpValue::Kind::Int>},
    {"is_float", is_kind<PhpValue::Kind::Float>},
    {"is_double", is_kind<PhpValue::Kind::Float>},
    {"is_real", is_kind<PhpValue::Kind::Float>},
    {"is_string", is_kind<PhpValue::Kind::String>},
    {"is_array", is_kind<PhpValue::Kind::Array>},
    {"is_bool", is_kind<PhpValue::Kind::Bool>},
    {"is_null", is_kind<PhpValue::Kind::Null>},
    {"is_object", is_kind<PhpValue::Kind::Object>},
    {"is_resource", builtin_is_resource},
    {"is_numeric", builtin_is_numeric},
    {"filter_var", builtin_filter_var},
    {"settype", builtin_true},
    {"compact", builtin_empty_array},
    {"extract", builtin_not_handled},
    {"is_a", builtin_false},
};

}  // namespace

// The span points into a constant table with static lifetime, so it stays valid after the call.
std::span<const BuiltinEntry> type_builtins() { return kEntries; }

}  // namespace php_vm::builtins
