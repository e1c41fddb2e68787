// A bounded raw inflater for Deflate and its 64 KiB-window variant (ZIP method 9), which no
// system library decodes. Pure function of its input; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace archive {

enum class DeflateVariant { kDeflate, kDeflate64 };

// Decodes the raw stream `in` (no zlib or gzip header). Fails on damaged input, on a stream
// that ends early, and as soon as the output would exceed `max_out` bytes ("output exceeds
// limit"), so a hostile stream never makes more than max_out bytes. On failure `partial`, when
// given, receives the output decoded before it (at most max_out bytes).
[[nodiscard]] utils::Result<std::string> inflate_raw(std::string_view in, DeflateVariant variant,
                                                     std::size_t max_out,
                                                     std::string* partial = nullptr);

}  // namespace archive
