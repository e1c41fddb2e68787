// Fuzzes the builtin dispatch: the first byte picks a builtin name, the second how the
// arguments are typed, the rest is split into up to six arguments at 0x01 bytes. Every
// builtin must answer any arguments without crashing and within its result bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "php_vm_builtins/limits.hpp"
#include "php_vm_builtins/regex.hpp"
#include "php_vm_builtins/registry.hpp"
#include "php_vm_builtins_hooks/deadline.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using php_vm::value::PhpArray;
  using php_vm::value::PhpValue;
  if (size < 2) return 0;
  // Every input is one run: it starts from the empty run state, as each interpreter run does.
  php_vm::builtins::set_vm_deadline(std::nullopt);
  const auto table = php_vm::builtins::direct_table();
  const std::string_view name = table[data[0] % table.size()].name;
  const uint8_t kinds = data[1];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::vector<PhpValue> args;
  std::size_t start = 0;
  for (;;) {
    const std::size_t p = rest.find('\x01', start);
    const std::string_view piece =
        rest.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start);
    // Bit pairs of the second byte type the arguments: string, integer, array of the
    // piece's bytes split at 0x02, or float.
    switch ((kinds >> (2 * (args.size() % 4))) & 3) {
      case 0:
        args.push_back(PhpValue::from_bytes(piece));
        break;
      case 1:
        args.push_back(PhpValue::from_int(php_vm::value::parse_leading_int(piece)));
        break;
      case 2: {
        PhpArray a;
        std::size_t s = 0;
        for (;;) {
          const std::size_t q = piece.find('\x02', s);
          a.as_mut_map().push(PhpValue::from_bytes(piece.substr(s, q - s)));
          if (q == std::string_view::npos) break;
          s = q + 1;
        }
        args.push_back(PhpValue(std::move(a)));
        break;
      }
      default:
        args.push_back(PhpValue::from_float(php_vm::value::parse_leading_float(piece)));
        break;
    }
    if (p == std::string_view::npos || args.size() == 6) break;
    start = p + 1;
  }
  php_vm::builtins::install_builtin_library();
  const auto result = php_vm::builtins::BuiltinRegistry().call(name, args);
  if (result && result->is_string() &&
      result->string_if()->size() > php_vm::builtins::MAX_STRING_RESULT_LEN + rest.size()) {
    __builtin_trap();  // a result past its bound
  }
  const auto stripped = php_vm::builtins::strip_php_regex_delimiters(rest);
  (void)php_vm::builtins::regex::Regex::compile(
      php_vm::builtins::regex::to_regex_text(stripped.expression), {});
  return 0;
}
