// Number bases and text encodings over the byte cores of encoding_core.
#include "php_vm_builtins/data_families.hpp"
#include "php_vm_builtins/data_util.hpp"
#include "php_vm_builtins/encoding_core.hpp"

namespace php_vm::builtins {
namespace {

using namespace data;
namespace enc = encoding;

// Nullopt for a call without arguments is not PHP false: it marks the call as not handled here.
// Text that does not parse still gives an int, 0.
template <unsigned Base>
Result from_base(Args args) {
  if (args.empty()) return std::nullopt;
  return int_v(enc::base_text_to_int(args[0].to_php_string().view(), Base));
}

// The argument is coerced to a signed 64-bit int first, so dechex of -1 prints the sixteen f
// digits of its bit pattern.
template <unsigned Base>
Result to_base(Args args) {
  if (args.empty()) return std::nullopt;
  return str_v(enc::int_to_base_text(args[0].to_int(), Base));
}

Result builtin_base_convert(Args args) {
  if (args.empty()) return std::nullopt;
  // A base left out counts as 10. The core checks the range, and a base it refuses turns into PHP
  // false below.
  const std::int64_t from = args.size() > 1 ? args[1].to_int() : 10;
  const std::int64_t to = args.size() > 2 ? args[2].to_int() : 10;
  auto r = enc::base_convert(args[0].to_php_string().view(), from, to);
  if (!r) return bool_v(false);
  return str_v(std::move(*r));
}

// A byte transform whose result may be `growth` times longer than its input.
template <std::string (*Fn)(std::string_view), std::size_t Growth>
Result bytes_transform(Args args) {
  if (args.empty()) return std::nullopt;
  const PhpString s = args[0].to_php_string();
  // The bound is asked before Fn allocates anything: bin2hex of 10 bytes asks for 22. Growth 1
  // skips the question because those transforms never write more bytes than they read.
  if (Growth > 1 && !result_fits(s.size() * Growth + 2)) return bool_v(false);
  return str_v(Fn(s.view()));
}

Result builtin_hex2bin(Args args) {
  if (args.empty()) return std::nullopt;
  auto r = enc::hex2bin(args[0].to_php_string().view());
  if (!r) return bool_v(false);
  return str_v(std::move(*r));
}

Result builtin_ip2long(Args args) {
  if (args.empty()) return std::nullopt;
  const auto r = enc::ip2long(args[0].to_php_string().view());
  // Tests whether a value is present, not the value itself, so an address worth 0 stays int 0 and
  // only malformed text gives false.
  if (!r) return bool_v(false);
  return int_v(*r);
}

Result builtin_long2ip(Args args) {
  if (args.empty()) return std::nullopt;
  return str_v(enc::long2ip(args[0].to_int()));
}

// Names are lower-case because lookup is by exact match. A growth figure must cover the worst case
// of its transform: quoted-printable needs 4, since an escaped byte takes three characters and
// soft breaks add more.
constexpr BuiltinEntry kEntries[] = {
    {"bindec", from_base<2>},
    {"octdec", from_base<8>},
    {"hexdec", from_base<16>},
    {"decbin", to_base<2>},
    {"decoct", to_base<8>},
    {"dechex", to_base<16>},
    {"base_convert", builtin_base_convert},
    {"bin2hex", bytes_transform<enc::bin2hex, 2>},
    {"hex2bin", builtin_hex2bin},
    {"str_rot13", bytes_transform<enc::str_rot13, 1>},
    {"urlencode", bytes_transform<enc::url_encode, 3>},
    {"rawurlencode", bytes_transform<enc::url_encode, 3>},
    {"urldecode", bytes_transform<url_decode_bytes, 1>},
    {"rawurldecode", bytes_transform<url_decode_bytes, 1>},
    {"convert_uuencode", bytes_transform<enc::uuencode, 2>},
    {"convert_uudecode", bytes_transform<enc::uudecode, 1>},
    {"quoted_printable_encode", bytes_transform<enc::quoted_printable_encode, 4>},
    {"quoted_printable_decode", bytes_transform<enc::quoted_printable_decode, 1>},
    {"ip2long", builtin_ip2long},
    {"long2ip", builtin_long2ip},
};

}  // namespace

// The span views a constant table with static storage, so callers may keep it for the whole run of
// the program.
std::span<const BuiltinEntry> encoding_builtins() { return kEntries; }

}  // namespace php_vm::builtins
