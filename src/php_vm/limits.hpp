// Bounds of the PHP front end. Every unit is stated beside the constant.
#pragma once

#include <cstddef>
#include <cstdint>

namespace php_vm::limits {

// Tokenizer: the clock is read every this many main-loop passes.
inline constexpr uint32_t kTokenizerClockPasses = 1024;
// Tokenizer: the clock is read every this many bytes scanned for an open tag.
inline constexpr size_t kOpenTagClockBytes = 4096;
// Tokenizer: consecutive passes without progress that are still tolerated (the next one
// ends the run as a time-out).
inline constexpr uint32_t kMaxStalledPasses = 100;

// Parser: the clock is read on every this many ticks.
inline constexpr uint32_t kParserClockTicks = 64;
// Parser: nested assignment levels (parentheses, arguments, elements, values).
inline constexpr uint32_t kMaxParseDepth = 256;
// Parser: statements nested inside each other (blocks, bodies). Each level costs parser and
// evaluator stack, so a hostile file of a million "{" would otherwise take gigabytes; a
// statement nested deeper is dropped as a parse error.
inline constexpr uint32_t kMaxStatementNesting = 16'384;
// Parser: prefix operators, casts, "**" exponents and variable-variable dollars nested in one
// another ("!!!...", "~~~...", "$$$..."). Each level costs some kilobytes of parser stack, so a
// file of a few hundred thousand of them would reach the process-wide memory budget.
inline constexpr uint32_t kMaxPrefixNesting = 4'096;
// Parser: tokens examined when looking for the end of a destructuring list.
inline constexpr size_t kDestructuringLookahead = 101;
// Parser: dropped statement errors kept for diagnostics (count is unbounded).
inline constexpr size_t kMaxRecordedErrors = 32;

// Stack: bytes that must remain before a recursive step runs on the current stack.
inline constexpr size_t kStackRedZone = 64 * 1024;
// Stack: size in bytes of a freshly allocated stack segment.
inline constexpr size_t kStackSegment = 2 * 1024 * 1024;

// Tree: nesting of node destructors on the call stack before the rest is released from a
// work list.
inline constexpr uint32_t kMaxDestroyNesting = 512;
// Tree: stack bytes budgeted per nested node destructor (generous for sanitizer builds).
inline constexpr size_t kDestroyFrameBytes = 2048;

}  // namespace php_vm::limits
