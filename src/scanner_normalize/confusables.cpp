/*
 * Finds the plain character for a look-alike code point by binary search in a constant table,
 * whose order by source is checked at compile time.
 */
#include "scanner_normalize/confusables.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace scanner::normalize::confusables {
namespace {

struct Entry {
  uint32_t source;
  uint8_t target;
};

constexpr Entry kTable[] = {
#include "scanner_normalize/confusables_table.inc"
};

static_assert(std::is_sorted(std::begin(kTable), std::end(kTable),
                             [](const Entry& a, const Entry& b) { return a.source < b.source; }));

}  // namespace

std::optional<char32_t> confusable_to_ascii(char32_t c) noexcept {
  const Entry* it = std::lower_bound(std::begin(kTable), std::end(kTable), c,
                                     [](const Entry& e, char32_t v) { return e.source < v; });
  // lower_bound stops at the first source not below c, so a code point without a row lands on its
  // neighbour; the comparison rejects that.
  if (it == std::end(kTable) || it->source != c) return std::nullopt;
  return static_cast<char32_t>(it->target);
}

std::size_t table_size() noexcept { return std::size(kTable); }

}  // namespace scanner::normalize::confusables
