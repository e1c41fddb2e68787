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

// Largest version.txt read (bytes): one short line.
inline constexpr uint64_t kMaxVersionTextBytes = 4096;

// The block-mode bytecode of Hyperscan 5.4 (its Rose engine) holds one report program per
// internal report; each external report names a pattern id. Offset (bytes) of the pair
// (offset of the table of program offsets, number of programs) in the engine's header.
inline constexpr size_t kRoseReportProgramsAt = 132;
// Instruction codes of report programs, and the sizes (bytes, padded to eight) of the steps
// that can come before the report. A database holding an expression with a repeated-class
// tail ("abc[a-z]+") runs its tail engines first in every report program (the catch-ups).
inline constexpr unsigned char kRoseCatchUp = 20;
inline constexpr unsigned char kRoseCatchUpMpv = 21;
inline constexpr size_t kRoseCatchUpBytes = 8;
inline constexpr unsigned char kRoseDedupe = 28;
inline constexpr size_t kRoseDedupeBytes = 16;
inline constexpr unsigned char kRoseReport = 33;
inline constexpr unsigned char kRoseReportExhaust = 34;
inline constexpr unsigned char kRoseReportSom = 35;
inline constexpr unsigned char kRoseReportSomExhaust = 36;
inline constexpr unsigned char kRoseDedupeAndReport = 37;  // pattern id at offset 8, else 4
inline constexpr unsigned char kRoseFinalReport = 38;
inline constexpr unsigned char kRoseCheckExhausted = 39;
inline constexpr size_t kRoseCheckExhaustedBytes = 16;
// Steps read past before a report program's report: a catch-up, an exhaustion test, then a
// dedupe test.
inline constexpr size_t kRoseReportGuardsMax = 3;

}  // namespace hyperscan::limits
