// Bounds and intervals of the progress display and file.
#pragma once

#include <chrono>
#include <cstddef>

namespace progress::limits {

// Minimum time between two console draws.
inline constexpr std::chrono::milliseconds kConsoleInterval{100};
// Minimum time between two writes of the JSON progress file.
inline constexpr std::chrono::seconds kFileInterval{1};
// A current file of this many bytes or more is shown by its tail.
inline constexpr std::size_t kShownFileMax = 61;
// Bytes of the tail shown after "...".
inline constexpr std::size_t kShownFileTail = 57;
// Longest console line, in bytes.
inline constexpr std::size_t kLineMax = 160;

}  // namespace progress::limits
