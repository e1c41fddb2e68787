// Replacement of several search strings in one subject, the core of the array forms of
// str_replace and str_ireplace. Works on bytes only; the caller turns values into lists.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace php_vm::evaluator::intrinsics {

enum class CaseMode { kExact, kAsciiFold };

// Searches and their replacements, paired by position. With `one_replacement` the single
// entry of `replacements` (or the empty string when there is none) serves every search, as a
// plain replacement string does in PHP; otherwise search i takes replacement i, or the empty
// string when the list is shorter.
struct ReplacePairs {
  std::vector<std::string> searches;
  std::vector<std::string> replacements;
  bool one_replacement = false;

  std::string_view replacement_for(size_t i) const noexcept;
};

// Why a replacement stopped before it finished.
struct ReplaceStop {
  enum class Kind { kTick, kTooLarge } kind;
  size_t size = 0;  // kTooLarge: the size the result would have reached
};

// Counts one unit of work; false stops the replacement (the caller remembers why).
using TickFn = std::function<bool()>;

// Applies every search in list order to `subject`, each over the previous one's result:
// an empty search is skipped, occurrences are found left to right without overlap and the
// inserted replacement is never rescanned by the same search (later searches see it).
// `tick` runs once per search entry; the result never grows beyond `max_size` bytes.
// Returns the result, or why it stopped.
[[nodiscard]] std::expected<std::string, ReplaceStop> replace_pairs(std::string_view subject,
                                                                    const ReplacePairs& pairs,
                                                                    CaseMode mode, size_t max_size,
                                                                    const TickFn& tick);

}  // namespace php_vm::evaluator::intrinsics
