// Bounds of the scan driver.
#pragma once

#include <cstddef>
#include <cstdint>

namespace scanner::limits {

// Largest chunk of a run unless --batch-size asks for more (files).
inline constexpr std::size_t kMaxBatch = 5000;
// Files, at most, that a streamed run reads before its engine is ready.
inline constexpr std::size_t kPreparedFileLimit = 65536;
// Bytes of a file read to recognise an ELF header (and a core dump).
inline constexpr std::size_t kElfProbeBytes = 18;
// Read buffer of the listing file (bytes).
inline constexpr std::size_t kListingBuffer = 8 * 1024;
// Chunk of one read(2) call when reading a file (bytes).
inline constexpr std::size_t kReadChunk = 64 * 1024;

}  // namespace scanner::limits
