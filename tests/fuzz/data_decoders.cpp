// The builtins that parse untrusted bytes (unserialize, unpack and pack formats, the text
// decoders, base and IP readers) over arbitrary input: they must answer, never crash, and
// keep their results within the run's bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "php_vm_builtins/data_families.hpp"
#include "php_vm_value/run_budget.hpp"
#include "php_vm_value/value.hpp"

namespace {

using php_vm::value::PhpValue;

std::optional<PhpValue> call(std::string_view name, std::vector<PhpValue> args) {
  using namespace php_vm::builtins;
  for (auto table : {serialize_builtins(), pack_builtins(), encoding_builtins(), url_builtins(),
                     math_builtins(), type_builtins(), hash_crypto_builtins()}) {
    for (const auto& e : table) {
      if (e.name == name) return e.fn(args);
    }
  }
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  // The same bounds as a scan's interpreter run.
  php_vm::value::ScopedRunBudget budget(2 * 1024 * 1024, 10'000, 10 * 1024 * 1024);
  const std::size_t split = size == 0 ? 0 : static_cast<unsigned char>(all[0]) % (size + 1);
  const std::string_view head = all.substr(0, split);
  const std::string_view tail = all.substr(split);
  const PhpValue whole = PhpValue::from_bytes(all);
  const PhpValue h = PhpValue::from_bytes(head);
  const PhpValue t = PhpValue::from_bytes(tail);

  if (auto v = call("unserialize", {whole}); !v) std::abort();
  if (auto v = call("unpack", {h, t}); v && v->is_array() && v->array_if()->size() > 10'000) {
    std::abort();
  }
  if (auto v = call("pack", {h, t, PhpValue::from_int(static_cast<int64_t>(size)), whole});
      v && v->is_string() && v->string_if()->size() > 2 * 1024 * 1024) {
    std::abort();
  }
  for (const char* name :
       {"convert_uudecode", "quoted_printable_decode", "urldecode", "hex2bin", "hexdec", "ip2long",
        "intval", "is_numeric", "parse_str", "parse_url", "json_encode"}) {
    call(name, {whole});
  }
  call("base_convert", {h, PhpValue::from_int(size % 40), PhpValue::from_int(split % 40)});
  call("intval", {t, PhpValue::from_int(static_cast<int64_t>(split % 40))});
  call("openssl_decrypt", {t, PhpValue::from_bytes("aes-128-cbc"), h});
  return 0;
}
