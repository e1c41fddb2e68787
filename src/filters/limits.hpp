// Bounds of the file filters.
#pragma once

#include <cstddef>
#include <cstdint>

namespace filters::limits {

// PCRE2 limits of the filters' per-thread match contexts (steps and backtracking depth).
inline constexpr std::uint32_t kMatchLimit = 1'000'000;
inline constexpr std::uint32_t kDepthLimit = 200'000;

// Bytes of a file's start and end that the smart filter looks at.
inline constexpr std::size_t kSmartHeaderBytes = 17;
inline constexpr std::size_t kSmartTailBytes = 2;

}  // namespace filters::limits
