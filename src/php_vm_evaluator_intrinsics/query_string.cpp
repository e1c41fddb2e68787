/*
 * Breaks a query string into decoded key and value pairs and sorts keys into append, integer and
 * text forms. Splitting happens on the raw text and decoding afterwards, so an escaped "&" or "="
 * stays part of its key or value. The pair callback receives each pair with a nonempty key, and
 * either callback can stop the walk by returning false.
 */
#include "php_vm_evaluator_intrinsics/query_string.hpp"

#include <limits>

#include "php_vm_evaluator_intrinsics/limits.hpp"
#include "utils/hex.hpp"
#include "utils/text.hpp"

namespace php_vm::evaluator::intrinsics {

std::string url_decode(std::string_view input) {
  std::string bytes;
  bytes.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    const char c = input[i];
    // Both digits must lie inside the input; a cut-off or malformed escape such as "%4" or "%zz"
    // is copied as it stands.
    if (c == '%' && i + 2 < input.size()) {
      const int hi = utils::hex::digit_value(input[i + 1]);
      const int lo = utils::hex::digit_value(input[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(c == '+' ? ' ' : c);
  }
  // The conversion runs over all the decoded bytes at once, so a character spread over several
  // escapes, such as "%C3%A9", is seen whole.
  return utils::utf8_lossy(bytes);
}

bool for_each_query_pair(std::string_view query, const std::function<bool()>& tick,
                         const std::function<bool(QueryPair&&)>& pair) {
  size_t seen = 0;
  size_t start = 0;
  while (true) {
    const size_t amp = query.find('&', start);
    const std::string_view piece =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    // The tick comes before pieces 0, 256, 512 and so on. Empty pieces count too, so a long run of
    // "&" is still charged.
    if (seen % limits::kParseStrTickPieces == 0 && !tick()) return false;
    ++seen;
    if (!piece.empty()) {
      // Only the first "=" separates: "a=b=c" gives the key "a" and the value "b=c".
      const size_t eq = piece.find('=');
      QueryPair p;
      if (eq == std::string_view::npos) {
        p.key = url_decode(piece);
      } else {
        p.key = url_decode(piece.substr(0, eq));
        p.value = url_decode(piece.substr(eq + 1));
      }
      if (!p.key.empty() && !pair(std::move(p))) return false;
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return true;
}

QueryKey classify_query_key(std::string_view key) noexcept {
  if (key.size() >= 2 && key.ends_with("[]")) return AppendKey{key.substr(0, key.size() - 2)};
  size_t i = 0;
  bool negative = false;
  if (i < key.size() && (key[i] == '+' || key[i] == '-')) {
    negative = key[i] == '-';
    ++i;
  }
  // An empty key or a lone sign has no digits and stays text.
  if (i == key.size()) return TextKey{key};
  // Accumulate toward the negative side so that the smallest integer fits.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < key.size(); ++i) {
    const char c = key[i];
    if (c < '0' || c > '9') return TextKey{key};
    const int d = c - '0';
    // Tests the next step before taking it, since signed overflow is undefined. Division truncates
    // toward zero, so the bound is exact: for digit 8 it is -922337203685477580, and one step from
    // there lands on the minimum.
    if (value < (kMin + d) / 10) return TextKey{key};
    value = value * 10 - d;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so "9223372036854775808" stays text while the same
    // digits after a minus sign are an integer.
    if (value == kMin) return TextKey{key};
    value = -value;
  }
  return IntKey{value};
}

bool is_extractable_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  const char c = name[0];
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace php_vm::evaluator::intrinsics
