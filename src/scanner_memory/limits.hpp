// Bounds of the memory a file's scan holds, by which the files' reservations are sized.
#pragma once

#include <cstdint>

namespace scanner::memory_limits {

// Versions of a file's text a scan holds at once beside the raw bytes at its worst step, in
// quarters of the text's length: the current text and the next one a pass builds from it, and
// three quarters for passes that lengthen the text (each "<?php" gains a space, twice over in
// the PHP sequence).
inline constexpr uint64_t kTextQuartersHeld = 11;
// Heap (bytes) the texts of content whose text is `text_length` bytes long may need.
constexpr uint64_t text_budget(uint64_t text_length) noexcept {
  return text_length / 4 * kTextQuartersHeld + text_length % 4 * kTextQuartersHeld / 4 + 1;
}

}  // namespace scanner::memory_limits
