// Bounds of the Hyperscan database loader and scans.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hyperscan::limits {

// Files shorter than this (bytes) cannot hold the header of an in-place database image and
// are only tried as serialized databases.
inline constexpr size_t kMinImageBytes = 24;

// Header of an in-place database image of Hyperscan 5.4 (bytes): the bytecode's length at
// offset 8, its CRC-32C at 24 and its offset from the image's start at 36.
inline constexpr size_t kImageHeaderBytes = 104;
inline constexpr size_t kImageLengthAt = 8;
inline constexpr size_t kImageCrcAt = 24;
inline constexpr size_t kImageBytecodeAt = 36;
// The bytecode follows the image header (its offset is at least the header's 40 bytes) and is
// never shorter than the engine's fixed tables (bytes).
inline constexpr size_t kImageMinBytecodeOffset = 40;
inline constexpr size_t kImageMinBytecodeBytes = 256;

// hs_scan takes a 32-bit length (bytes); longer texts are refused rather than cut.
inline constexpr size_t kMaxScanBytes = UINT32_MAX;

// Largest database file (bytes) the loader reads into memory.
inline constexpr uint64_t kMaxDatabaseFileBytes = uint64_t{4} << 30;

}  // namespace hyperscan::limits
