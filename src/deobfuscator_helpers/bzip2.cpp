/*
 * Decompresses the first bzip2 stream of an in-memory buffer and returns it as byte text.
 * bzdecompress supplies the configured limit to bzdecompress_bounded, which runs the decoder and
 * then converts its raw output. Corrupt or truncated input, exceeding the limit and failed output
 * allocation all yield nullopt, and bytes after the first end marker are ignored.
 */
#include <bzlib.h>

#include <algorithm>
#include <limits>

#include "deobfuscator_helpers/decode_ops.hpp"
#include "deobfuscator_helpers/limits.hpp"
#include "deobfuscator_helpers/safe_exec.hpp"
#include "utils/log.hpp"

namespace deobfuscator::helpers::safe_exec {
namespace {
constexpr std::string_view kTarget = "quorvane::deobfuscator::helpers::safe_exec";

std::optional<std::string> bunzip_first_stream(std::string_view in, std::size_t limit) {
  bz_stream bz{};
  if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) return std::nullopt;
  // Declared only after a successful init, so every later return releases the decoder state
  // exactly once.
  struct Guard {
    bz_stream* b;
    ~Guard() { BZ2_bzDecompressEnd(b); }
  } guard{&bz};

  std::string out;
  try {
    const std::size_t n = in.size();
    const std::size_t cap = std::min(limit, limits::kMaxInitialDecompressReserve);
    // Reserves four times the input size as a guess, capped by the limit; the division keeps n * 4
    // from overflowing.
    out.reserve(n > std::numeric_limits<std::size_t>::max() / 4 ? cap : std::min(n * 4, cap));
  } catch (...) {
    return std::nullopt;
  }
  std::size_t fed = 0;
  std::size_t total = 0;
  bool ended = false;
  char buf[limits::kDecompressReadSize];
  while (!ended) {
    bz.next_out = buf;
    bz.avail_out = sizeof(buf);
    while (bz.avail_out > 0) {
      if (bz.avail_in == 0 && fed < in.size()) {
        // Input goes in by chunks because avail_in is narrower than size_t, and a new chunk is
        // loaded only once the previous one is used up.
        const std::size_t step = std::min(limits::kBzip2InputBufferSize, in.size() - fed);
        bz.next_in = const_cast<char*>(in.data() + fed);
        bz.avail_in = static_cast<unsigned>(step);
        fed += step;
      }
      // Saved to detect a call that makes no progress, which would otherwise repeat forever on
      // truncated input.
      const unsigned before_out = bz.avail_out;
      const unsigned before_in = bz.avail_in;
      const int rc = BZ2_bzDecompress(&bz);
      if (rc == BZ_STREAM_END) {
        ended = true;
        break;
      }
      if (rc != BZ_OK) return std::nullopt;
      // A stream that ends before its end marker is an error.
      if (bz.avail_out == before_out && bz.avail_in == before_in) return std::nullopt;
    }
    const std::size_t got = sizeof(buf) - bz.avail_out;
    if (got == 0) break;
    total += got;
    // Checked before appending, so out never grows past the limit; output of exactly limit bytes
    // passes.
    if (total > limit) {
      QV_WARN(kTarget, "bzdecompress: Decompression limit exceeded ({} > {} bytes), aborting",
              total, limit);
      return std::nullopt;
    }
    try {
      out.append(buf, got);
    } catch (...) {
      return std::nullopt;
    }
  }
  return out;
}
}  // namespace

std::optional<std::string> bzdecompress_bounded(std::string_view bytes, std::size_t limit) {
  auto out = bunzip_first_stream(bytes, limit);
  if (!out) return std::nullopt;
  // The limit counts raw bytes; this conversion can double the length, as bytes from 0x80 up take
  // two.
  return decode_ops::bytes_to_byte_text(*out);
}

std::optional<std::string> bzdecompress(std::string_view bytes) {
  return bzdecompress_bounded(bytes, max_decompress_size());
}

}  // namespace deobfuscator::helpers::safe_exec
