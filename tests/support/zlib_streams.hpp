// Deflate streams for fixtures, and zlib's own inflate as the oracle that the scanner's deflate
// reader is held against.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace test_support {

struct DeflateOptions {
  bool zlib_wrapped = false;  // the zlib header and checksum around the stream, else raw deflate
  int level = Z_DEFAULT_COMPRESSION;
  int mem_level = 8;
  int strategy = Z_DEFAULT_STRATEGY;
};

// `in` compressed in one call; throws when zlib refuses.
inline std::string deflate_bytes(std::string_view in, const DeflateOptions& o = {}) {
  z_stream zs{};
  if (deflateInit2(&zs, o.level, Z_DEFLATED, o.zlib_wrapped ? 15 : -15, o.mem_level, o.strategy) !=
      Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

// What inflating `in` gives: the output length, or nothing when the stream is refused,
// truncated, empty or longer than `bound`.
inline std::optional<std::size_t> inflated_size(std::string_view in, bool zlib_wrapped,
                                                std::size_t bound) {
  z_stream zs{};
  if (inflateInit2(&zs, zlib_wrapped ? 15 : -15) != Z_OK) std::abort();
  std::string out(bound + 1, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = Z_OK;
  while (rc == Z_OK && zs.avail_out > 0) rc = inflate(&zs, Z_NO_FLUSH);
  const std::size_t n = zs.total_out;
  inflateEnd(&zs);
  if (rc != Z_STREAM_END || n == 0 || n > bound) return std::nullopt;
  return n;
}

}  // namespace test_support
