/*
 * Reads whole files through the shared regular-file helper and inflates DEFLATE data held in
 * memory. Inflation feeds the input in pieces, collects output through a fixed buffer, and
 * succeeds only if the stream ends exactly where the input does and the output stays within the
 * caller's limit.
 */
#include "signatures/io.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "utils/regular_file.hpp"

namespace signatures::io {

utils::Result<std::string> read_file(const std::filesystem::path& path) {
  return utils::read_regular_file(path);
}

utils::Result<std::string> inflate_bounded(std::string_view in, DeflateWrapping wrapping,
                                           size_t max_out) {
  const bool raw = wrapping == DeflateWrapping::Raw;
  const std::string truncated =
      raw ? "unexpected end of deflate stream" : "unexpected end of zlib stream";
  z_stream zs{};
  // Negative window bits tell zlib to expect raw DEFLATE without header or checksum; 15 expects
  // the zlib wrapper.
  if (inflateInit2(&zs, raw ? -15 : 15) != Z_OK) {
    return std::unexpected(utils::Error("inflateInit failed"));
  }
  // Releases zlib's state on each return below; it is declared only after a successful init.
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};
  std::string out;
  char buf[1 << 16];
  // Set once, since inflate advances next_in itself; later pieces only refill avail_in.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  size_t remaining = in.size();
  while (true) {
    // zlib counts input in 32-bit units: feed larger inputs in pieces.
    if (zs.avail_in == 0 && remaining > 0) {
      const auto chunk = static_cast<uInt>(std::min<size_t>(remaining, 1u << 30));
      zs.avail_in = chunk;
      remaining -= chunk;
    }
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const size_t produced = sizeof buf - zs.avail_out;
    out.append(buf, produced);
    // Checked after each append, so `out` exceeds the limit by at most one 64 KiB buffer before
    // the refusal.
    if (out.size() > max_out) {
      return std::unexpected(utils::Error("inflated data exceeds the size limit"));
    }
    if (rc == Z_STREAM_END) {
      // A producer's stream ends with its input. One that ends earlier is a damaged one
      // (a final-block bit set by a changed byte): what follows would be lost unseen.
      if (zs.avail_in > 0 || remaining > 0) {
        return std::unexpected(utils::Error(raw ? "data after the end of the deflate stream"
                                                : "data after the end of the zlib stream"));
      }
      break;
    }
    const bool input_spent = zs.avail_in == 0 && remaining == 0;
    if (rc == Z_BUF_ERROR && input_spent) return std::unexpected(utils::Error(truncated));
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return std::unexpected(
          utils::Error(zs.msg ? std::string(zs.msg) : fmt::format("zlib error {}", rc)));
    }
    if (produced == 0 && input_spent) return std::unexpected(utils::Error(truncated));
  }
  return out;
}

}  // namespace signatures::io
