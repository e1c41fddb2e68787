// CRC-32C (Castagnoli, reflected), started at 0 without a final inversion: the checksum a
// Hyperscan image carries over its bytecode.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hyperscan::crc32c {

// With the processor's CRC instruction where it has one (megabytes of image are checked at
// every start), else by table.
std::uint32_t checksum(const unsigned char* p, std::size_t n) noexcept;

// The table form alone, for comparison.
std::uint32_t checksum_by_table(const unsigned char* p, std::size_t n) noexcept;

}  // namespace hyperscan::crc32c
