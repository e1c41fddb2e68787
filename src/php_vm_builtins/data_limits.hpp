// Bounds of the data builtins (serialisation, packing, encodings, hashes, arrays). Units are
// stated beside each constant. The string-result bound is MAX_STRING_RESULT_LEN (limits.hpp);
// the run's array-size limit comes from the value model's run budget.
#pragma once

#include <cstddef>
#include <cstdint>

namespace php_vm::builtins::data_limits {

// Nesting levels of arrays and objects that unserialize, json_encode and
// array_merge_recursive follow before they give up (the call then gives false).
inline constexpr std::uint32_t kMaxNestingDepth = 256;

// Elements range makes at most, when the run's own array limit is not lower.
inline constexpr std::size_t kRangeMaxElements = 100'000;

// range reads the deadline every this many elements.
inline constexpr std::size_t kDeadlineInterval = 1024;

// json_encode reads the deadline every this many values written.
inline constexpr std::size_t kJsonDeadlineInterval = 4096;

// Largest input the compressors take (bytes): far above any string a run can hold, and it
// keeps zlib's 32-bit counters exact.
inline constexpr std::size_t kMaxCompressInput = std::size_t{1} << 30;

}  // namespace php_vm::builtins::data_limits
