// Bounds of the builtin PHP library. Units are stated beside each constant.
#pragma once

#include <cstddef>
#include <cstdint>

namespace php_vm::builtins {

// Bytes of the longest string a builtin may build when its result can outgrow its
// arguments (repetition, padding, joining, formatting, replacement, packing, and results
// of the safe-function fallback). The content pipeline caps every run's strings at 2 MiB,
// so nothing longer could survive the run anyway; checked before anything is allocated.
inline constexpr std::size_t MAX_STRING_RESULT_LEN = 2 * 1024 * 1024;

namespace limits {

// str_repeat: largest repetition count.
inline constexpr std::int64_t kMaxRepeatCount = 100'000;

// Positions between two deadline checks in the replacement loops (bytes).
inline constexpr std::size_t kReplaceDeadlineInterval = 4096;

// strtr with a pair array: bytes of key comparison between two deadline checks.
inline constexpr std::size_t kStrtrDeadlineWork = 1 << 20;

// preg_match / preg_match_all: total bytes of the group texts one call may return. Nested
// groups copy the same text again and again, so this is what stops a 2 MiB subject from
// becoming hundreds of copies; twice a subject of the largest size always fits.
inline constexpr std::size_t kMaxMatchResultBytes = 4 * MAX_STRING_RESULT_LEN;

// Regular expressions: bytes of compiled program and automaton memory one expression may use.
inline constexpr std::int64_t kRegexMaxMemory = 10 * 1024 * 1024;

// Regular expressions: deepest group nesting accepted.
inline constexpr std::size_t kRegexMaxNesting = 250;

// Regular expressions: most Unicode property classes (\p{..}, \P{..}) in one expression.
inline constexpr std::size_t kRegexMaxUnicodeClasses = 100;

// Regular expressions: largest size of an expression with its counted repetitions written out
// (bytes of expression text; a{1000} counts 1,000).
inline constexpr std::size_t kRegexMaxExpandedSize = 200'000;

// Regular expressions: most program instructions times subject bytes one match call may
// cost (about a second on the engine's slowest path).
inline constexpr std::uint64_t kRegexMaxMatchWork = std::uint64_t{1} << 30;

// Entries of one array a builtin may build when no run has set its own limit.
inline constexpr std::size_t kDefaultMaxArraySize = 100'000;

}  // namespace limits
}  // namespace php_vm::builtins
