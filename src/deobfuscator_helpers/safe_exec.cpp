/*
 * Turns encoded text and zlib-family streams back into bytes, under a bound on decompressed
 * output. The text decoders first drop or skip what they can't use, decode the rest to raw bytes
 * and hand these to bytes_to_byte_text. The decompressors take raw bytes and share one inflate
 * loop, which they steer by window bits and by a Stream carrying the log prefix and the limit.
 * Failures come back as an empty optional, so callers need no separate error channel; only
 * uudecode has no failing case.
 */
#include "deobfuscator_helpers/safe_exec.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "deobfuscator_helpers/decode_ops.hpp"
#include "deobfuscator_helpers/limits.hpp"
#include "utils/base64.hpp"
#include "utils/hex.hpp"
#include "utils/log.hpp"

namespace deobfuscator::helpers::safe_exec {
namespace {

constexpr std::string_view kTarget = "quorvane::deobfuscator::helpers::safe_exec";
thread_local const std::size_t MAX_DECOMPRESS_SIZE = limits::kMaxDecompressSize;

using decode_ops::byte_view;
using decode_ops::bytes_to_byte_text;

// ---- Base64 ----

constexpr std::string_view kB64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The process-wide engine: a decode table built once.
struct Base64Engine {
  // Holds 0 to 63 for a symbol and -1 for any other byte, so the element type must stay signed.
  // '=' is also -1, which is why decode tests for it before the lookup.
  int8_t table[256];
  Base64Engine() {
    for (auto& v : table) v = -1;
    for (std::size_t i = 0; i < kB64.size(); ++i)
      table[static_cast<unsigned char>(kB64[i])] = static_cast<int8_t>(i);
  }
  // Padding may be canonical, partial or absent; unused low bits are ignored.
  std::optional<std::string> decode(std::string_view s, std::string& error) const {
    // Collects 6 bits per symbol in acc and writes three bytes after every fourth. "aGVs" has the
    // values 26, 6, 21 and 44, which make 0x68656C, the bytes of "hel".
    std::string out;
    out.reserve(s.size() / 4 * 3 + 3);
    uint32_t acc = 0;
    int have = 0;
    std::size_t i = 0;
    for (; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == '=') break;
      const int v = table[c];
      if (v < 0) {
        error = fmt::format("Invalid symbol {}, offset {}.", c, i);
        return std::nullopt;
      }
      acc = (acc << 6) | static_cast<uint32_t>(v);
      if (++have == 4) {
        out.push_back(static_cast<char>(acc >> 16));
        out.push_back(static_cast<char>((acc >> 8) & 0xFF));
        out.push_back(static_cast<char>(acc & 0xFF));
        acc = 0;
        have = 0;
      }
    }
    // Nothing but '=' may follow the first '='. "QQ==QQ==" therefore fails at offset 4 instead of
    // being read as two joined pieces.
    const std::size_t pad_start = i;
    for (; i < s.size(); ++i) {
      if (s[i] != '=') {
        error = fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(s[i]), i);
        return std::nullopt;
      }
    }
    // Padding must fill up a group that has begun: "QUJD====" is refused because have is 0 when
    // the padding starts.
    if (pad_start < s.size() && (s.size() % 4 != 0 || have == 0)) {
      error = fmt::format("Invalid padding");
      return std::nullopt;
    }
    // A lone symbol carries 6 bits, too few for a byte.
    if (have == 1) {
      error = fmt::format("Invalid last symbol {}, offset {}.",
                          static_cast<unsigned char>(s[pad_start - 1]), pad_start - 1);
      return std::nullopt;
    }
    // Two symbols hold 12 bits, of which the low 4 are dropped; three hold 18, of which the low 2
    // are dropped. "bG8" gives 111036: shifted by 10 that is 108 ('l'), shifted by 2 and masked
    // 111 ('o').
    if (have == 2) out.push_back(static_cast<char>((acc >> 4) & 0xFF));
    if (have == 3) {
      out.push_back(static_cast<char>((acc >> 10) & 0xFF));
      out.push_back(static_cast<char>((acc >> 2) & 0xFF));
    }
    return out;
  }
};

const Base64Engine& BASE64() {
  static const Base64Engine engine;  // thread-safe one-time initialisation
  return engine;
}

// ---- Decompression ----

struct Stream {
  std::string_view name;  // message prefix
  std::size_t limit;
};

// `total` must already include the read that has not been appended yet, so the output never grows
// past the limit.
bool over_limit(const Stream& s, std::size_t total) {
  if (total <= s.limit) return false;
  QV_WARN(kTarget, "{}: Decompression limit exceeded ({} > {} bytes), aborting", s.name, total,
          s.limit);
  return true;
}

std::size_t initial_capacity(std::size_t n, std::size_t limit) {
  const std::size_t cap = std::min(limit, limits::kMaxInitialDecompressReserve);
  // Keeps n * 4 from wrapping round to a tiny capacity. Otherwise 1 MiB of input reserves 4 MiB,
  // and 5 MiB stops at the 16 MiB cap, or at `limit` if that is smaller.
  if (n > std::numeric_limits<std::size_t>::max() / 4) return cap;
  return std::min(n * 4, cap);
}

// zlib-family decoders (raw DEFLATE, zlib, gzip); `consumed` gets the input bytes used.
std::optional<std::string> inflate_bounded(std::string_view in, int window_bits, const Stream& s,
                                           std::size_t* consumed) {
  // Zeroed fields make zlib use its default allocator and start without input.
  z_stream zs{};
  if (inflateInit2(&zs, window_bits) != Z_OK) return std::nullopt;
  // Frees the inflate state on every return below; it is set up only after inflateInit2 has
  // succeeded.
  struct Guard {
    z_stream* z;
    ~Guard() { inflateEnd(z); }
  } guard{&zs};

  std::string out;
  try {
    out.reserve(initial_capacity(in.size(), s.limit));
  } catch (...) {
    return std::nullopt;
  }
  // Counts bytes handed to zlib, not bytes used; the latter come from total_in at the end.
  std::size_t fed = 0;
  std::size_t total = 0;
  bool ended = false;
  unsigned char buf[limits::kDecompressReadSize];
  while (!ended) {
    // One read: up to kDecompressReadSize output bytes.
    zs.next_out = buf;
    zs.avail_out = sizeof(buf);
    while (zs.avail_out > 0) {
      // Refills only once the previous slice is used up, since resetting next_in earlier would
      // lose unread input. Slicing also keeps the size within uInt.
      if (zs.avail_in == 0 && fed < in.size()) {
        const std::size_t step = std::min(limits::kZlibInputBufferSize, in.size() - fed);
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + fed));
        zs.avail_in = static_cast<uInt>(step);
        fed += step;
      }
      const uInt before_out = zs.avail_out;
      const uInt before_in = zs.avail_in;
      const int rc = inflate(&zs, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        // Input after the end of the stream stays unread and is no error.
        ended = true;
        break;
      }
      // Z_BUF_ERROR is left to the progress test below. Z_NEED_DICT ends here, so a stream that
      // needs a preset dictionary gives nothing.
      if (rc != Z_OK && rc != Z_BUF_ERROR) return std::nullopt;  // corrupt, bad check value
      // Input is always fed above, so a step without progress means the input ends before
      // the stream does.
      if (zs.avail_out == before_out && zs.avail_in == before_in) return std::nullopt;
    }
    const std::size_t got = sizeof(buf) - zs.avail_out;
    // Happens only after the end of the stream: for empty output, or when the output filled the
    // previous buffer exactly.
    if (got == 0) break;
    total += got;
    if (over_limit(s, total)) return std::nullopt;
    try {
      out.append(reinterpret_cast<const char*>(buf), got);
    } catch (...) {
      return std::nullopt;
    }
  }
  if (consumed) *consumed = static_cast<std::size_t>(zs.total_in);
  return out;
}

}  // namespace

std::size_t max_decompress_size() noexcept { return MAX_DECOMPRESS_SIZE; }

// ---- Decoders ----

std::optional<std::string> base64_decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (utils::base64::is_symbol(c) || c == '=') clean.push_back(c);
  }
  // Taken before the padding is rebuilt, so the log shows both lengths: "a" is reported as 1 and
  // 4.
  const std::size_t filtered_len = clean.size();
  while (!clean.empty() && clean.back() == '=') clean.pop_back();
  while (clean.size() % 4 != 0) clean.push_back('=');
  std::string error;
  auto decoded = BASE64().decode(clean, error);
  if (!decoded) {
    QV_TRACE(kTarget, "base64_decode failed: {}, input len={}, normalized len={}", error,
             filtered_len, clean.size());
    return std::nullopt;
  }
  return bytes_to_byte_text(*decoded);
}

std::optional<std::string> hex_to_bin(std::string_view text) {
  std::string digits;
  digits.reserve(text.size());
  for (char c : text)
    if (utils::hex::is_digit(c)) digits.push_back(c);
  const auto bytes = utils::hex::decode(digits);
  if (!bytes) return std::nullopt;
  return bytes_to_byte_text(std::string(bytes->begin(), bytes->end()));
}

std::string bin_to_hex(std::string_view text) { return utils::hex::encode_bytes(byte_view(text)); }

std::string uudecode(std::string_view text) {
  const std::string bytes = byte_view(text);
  std::string out;
  std::size_t start = 0;
  // `<=` allows one last empty line when the text ends in a line break; start then becomes size +
  // 1 and ends the loop.
  while (start <= bytes.size()) {
    // CR and LF each end a line, so CRLF yields an extra empty line, which is skipped.
    std::size_t end = bytes.find_first_of("\r\n", start);
    if (end == std::string::npos) end = bytes.size();
    const std::string_view line(bytes.data() + start, end - start);
    start = end + 1;
    if (line.empty() || line == "`" || line == "end") continue;
    if (line.size() > 5 && line.starts_with("begin ")) continue;
    // The mask maps both space (0) and '`' (64) to zero.
    auto six = [](char c) {
      return static_cast<unsigned>(static_cast<unsigned char>(c) - 32) & 63;
    };
    const unsigned count = six(line[0]);
    if (count == 0) continue;
    unsigned produced = 0;
    // In "#86)C" the '#' announces 3 bytes, and 24, 22, 9, 35 combine to 0x616263, "abc".
    // `produced` cuts off the filler of the last group; a group short of four characters is
    // ignored.
    for (std::size_t g = 1; g + 4 <= line.size() && produced < count; g += 4) {
      const uint32_t v = (six(line[g]) << 18) | (six(line[g + 1]) << 12) | (six(line[g + 2]) << 6) |
                         six(line[g + 3]);
      const char three[3] = {static_cast<char>(v >> 16), static_cast<char>((v >> 8) & 0xFF),
                             static_cast<char>(v & 0xFF)};
      for (int k = 0; k < 3 && produced < count; ++k, ++produced) out.push_back(three[k]);
    }
  }
  return bytes_to_byte_text(out);
}

// ---- Decompressors ----

std::optional<std::string> gzinflate_bounded(std::string_view bytes, std::size_t limit) {
  std::size_t consumed = 0;
  // Negative window bits select raw DEFLATE, which has neither header nor checksum. Arbitrary
  // bytes can thus decode by chance to a short stream, which the consumption test below catches:
  // 15 of 200 bytes used is refused, 20 of 200 passes.
  auto out = inflate_bounded(bytes, -MAX_WBITS, Stream{"gzinflate", limit}, &consumed);
  if (!out) return std::nullopt;
  const std::size_t n = bytes.size();
  if (n > 100 && consumed != 0 && static_cast<double>(consumed) / static_cast<double>(n) < 0.1) {
    QV_DEBUG(kTarget,
             "gzinflate: Low input consumption ({}/{} = {:.1f}%), likely not valid DEFLATE data",
             consumed, n, 100.0 * static_cast<double>(consumed) / static_cast<double>(n));
    return std::nullopt;
  }
  return bytes_to_byte_text(*out);
}

std::optional<std::string> gzuncompress_bounded(std::string_view bytes, std::size_t limit) {
  // Plain MAX_WBITS expects the zlib header and Adler-32 check value.
  auto out = inflate_bounded(bytes, MAX_WBITS, Stream{"gzuncompress", limit}, nullptr);
  if (!out) return std::nullopt;
  return bytes_to_byte_text(*out);
}

std::optional<std::string> gzuncompress(std::string_view bytes) {
  return gzuncompress_bounded(bytes, MAX_DECOMPRESS_SIZE);
}

std::optional<std::string> gzdecode_bounded(std::string_view bytes, std::size_t limit) {
  // Adding 16 makes zlib accept the gzip format only.
  auto out = inflate_bounded(bytes, 16 + MAX_WBITS, Stream{"gzdecode", limit}, nullptr);
  if (!out) return std::nullopt;
  return bytes_to_byte_text(*out);
}

}  // namespace deobfuscator::helpers::safe_exec
