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
// Objects with a destructor that evaluated code left in variables, kept (one copy each) for
// the destructor pass at the end of the program.
inline constexpr size_t kMaxObjectsLeftByCode = 256;

// Captures: bytes of a run's eval and create_function captures kept at once (texts plus
// kCaptureEntryBytes each). Past it the older, shorter captures that cannot win the result
// choice are let go; the newest is always kept, so junk captured first cannot hide the payload.
inline constexpr size_t kMaxCaptureBytes = 8u << 20;
// Captures: bytes counted for one capture besides its text (the string and its slot).
inline constexpr size_t kCaptureEntryBytes = 48;
// Captures: a capture identical to each of the last this many kept ones is not kept again:
// the result choice treats every capture seen more than three times alike.
inline constexpr size_t kKeptIdenticalCaptures = 4;

// Significant-string extraction: shortest string considered (bytes).
inline constexpr size_t kSignificantMinLength = 200;
// Significant-string extraction: longest program output that still allows it (bytes).
inline constexpr size_t kSignificantMaxOutput = 50;
// $GLOBALS trace lines: longest string shown as text (bytes), longer ones by length.
inline constexpr size_t kTraceTextBytes = 40;

}  // namespace php_vm::evaluator::limits
