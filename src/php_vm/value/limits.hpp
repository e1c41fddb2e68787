// Bounds of the PHP value model. Every unit is stated beside the constant.
#pragma once

#include <cstddef>
#include <cstdint>

namespace php_vm::value::limits {

// Longest string a run may create when the caller sets nothing else (bytes).
inline constexpr size_t kDefaultMaxStringSize = 10 * 1024 * 1024;
// Most entries of one array when the caller sets nothing else.
inline constexpr size_t kDefaultMaxArraySize = 100'000;
// Memory bound of a run when the caller sets nothing else (bytes).
inline constexpr size_t kDefaultMemoryLimit = 50 * 1024 * 1024;

// Bytes charged for one array entry besides the strings it holds (slot, key, index share).
inline constexpr size_t kArrayEntryBytes = 64;
// Bytes charged for one object property besides the value it holds (name, map node).
inline constexpr size_t kPropertyBytes = 96;
// Bytes charged for the header of one string or array storage.
inline constexpr size_t kStorageHeaderBytes = 48;

// Arrays with at most this many entries are searched linearly and keep no hash index.
inline constexpr size_t kArrayLinearEntries = 8;

// Nested storage destructors allowed on the call stack before deeper values are released
// from a per-thread work list (values may nest as deep as a script likes).
inline constexpr uint32_t kMaxReleaseNesting = 128;

// Nesting shown by a debug rendering before the rest is elided as "...".
inline constexpr uint32_t kMaxDebugNesting = 32;

}  // namespace php_vm::value::limits
