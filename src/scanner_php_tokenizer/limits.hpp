#pragma once

#include <cstddef>

namespace scanner::php_tokenizer::limits {

// Decoding iterations of normalize_for_scanning (each runs the chr(), escape and percent
// decoders once); the loop also stops as soon as an iteration leaves the length unchanged.
inline constexpr std::size_t kMaxScanDecodeIterations = 10;

}  // namespace scanner::php_tokenizer::limits
