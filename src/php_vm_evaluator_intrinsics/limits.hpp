// Bounds of the interpreter's own functions that the value model does not know about.
#pragma once

#include <cstddef>
#include <cstdint>

namespace php_vm::evaluator::intrinsics::limits {

// Compiled-pattern cache of one thread: entries kept, and bytes kept (pattern text plus the
// compiled code's own size). Hostile code computes patterns, so neither may grow for the
// life of a worker thread.
inline constexpr size_t kPcreCacheEntries = 256;
inline constexpr size_t kPcreCacheBytes = 4 * 1024 * 1024;

// Regular-expression replacement: matches replaced per call without and with code execution.
inline constexpr size_t kMaxPregReplacements = 10'000;
inline constexpr size_t kMaxPregEvalReplacements = 1'000;
// Backtracking steps and recursion depth of one replacement search.
inline constexpr uint32_t kPregMatchLimit = 4'000'000;
inline constexpr uint32_t kPregDepthLimit = 40'000;

// Query-string parsing counts one instruction before every this many pieces.
inline constexpr size_t kParseStrTickPieces = 256;

}  // namespace php_vm::evaluator::intrinsics::limits
