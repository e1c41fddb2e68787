// Bounds of the HTTP client over answers from a service that may be hostile or broken.
#pragma once

#include <cstddef>

namespace http::limits {

// Bytes of an answer's body kept, at most. The cloud services answer in a few kilobytes; a
// larger body is refused as it arrives, so that no server can grow the process towards its
// memory budget.
inline constexpr std::size_t kMaxResponseBody = 4 * 1024 * 1024;

}  // namespace http::limits
