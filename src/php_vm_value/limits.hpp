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

// Real heap growth (bytes) a run may reach per byte of its memory limit. The memory limit
// counts the values; the syntax trees of the program and of the code it evals, the captures,
// the output, variable maps and stack segments come on top, as real heap.
inline constexpr size_t kRunHeapPerMemoryByte = 4;
// The real heap growth a run with `memory_limit` may reach; SIZE_MAX (no run, or an unbounded
// one) stays unbounded.
constexpr size_t run_heap_limit(size_t memory_limit) noexcept {
  return memory_limit > SIZE_MAX / kRunHeapPerMemoryByte ? SIZE_MAX
                                                         : memory_limit * kRunHeapPerMemoryByte;
}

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
