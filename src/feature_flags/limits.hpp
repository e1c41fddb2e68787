// Bounds of the feature-flag reader.
#pragma once

#include <cstdint>

namespace feature_flags::limits {

// Largest flag file read (bytes): a file of a few named switches; anything larger is not one.
inline constexpr uint64_t kMaxFlagFileBytes = uint64_t{1} << 20;

}  // namespace feature_flags::limits
