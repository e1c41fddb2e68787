// Bounds of the result cache.
#pragma once

#include <cstddef>

namespace dazozavod::limits {

// Bytes read at a time while a file is hashed for its cache check.
inline constexpr std::size_t kHashChunk = 256 * 1024;

}  // namespace dazozavod::limits
