// Bounds of the PCRE2 layer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pcre2_utils::limits {

// Offset pairs in every context's match data (group 0 plus 255 capture groups).
inline constexpr uint32_t kMatchDataPairs = 256;
// Highest capture group number whose offsets the match data can report.
inline constexpr uint32_t kMaxReportedGroup = kMatchDataPairs - 1;
// JIT stack of each match context, in bytes.
inline constexpr size_t kJitStackInitial = 32 * 1024;
inline constexpr size_t kJitStackMax = 1024 * 1024;
// JIT stack of each thread's step-counted searches: the callout before every item keeps more
// of each repetition on the stack than the plain code does. Reserved, and filled only as used.
inline constexpr size_t kCountedJitStackMax = 4 * 1024 * 1024;

// Signature matching of the content pipeline and the file filters (backtracking steps,
// recursion depth).
inline constexpr uint32_t kScanMatchLimit = 1'000'000;
inline constexpr uint32_t kScanDepthLimit = 200'000;
// Everything else: deobfuscation, quick helpers, cache reader, interpreter.
inline constexpr uint32_t kDeobfuscationMatchLimit = 4'000'000;
inline constexpr uint32_t kDeobfuscationDepthLimit = 40'000;

// Step budget of one bounded signature search (the interpreter's, counted over all start
// positions together): a base for small texts plus so many steps per byte of the text. A step
// is one item of the expression tried at one place.
inline constexpr uint64_t kSearchStepsBase = 5'000'000;
inline constexpr uint64_t kSearchStepsPerByte = 50;
// Wall-clock time of one bounded signature search, base plus so much per byte of the text.
// The JIT code goes first and has the smaller share: honest texts need a few nanoseconds per
// byte of it, and past its share the counted copy takes over from the start. The whole
// search's deadline is far beyond what the step budget takes, so that steps decide the outcome
// and time only stops what steps do not see (one item scanning far, for each of many steps).
inline constexpr uint64_t kSearchJitNanosBase = 20'000'000;
inline constexpr uint64_t kSearchJitNanosPerByte = 200;
inline constexpr uint64_t kSearchNanosBase = 500'000'000;
inline constexpr uint64_t kSearchNanosPerByte = 3'000;
// Wall-clock time of all the signature searches of one file together: room for a few
// searches that use up their budget (honest files take milliseconds), after which each further
// search of the file ends at once, as not searched to the end.
inline constexpr uint64_t kScopeNanosBase = 1'000'000'000;
inline constexpr uint64_t kScopeNanosPerByte = 4'000;

// Idle contexts each thread keeps in the quick helpers' pool.
inline constexpr size_t kQuickPoolSize = 4;

}  // namespace pcre2_utils::limits
