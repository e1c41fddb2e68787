// parse_url, parse_str and http_build_query: shallow splitting and joining of URLs and query
// strings.
#include "php_vm_builtins/data_families.hpp"
#include "php_vm_builtins/data_util.hpp"
#include "php_vm_builtins/encoding_core.hpp"

namespace php_vm::builtins {
namespace {

using namespace data;

Result builtin_parse_url(Args args) {
  if (args.empty()) return std::nullopt;
  // Must stay alive to the end, because the views below point into its bytes.
  const PhpString url_s = args[0].to_php_string();
  const std::string_view url = url_s.view();
  ArrayMap map;
  const std::size_t sep = url.find("://");
  if (url.size() < 3 || sep == std::string_view::npos) return array_v(std::move(map));
  map.set(PhpArrayKey::from_bytes("scheme"), PhpValue::from_bytes(url.substr(0, sep)));
  const std::string_view rest = url.substr(sep + 3);
  const std::size_t slash = rest.find('/');
  // Without a slash the count is npos, so substr takes the whole rest as the host.
  map.set(PhpArrayKey::from_bytes("host"), PhpValue::from_bytes(rest.substr(0, slash)));
  if (slash != std::string_view::npos) {
    map.set(PhpArrayKey::from_bytes("path"), PhpValue::from_bytes(rest.substr(slash)));
  }
  return array_v(std::move(map));
}

Result builtin_parse_str(Args args) {
  if (args.empty()) return std::nullopt;
  const PhpString query_s = args[0].to_php_string();
  const std::string_view query = query_s.view();
  ArrayMap map;
  const std::size_t limit = max_array_size();
  std::size_t start = 0;
  // The last piece ends at query.size(), which sets start one past it and ends the loop. A
  // trailing '&' yields one empty piece, which is skipped.
  while (start <= query.size()) {
    const std::size_t amp = std::min(query.find('&', start), query.size());
    const std::string_view piece = query.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    // Splitting comes before decoding, so an encoded %26 or %3D stays part of its key or value. In
    // "a=1&&b" the piece b has no '=' and gets an empty value.
    const std::string_view key = piece.substr(0, eq);
    const std::string_view val =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    map.set(PhpArrayKey(PhpString::create(url_decode_bytes(key))), str_v(url_decode_bytes(val)));
    // A query of many short pieces would otherwise build an array past the run's limit.
    if (map.size() > limit) return bool_v(false);
  }
  return array_v(std::move(map));
}

Result builtin_http_build_query(Args args) {
  if (args.empty()) return std::nullopt;
  const PhpArray* a = args[0].array_if();
  // A value that is not an array gives an empty string, not a declined call.
  if (a == nullptr) return str_v(std::string());
  std::string out;
  bool first = true;
  for (const auto& e : a->map()) {
    if (!first) out.push_back('&');
    first = false;
    out += e.key.to_bytes();
    out.push_back('=');
    out += e.value.to_php_string().view();
    // Checked after every pair, so a large array stops soon after the limit is passed and gives
    // false.
    if (!result_fits(out.size())) return bool_v(false);
  }
  return str_v(std::move(out));
}

constexpr BuiltinEntry kEntries[] = {
    {"parse_url", builtin_parse_url},
    {"parse_str", builtin_parse_str},
    {"http_build_query", builtin_http_build_query},
};

}  // namespace

std::span<const BuiltinEntry> url_builtins() { return kEntries; }

}  // namespace php_vm::builtins
