// The directory is taken from the end record (and its 64-bit form), never from a scan of the
// local headers, so that data appended to an archive or hidden between entries is not read as
// entries. Sizes and offsets of the directory win over those of the local headers.
#include "archive/zip_reader.hpp"

#include <bzlib.h>
#include <fmt/format.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "archive/inflate64.hpp"
#include "archive/limits.hpp"

namespace archive {
namespace {

constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kEnd64LocatorSig = 0x07064b50;

enum Method : std::uint16_t {
  kStored = 0,
  kDeflate = 8,
  kDeflate64 = 9,
  kBzip2 = 12,
  kLzma = 14,
  kZstd = 93,
  kXz = 95,
};

std::uint64_t le(std::string_view s, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

utils::Error damaged(std::string why) { return utils::Error("damaged archive", std::move(why)); }

utils::Error too_big(std::uint64_t cap) {
  return utils::Error(fmt::format("entry expands past its limit of {} bytes", cap));
}

// Grows `out` by one chunk, never past cap + 1 bytes (the one byte that proves the excess).
bool grow(std::string& out, std::size_t& used, std::uint64_t cap) {
  if (used > cap) return false;
  const std::uint64_t room = cap + 1 - used;
  out.resize(used + static_cast<std::size_t>(std::min<std::uint64_t>(room, limits::kDecodeChunk)));
  return true;
}

utils::Result<std::string> decode_deflate(std::string_view in, std::uint64_t cap) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return std::unexpected(utils::Error("zlib init failed"));
  std::string out;
  std::size_t used = 0;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (used == out.size() && !grow(out, used, cap)) break;
    z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    z.avail_out = static_cast<uInt>(out.size() - used);
    rc = inflate(&z, Z_NO_FLUSH);
    used = out.size() - z.avail_out;
    if (rc == Z_BUF_ERROR && z.avail_in == 0) rc = Z_DATA_ERROR;
    if (rc != Z_OK && rc != Z_STREAM_END) {
      const std::string msg = z.msg ? z.msg : "stream ends early";
      inflateEnd(&z);
      return std::unexpected(utils::Error("Inflate failed", msg));
    }
  }
  inflateEnd(&z);
  if (used > cap) return std::unexpected(too_big(cap));
  out.resize(used);
  return out;
}

utils::Result<std::string> decode_bzip2(std::string_view in, std::uint64_t cap) {
  bz_stream b{};
  if (BZ2_bzDecompressInit(&b, 0, 0) != BZ_OK) {
    return std::unexpected(utils::Error("bzip2 init failed"));
  }
  std::string out;
  std::size_t used = 0;
  b.next_in = const_cast<char*>(in.data());
  b.avail_in = static_cast<unsigned>(in.size());
  int rc = BZ_OK;
  while (rc != BZ_STREAM_END) {
    if (used == out.size() && !grow(out, used, cap)) break;
    b.next_out = out.data() + used;
    b.avail_out = static_cast<unsigned>(out.size() - used);
    rc = BZ2_bzDecompress(&b);
    used = out.size() - b.avail_out;
    if (rc == BZ_OK && b.avail_in == 0 && b.avail_out != 0) rc = BZ_UNEXPECTED_EOF;
    if (rc != BZ_OK && rc != BZ_STREAM_END) {
      BZ2_bzDecompressEnd(&b);
      return std::unexpected(utils::Error("bzip2 decode failed", fmt::format("code {}", rc)));
    }
  }
  BZ2_bzDecompressEnd(&b);
  if (used > cap) return std::unexpected(too_big(cap));
  out.resize(used);
  return out;
}

// LZMA in ZIP: version (2), properties length (2), properties (5), then the raw stream. It is
// handed to the ".lzma" decoder behind a made-up 13-byte header carrying the declared size
// (or "unknown" when the entry says the stream ends with a marker).
utils::Result<std::string> decode_lzma(std::string_view in, const ZipEntry& e, std::uint64_t cap) {
  if (in.size() < 4) return std::unexpected(utils::Error("LZMA header truncated"));
  const auto props_len = le(in, 2, 2);
  if (props_len != 5 || in.size() < 4 + props_len) {
    return std::unexpected(utils::Error("LZMA header damaged"));
  }
  std::string header(in.substr(4, 5));
  const bool eos_marker = (e.flags & 2u) != 0;
  const std::uint64_t size = eos_marker ? UINT64_MAX : e.uncompressed_size;
  for (int i = 0; i < 8; ++i) header.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
  const std::string_view body = in.substr(9);

  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_alone_decoder(&s, limits::kLzmaMemLimit) != LZMA_OK) {
    return std::unexpected(utils::Error("LZMA init failed"));
  }
  std::string out;
  std::size_t used = 0;
  int part = 0;
  lzma_ret rc = LZMA_OK;
  s.avail_in = 0;
  while (rc != LZMA_STREAM_END) {
    if (s.avail_in == 0 && part < 2) {
      const std::string_view next = part == 0 ? std::string_view(header) : body;
      s.next_in = reinterpret_cast<const uint8_t*>(next.data());
      s.avail_in = next.size();
      ++part;
    }
    if (used == out.size() && !grow(out, used, cap)) break;
    s.next_out = reinterpret_cast<uint8_t*>(out.data() + used);
    s.avail_out = out.size() - used;
    rc = lzma_code(&s, s.avail_in == 0 && part == 2 ? LZMA_FINISH : LZMA_RUN);
    used = out.size() - s.avail_out;
    if (rc == LZMA_BUF_ERROR || (rc != LZMA_OK && rc != LZMA_STREAM_END)) {
      lzma_end(&s);
      return std::unexpected(utils::Error("LZMA decode failed", fmt::format("code {}", int(rc))));
    }
  }
  lzma_end(&s);
  if (used > cap) return std::unexpected(too_big(cap));
  out.resize(used);
  return out;
}

utils::Result<std::string> decode_xz(std::string_view in, std::uint64_t cap) {
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&s, limits::kLzmaMemLimit, 0) != LZMA_OK) {
    return std::unexpected(utils::Error("XZ init failed"));
  }
  std::string out;
  std::size_t used = 0;
  s.next_in = reinterpret_cast<const uint8_t*>(in.data());
  s.avail_in = in.size();
  lzma_ret rc = LZMA_OK;
  while (rc != LZMA_STREAM_END) {
    if (used == out.size() && !grow(out, used, cap)) break;
    s.next_out = reinterpret_cast<uint8_t*>(out.data() + used);
    s.avail_out = out.size() - used;
    rc = lzma_code(&s, LZMA_FINISH);
    used = out.size() - s.avail_out;
    if (rc != LZMA_OK && rc != LZMA_STREAM_END) {
      lzma_end(&s);
      return std::unexpected(utils::Error("XZ decode failed", fmt::format("code {}", int(rc))));
    }
  }
  lzma_end(&s);
  if (used > cap) return std::unexpected(too_big(cap));
  out.resize(used);
  return out;
}

utils::Result<std::string> decode_zstd(std::string_view in, std::uint64_t cap) {
  ZSTD_DCtx* d = ZSTD_createDCtx();
  if (d == nullptr) return std::unexpected(utils::Error("Zstandard init failed"));
  ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, limits::kZstdWindowLogMax);
  std::string out;
  std::size_t used = 0;
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  std::size_t rc = 1;
  while (rc != 0) {
    if (used == out.size() && !grow(out, used, cap)) break;
    ZSTD_outBuffer ob{out.data(), out.size(), used};
    rc = ZSTD_decompressStream(d, &ob, &ib);
    used = ob.pos;
    if (ZSTD_isError(rc)) {
      const std::string msg = ZSTD_getErrorName(rc);
      ZSTD_freeDCtx(d);
      return std::unexpected(utils::Error("Zstandard decode failed", msg));
    }
    if (rc != 0 && ib.pos == ib.size && ob.pos < ob.size) {
      ZSTD_freeDCtx(d);
      return std::unexpected(utils::Error("Zstandard decode failed", "stream ends early"));
    }
  }
  ZSTD_freeDCtx(d);
  if (used > cap) return std::unexpected(too_big(cap));
  out.resize(used);
  return out;
}

bool known_method(std::uint16_t m) {
  switch (m) {
    case kStored:
    case kDeflate:
    case kDeflate64:
    case kBzip2:
    case kLzma:
    case kZstd:
    case kXz:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool has_zip_signature(std::string_view head) noexcept {
  return head.size() >= 4 && head.substr(0, 4) == std::string_view("PK\x03\x04", 4);
}

utils::Result<ZipReader> ZipReader::open(std::string_view a) {
  if (a.size() < 22) return std::unexpected(damaged("no end of central directory record"));
  const std::size_t lowest =
      a.size() > limits::kEndRecordSearch ? a.size() - limits::kEndRecordSearch : 0;
  std::size_t end = std::string_view::npos;
  for (std::size_t i = a.size() - 22 + 1; i-- > lowest;) {
    if (le(a, i, 4) == kEndSig) {
      end = i;
      break;
    }
  }
  if (end == std::string_view::npos) {
    return std::unexpected(damaged("no end of central directory record"));
  }
  std::uint64_t count = le(a, end + 10, 2);
  std::uint64_t dir_size = le(a, end + 12, 4);
  std::uint64_t dir_offset = le(a, end + 16, 4);
  if ((count == 0xffff || dir_size == 0xffffffff || dir_offset == 0xffffffff) && end >= 20 &&
      le(a, end - 20, 4) == kEnd64LocatorSig) {
    const std::uint64_t at = le(a, end - 20 + 8, 8);
    if (at > a.size() || a.size() - at < 56 || le(a, at, 4) != kEnd64Sig) {
      return std::unexpected(damaged("bad ZIP64 end record"));
    }
    count = le(a, at + 32, 8);
    dir_size = le(a, at + 40, 8);
    dir_offset = le(a, at + 48, 8);
  }
  if (dir_offset > a.size() || dir_size > a.size() - dir_offset) {
    return std::unexpected(damaged("central directory outside the archive"));
  }
  if (count > limits::kMaxDirectoryEntries) {
    return std::unexpected(damaged("too many directory entries"));
  }
  ZipReader r;
  r.archive_ = a;
  std::size_t p = dir_offset;
  const std::size_t dir_end = dir_offset + dir_size;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (dir_end - p < 46 || le(a, p, 4) != kCentralSig) {
      return std::unexpected(damaged(fmt::format("bad directory record {}", i)));
    }
    ZipEntry e;
    e.flags = static_cast<std::uint16_t>(le(a, p + 8, 2));
    e.method = static_cast<std::uint16_t>(le(a, p + 10, 2));
    e.crc32 = static_cast<std::uint32_t>(le(a, p + 16, 4));
    e.compressed_size = le(a, p + 20, 4);
    e.uncompressed_size = le(a, p + 24, 4);
    const std::size_t name_len = le(a, p + 28, 2);
    const std::size_t extra_len = le(a, p + 30, 2);
    const std::size_t comment_len = le(a, p + 32, 2);
    e.local_header_offset = le(a, p + 42, 4);
    if (dir_end - p - 46 < name_len + extra_len + comment_len) {
      return std::unexpected(damaged(fmt::format("bad directory record {}", i)));
    }
    e.name.assign(a.substr(p + 46, name_len));
    // The 64-bit sizes, present for each field that holds its all-ones marker.
    std::string_view extra = a.substr(p + 46 + name_len, extra_len);
    while (extra.size() >= 4) {
      const auto id = le(extra, 0, 2);
      const std::size_t len = le(extra, 2, 2);
      if (extra.size() - 4 < len) break;
      if (id == 1) {
        std::size_t q = 4;
        auto take = [&](std::uint64_t& field) {
          if (field == 0xffffffff && q + 8 <= 4 + len) {
            field = le(extra, q, 8);
            q += 8;
          }
        };
        take(e.uncompressed_size);
        take(e.compressed_size);
        take(e.local_header_offset);
      }
      extra.remove_prefix(4 + len);
    }
    r.entries_.push_back(std::move(e));
    p += 46 + name_len + extra_len + comment_len;
  }
  return r;
}

utils::Result<std::string_view> ZipReader::entry_data(const ZipEntry& e) const {
  const auto& a = archive_;
  const std::uint64_t off = e.local_header_offset;
  if (off > a.size() || a.size() - off < 30 || le(a, off, 4) != kLocalSig) {
    return std::unexpected(utils::Error("damaged local header"));
  }
  const std::uint64_t start = off + 30 + le(a, off + 26, 2) + le(a, off + 28, 2);
  if (start > a.size() || e.compressed_size > a.size() - start) {
    return std::unexpected(utils::Error("damaged local header", "entry data outside the archive"));
  }
  return a.substr(start, e.compressed_size);
}

utils::Result<void> ZipReader::open_entry(std::size_t index) const {
  const ZipEntry& e = entries_.at(index);
  if (e.encrypted()) return std::unexpected(utils::Error("encrypted entry"));
  if (!known_method(e.method)) {
    return std::unexpected(
        utils::Error(fmt::format("unsupported compression method {}", e.method)));
  }
  auto data = entry_data(e);
  if (!data) return std::unexpected(data.error());
  return {};
}

utils::Result<std::string> ZipReader::extract(std::size_t index, std::uint64_t cap) const {
  auto out = decode(index, cap);
  if (!out) return out;
  const ZipEntry& e = entries_.at(index);
  const auto crc = ::crc32(0L, reinterpret_cast<const Bytef*>(out->data()), 0);
  uLong sum = crc;
  for (std::size_t done = 0; done < out->size();) {
    const std::size_t n = std::min<std::size_t>(out->size() - done, 1u << 30);
    sum = ::crc32(sum, reinterpret_cast<const Bytef*>(out->data() + done), static_cast<uInt>(n));
    done += n;
  }
  if (static_cast<std::uint32_t>(sum) != e.crc32) {
    return std::unexpected(utils::Error("CRC mismatch"));
  }
  return out;
}

utils::Result<std::string> ZipReader::decode(std::size_t index, std::uint64_t cap) const {
  const ZipEntry& e = entries_.at(index);
  auto data = entry_data(e);
  if (!data) return std::unexpected(data.error());
  switch (e.method) {
    case kStored:
      if (data->size() > cap) return std::unexpected(too_big(cap));
      return std::string(*data);
    case kDeflate:
      return decode_deflate(*data, cap);
    case kDeflate64: {
      auto r = inflate_raw(*data, DeflateVariant::kDeflate64,
                           static_cast<std::size_t>(std::min<std::uint64_t>(cap, SIZE_MAX - 1)));
      if (!r && !r.error().causes.empty() && r.error().causes[0] == "output exceeds limit") {
        return std::unexpected(too_big(cap));
      }
      return r;
    }
    case kBzip2:
      return decode_bzip2(*data, cap);
    case kLzma:
      return decode_lzma(*data, e, cap);
    case kZstd:
      return decode_zstd(*data, cap);
    case kXz:
      return decode_xz(*data, cap);
    default:
      return std::unexpected(
          utils::Error(fmt::format("unsupported compression method {}", e.method)));
  }
}

}  // namespace archive
