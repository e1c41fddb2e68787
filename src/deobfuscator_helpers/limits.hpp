// Bounds of the safe string functions and decoders.
#pragma once

#include <cstddef>
#include <cstdint>

namespace deobfuscator::helpers::limits {

// Output bytes one decompression call may produce; exactly this many are still accepted.
inline constexpr std::size_t kMaxDecompressSize = 104'857'600;

// Bytes a safe function may produce when its result can outgrow its arguments (str_repeat,
// str_pad, chunk_split, str_replace, str_ireplace, implode, sprintf, bin2hex, base64_encode,
// array_map); checked before the result is built. Matches the interpreter's default largest
// string, so nothing bigger would survive there anyway. Decompression has its own bound.
inline constexpr std::size_t kMaxResultSize = 10 * 1024 * 1024;

// Largest repetition count of str_repeat.
inline constexpr std::uint64_t kMaxRepeatCount = 100'000;

// Decompressed bytes asked for per read, and compressed bytes fed to the decoder per step.
inline constexpr std::size_t kDecompressReadSize = 8192;
inline constexpr std::size_t kZlibInputBufferSize = 32'768;
inline constexpr std::size_t kBzip2InputBufferSize = 8192;

// Most output bytes reserved before decompressing (four times the input, up to this): real
// output beyond it grows the buffer as it arrives, so junk input never claims the whole
// decompression bound up front.
inline constexpr std::size_t kMaxInitialDecompressReserve = 16 * 1024 * 1024;

// str_replace asks the interpreter deadline at subject positions that are multiples of this.
inline constexpr std::size_t kDeadlineCheckInterval = 4096;

}  // namespace deobfuscator::helpers::limits
