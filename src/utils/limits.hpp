// Bounds of the shared helpers.
#pragma once

#include <cstddef>

namespace utils {

// Random letters and digits after ".tmp" in the temporary name of atomic_write.
inline constexpr std::size_t kAtomicWriteRandomChars = 6;
// Names drawn before atomic_write gives up on the temporary file and writes directly.
inline constexpr int kAtomicWriteNameAttempts = 100;

}  // namespace utils
