// Bounds of the goto untangler.
#pragma once

#include <cstddef>

namespace deobfuscator::limits {

// Longest input (bytes) the untangler looks at; longer texts come back unchanged.
inline constexpr std::size_t kMaxGotoInputSize = 2'000'000;
// Most gotos (as counted by count_gotos) a text may hold to be untangled.
inline constexpr std::size_t kMaxGotoCount = 12'000;
// Rewrites of bare `if (...) goto X;` statements.
inline constexpr int kMaxBareIfRewrites = 100;
// Labels inserted in front of `}` directly followed by a goto.
inline constexpr int kMaxBraceLabels = 2000;
// Conditionals collected for rewriting.
inline constexpr std::size_t kMaxCondMatches = 200;
// Walk steps: min(3 * gotos + kWalkStepSlack, kMaxWalkSteps).
inline constexpr std::size_t kWalkStepSlack = 100;
inline constexpr std::size_t kMaxWalkSteps = 12'000;
// Walk output: at most kWalkOutputFactor times the input plus kWalkOutputSlack, and never past
// kMaxWalkOutput; blocks that overlap are each emitted in full, so steps alone do not bound
// the bytes. Past it the untangler gives up and the text stays as it was.
inline constexpr std::size_t kWalkOutputFactor = 4;
inline constexpr std::size_t kWalkOutputSlack = 64 * 1024;
inline constexpr std::size_t kMaxWalkOutput = 16u << 20;
// Result length (bytes) at or under which a function body's untangling is not used.
inline constexpr std::size_t kMinUsefulBodyResult = 10;
// A function body is untangled only with more gotos than this.
inline constexpr std::size_t kMinFunctionGotos = 2;

}  // namespace deobfuscator::limits
