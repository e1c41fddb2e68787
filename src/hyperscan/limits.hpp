// Bounds of the Hyperscan database loader and scans.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hyperscan::limits {

// Files shorter than this (bytes) cannot hold the header of an in-place database image and
// are only tried as serialized databases.
inline constexpr size_t kMinImageBytes = 24;

// hs_scan takes a 32-bit length (bytes); longer texts are refused rather than cut.
inline constexpr size_t kMaxScanBytes = UINT32_MAX;

// Largest database file (bytes) the loader reads into memory.
inline constexpr uint64_t kMaxDatabaseFileBytes = uint64_t{4} << 30;

}  // namespace hyperscan::limits
