// Bounds of literal extraction and the literal prefilter.
#pragma once

#include <cstddef>

namespace prefilter::limits {

// A literal set with more alternatives than this is not used (the expression is always tried).
inline constexpr size_t kMaxAlternatives = 50;

// Group nesting (levels) the extractor descends; deeper expressions yield no literal.
inline constexpr size_t kMaxGroupDepth = 64;

}  // namespace prefilter::limits
