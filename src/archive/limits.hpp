// Bounds of the ZIP reader over hostile archives.
#pragma once

#include <cstddef>
#include <cstdint>

namespace archive::limits {

// Entries read from one central directory; a directory claiming more is damaged or hostile.
inline constexpr std::uint64_t kMaxDirectoryEntries = 1'000'000;
// Bytes searched backwards for the end-of-central-directory record (its comment is at most
// 65,535 bytes).
inline constexpr std::size_t kEndRecordSearch = 22 + 65'535;
// Output of one decoder call, bytes: the step at which the entry's cap is checked.
inline constexpr std::size_t kDecodeChunk = 64 * 1024;
// Data of an entry that declares no size, bytes, up to which it may be an empty stream (a few
// bytes for every method) and is decoded to tell before it counts as a file.
inline constexpr std::size_t kEmptyStreamBytes = 64;
// Entry names a warning of what an archive scan left out gives for each reason; the rest are
// counted.
inline constexpr std::size_t kLeftOutNamesShown = 5;
// Entries that cannot be opened which each get their own WARN and error; an archive may hold
// a directory record for every 46 of its bytes, so those past them are only counted in the
// archive's own error.
inline constexpr std::size_t kUnreadableEntriesListed = 100;

}  // namespace archive::limits

namespace archive::limits {

// Memory an LZMA or XZ entry's decoder may take (its dictionary is chosen by the archive).
inline constexpr std::uint64_t kLzmaMemLimit = 128ull * 1024 * 1024;
// Largest Zstandard window an entry may ask for, as a power of two (the library's default).
inline constexpr int kZstdWindowLogMax = 27;

}  // namespace archive::limits
