// Bounds of the signature engine.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace signatures::limits {

// Prefix lengths (in syntax units) of the merging passes, longest first.
inline constexpr std::array<size_t, 10> kMergePrefixLengths = {24, 20, 16, 12, 8, 5, 4, 3, 2, 1};
// Bytes of one merged expression at the start of a group; halved on each refused test
// compile while above kMergeMinLimit, after which the group stays unmerged.
inline constexpr size_t kMergeStartLimit = 8000;
inline constexpr size_t kMergeMinLimit = 200;

// Largest inflated database text, in bytes; a larger stream is treated as corrupt rather
// than exhausting memory.
// Well below the default memory budget, which the text's parsing must still fit in.
inline constexpr size_t kMaxInflatedDatabase = size_t{128} << 20;
// Largest inflated compiled cache, in bytes.
inline constexpr size_t kMaxInflatedCache = size_t{1} << 30;

// Match limits of the cache reader's entry walk (backtracking steps, recursion depth).
inline constexpr uint32_t kCacheMatchLimit = 4'000'000;
inline constexpr uint32_t kCacheDepthLimit = 40'000;

// zlib level of the compiled cache.
inline constexpr int kCacheCompressionLevel = 6;

}  // namespace signatures::limits
