// Bounds of the PHP evaluator. Every unit is stated beside the constant.
#pragma once

#include <cstddef>
#include <cstdint>

namespace php_vm::evaluator::limits {

// Instructions (ticks) of a run when the caller sets nothing else.
inline constexpr uint64_t kDefaultInstructionLimit = 5'000'000;
// Nested eval/assert code strings when the caller sets nothing else.
inline constexpr uint32_t kDefaultMaxEvalDepth = 10;
// The clock is read on every this many ticks (a power of two).
inline constexpr uint64_t kClockTicks = 1024;
// Resolved goto jumps of one run; the next one ends the run with InstructionLimit(this).
inline constexpr uint64_t kMaxGotoJumps = 1'000'000;
// Nested expression evaluations in progress.
inline constexpr uint32_t kMaxExprDepth = 4096;
// Nested user-function, method and destructor calls in progress.
inline constexpr uint32_t kMaxCallDepth = 256;
// The stack margin and segment size are the front end's (php_vm/limits.hpp).

// Significant-string extraction: shortest string considered (bytes).
inline constexpr size_t kSignificantMinLength = 200;
// Significant-string extraction: longest program output that still allows it (bytes).
inline constexpr size_t kSignificantMaxOutput = 50;
// $GLOBALS trace lines: longest string shown as text (bytes), longer ones by length.
inline constexpr size_t kTraceTextBytes = 40;

}  // namespace php_vm::evaluator::limits
