// Query-string decoding for parse_str: the URL decoder and the classification of decoded
// keys. The array building itself belongs to the evaluator, which owns the value model.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace php_vm::evaluator::intrinsics {

// "%" with two hexadecimal digits gives that byte, any other "%" stays literal and the scan
// goes on right after it, "+" gives a blank; the bytes produced are then read as UTF-8 with
// every invalid sequence replaced by U+FFFD.
std::string url_decode(std::string_view input);

// One "&"-separated piece split at its first "=", both sides decoded. No "=" gives an empty
// value.
struct QueryPair {
  std::string key;
  std::string value;
};

// Walks the pieces of `query` in order. `tick` runs before the 1st, 257th, 513th ... piece
// (counting empty pieces too); false stops the walk. `pair` receives each non-empty piece
// whose decoded key is not empty; false stops the walk. Returns false when stopped.
bool for_each_query_pair(std::string_view query, const std::function<bool()>& tick,
                         const std::function<bool(QueryPair&&)>& pair);

// How the result form of parse_str files a decoded key: appended to the array under a string
// base ("x[]" -> base "x"), under an integer key (optional sign, digits only, in range:
// "05" and "+5" give 5, "-0" gives 0), or under the key's own bytes.
struct AppendKey {
  std::string_view base;
};
struct IntKey {
  int64_t value;
};
struct TextKey {
  std::string_view text;
};
using QueryKey = std::variant<AppendKey, IntKey, TextKey>;
QueryKey classify_query_key(std::string_view key) noexcept;

// Names that extract turns into variables: not empty, the first byte "_" or an ASCII letter.
bool is_extractable_name(std::string_view name) noexcept;

}  // namespace php_vm::evaluator::intrinsics
