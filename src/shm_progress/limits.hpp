// Sizes of the shared-memory progress segment.
#pragma once

#include <cstddef>

namespace shm_progress::limits {

// Bytes of the segment; the JSON record plus at least one NUL must fit.
inline constexpr std::size_t kSegmentSize = 5000;
// Budget base for a shortened current file: room for the JSON quotes of the name and "...".
inline constexpr std::size_t kNameBudgetBase = 4996;
// Overshoot allowance when a shortened record still does not fit.
inline constexpr std::size_t kShrinkBase = 4989;
// Attempts at shortening the current file before the JSON itself is cut.
inline constexpr int kShortenAttempts = 10;

}  // namespace shm_progress::limits
