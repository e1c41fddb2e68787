// Orders of the sorting functions: values by their PHP string form, byte by byte; array keys
// with integers as numbers and everything else as text. The sorts are stable and return the
// new order as positions into the caller's list, so the caller moves its own values.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace php_vm::evaluator::intrinsics {

// <0, 0, >0: the first differing byte decides (unsigned), a prefix comes first.
int compare_bytes(std::string_view a, std::string_view b) noexcept;

// One array key as the key order sees it: an integer, or a byte string.
struct KeyView {
  bool is_int = false;
  int64_t int_value = 0;
  std::string_view text;  // the string key's bytes (unused for integer keys)
};

// Decimal text of an integer key as the key order compares it.
std::string key_text(int64_t k);

// Stable sort of values by their string forms; positions in the new order.
std::vector<size_t> sort_by_bytes(const std::vector<std::string_view>& forms, bool descending);

// Stable sort of keys. Two integer keys compare as numbers, every other pair as text. That
// relation is not transitive for some mixes (9 < 10 as numbers, "10" < "1a" < "9" as text),
// and a comparison sort over such a relation may misbehave, so this is a total order built
// from it: the integer keys sorted as numbers and the string keys sorted as text are merged,
// each merge step comparing the two heads as text. Wherever the relation is a consistent
// order on the input this gives exactly its sorted order.
std::vector<size_t> sort_keys(const std::vector<KeyView>& keys, bool descending);

// Bubble sort without early exit over positions 0..n-1, exactly n(n-1)/2 comparisons in a
// fixed sequence: `swap_needed(a, b)` receives the positions currently at j and j+1 and says
// whether they trade places; nullopt stops the sort (the caller remembers why) and the
// result is then nullopt too.
std::optional<std::vector<size_t>> bubble_sort(
    size_t n, const std::function<std::optional<bool>(size_t, size_t)>& swap_needed);

}  // namespace php_vm::evaluator::intrinsics
