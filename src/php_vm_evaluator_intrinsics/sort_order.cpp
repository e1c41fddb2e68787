/*
 * Computes sort orders as lists of positions and leaves the caller's data in place. Byte
 * comparison underlies both the value sort and the text side of the key sort, which sorts integers
 * and strings apart and then merges them. The bubble sort instead asks a callback about each pair
 * and gives up as soon as the callback has no answer.
 */
#include "php_vm_evaluator_intrinsics/sort_order.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>

namespace php_vm::evaluator::intrinsics {

int compare_bytes(std::string_view a, std::string_view b) noexcept {
  const size_t n = std::min(a.size(), b.size());
  // An empty view may hold a null pointer, which memcmp must not be given even for a length of
  // zero.
  if (n > 0) {
    const int c = std::memcmp(a.data(), b.data(), n);  // memcmp compares as unsigned char
    if (c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::string key_text(int64_t k) { return std::to_string(k); }

std::vector<size_t> sort_by_bytes(const std::vector<std::string_view>& forms, bool descending) {
  std::vector<size_t> order(forms.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const int c = compare_bytes(forms[a], forms[b]);
    return descending ? c > 0 : c < 0;
  });
  return order;
}

std::vector<size_t> sort_keys(const std::vector<KeyView>& keys, bool descending) {
  std::vector<size_t> ints;
  std::vector<size_t> strs;
  for (size_t i = 0; i < keys.size(); ++i) (keys[i].is_int ? ints : strs).push_back(i);
  std::stable_sort(ints.begin(), ints.end(), [&](size_t a, size_t b) {
    return descending ? keys[a].int_value > keys[b].int_value
                      : keys[a].int_value < keys[b].int_value;
  });
  std::stable_sort(strs.begin(), strs.end(), [&](size_t a, size_t b) {
    const int c = compare_bytes(keys[a].text, keys[b].text);
    return descending ? c > 0 : c < 0;
  });
  std::vector<size_t> out;
  out.reserve(keys.size());
  size_t i = 0;
  size_t s = 0;
  while (i < ints.size() && s < strs.size()) {
    // For keys 10, 9, "9a" ascending, the integers are sorted to 9, 10; "9" and then "10" both
    // come before "9a" as text, so the result is positions 1, 0, 2.
    const std::string text = key_text(keys[ints[i]].int_value);
    int c = compare_bytes(text, keys[strs[s]].text);
    if (descending) c = -c;
    // Equal heads keep their array order, so the merge stays stable.
    const bool take_int = c < 0 || (c == 0 && ints[i] < strs[s]);
    out.push_back(take_int ? ints[i++] : strs[s++]);
  }
  out.insert(out.end(), ints.begin() + static_cast<std::ptrdiff_t>(i), ints.end());
  out.insert(out.end(), strs.begin() + static_cast<std::ptrdiff_t>(s), strs.end());
  return out;
}

std::optional<std::vector<size_t>> bubble_sort(
    size_t n, const std::function<std::optional<bool>(size_t, size_t)>& swap_needed) {
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  for (size_t pass = 1; pass <= n; ++pass) {
    // Each pass compares one pair fewer: n = 4 gives 3 + 2 + 1 + 0 = 6 calls. As pass is at least
    // 1, j + 1 stays below n.
    for (size_t j = 0; j + pass < n; ++j) {
      const auto swap = swap_needed(order[j], order[j + 1]);
      if (!swap) return std::nullopt;
      if (*swap) std::swap(order[j], order[j + 1]);
    }
  }
  return order;
}

}  // namespace php_vm::evaluator::intrinsics
