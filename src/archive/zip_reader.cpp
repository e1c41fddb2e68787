// The directory is found from the end record (and its 64-bit form), never from a scan of the
// local headers, so that data appended to an archive or hidden between entries is not read as
// entries. Offsets come from the directory; sizes from whichever header lets the entry be read,
// since an extractor writes an entry whose headers disagree or whose check fails all the same.
#include "archive/zip_reader.hpp"

#include <bzlib.h>
#include <fmt/format.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "archive/inflate64.hpp"
#include "archive/limits.hpp"

namespace archive {
namespace {

constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kEnd64LocatorSig = 0x07064b50;
// A directory record without its name, extra field and comment.
constexpr std::size_t kCentralRecordBytes = 46;
// What the allocator may add to a name's bytes (its terminator and rounding).
constexpr std::size_t kNameAllocationOverhead = 32;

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

std::string too_big(std::uint64_t cap) {
  return fmt::format("entry expands past its limit of {} bytes", cap);
}

// A decoder's output, at most the cap, and why it stopped short of the stream's end: the cap,
// damaged or missing input (empty when the stream ended cleanly).
struct Decoded {
  std::string out;
  std::string failure;
  bool over_cap = false;  // the failure is the cap
};

Decoded stopped(std::string out, std::size_t used, std::string why) {
  out.resize(used);
  return Decoded{std::move(out), std::move(why)};
}

// The end of a decode loop: output past the cap (by the one byte that proves the excess) is
// cut back to it.
Decoded finished(std::string out, std::size_t used, std::uint64_t cap) {
  if (used > cap) {
    Decoded d = stopped(std::move(out), static_cast<std::size_t>(cap), too_big(cap));
    d.over_cap = true;
    return d;
  }
  out.resize(used);
  return Decoded{std::move(out), {}};
}

// Grows `out` by one chunk, never past cap + 1 bytes (the one byte that proves the excess).
bool grow(std::string& out, std::size_t& used, std::uint64_t cap) {
  if (used > cap) return false;
  const std::uint64_t room = cap + 1 - used;
  out.resize(used + static_cast<std::size_t>(std::min<std::uint64_t>(room, limits::kDecodeChunk)));
  return true;
}

Decoded decode_deflate(std::string_view in, std::uint64_t cap) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return Decoded{{}, "zlib init failed"};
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
      return stopped(std::move(out), std::min<std::uint64_t>(used, cap), "Inflate failed: " + msg);
    }
  }
  inflateEnd(&z);
  return finished(std::move(out), used, cap);
}

Decoded decode_bzip2(std::string_view in, std::uint64_t cap) {
  bz_stream b{};
  if (BZ2_bzDecompressInit(&b, 0, 0) != BZ_OK) return Decoded{{}, "bzip2 init failed"};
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
      return stopped(std::move(out), std::min<std::uint64_t>(used, cap),
                     fmt::format("bzip2 decode failed: code {}", rc));
    }
  }
  BZ2_bzDecompressEnd(&b);
  return finished(std::move(out), used, cap);
}

// LZMA in ZIP: version (2), properties length (2), properties (5), then the raw stream. It is
// handed to the ".lzma" decoder behind a made-up 13-byte header carrying the declared size
// (or "unknown" when the entry says the stream ends with a marker, or declares no size).
Decoded decode_lzma(std::string_view in, const ZipEntry& e, std::uint64_t cap) {
  if (in.size() < 4) return Decoded{{}, "LZMA header truncated"};
  const auto props_len = le(in, 2, 2);
  if (props_len != 5 || in.size() < 4 + props_len) return Decoded{{}, "LZMA header damaged"};
  std::string header(in.substr(4, 5));
  const bool eos_marker = (e.flags & 2u) != 0;
  const std::uint64_t declared = e.declared_size();
  const std::uint64_t size = eos_marker || declared == 0 ? UINT64_MAX : declared;
  for (int i = 0; i < 8; ++i) header.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
  const std::string_view body = in.substr(9);

  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_alone_decoder(&s, limits::kLzmaMemLimit) != LZMA_OK) {
    return Decoded{{}, "LZMA init failed"};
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
      return stopped(std::move(out), std::min<std::uint64_t>(used, cap),
                     fmt::format("LZMA decode failed: code {}", int(rc)));
    }
  }
  lzma_end(&s);
  return finished(std::move(out), used, cap);
}

Decoded decode_xz(std::string_view in, std::uint64_t cap) {
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&s, limits::kLzmaMemLimit, 0) != LZMA_OK) {
    return Decoded{{}, "XZ init failed"};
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
      return stopped(std::move(out), std::min<std::uint64_t>(used, cap),
                     fmt::format("XZ decode failed: code {}", int(rc)));
    }
  }
  lzma_end(&s);
  return finished(std::move(out), used, cap);
}

Decoded decode_zstd(std::string_view in, std::uint64_t cap) {
  ZSTD_DCtx* d = ZSTD_createDCtx();
  if (d == nullptr) return Decoded{{}, "Zstandard init failed"};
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
      return stopped(std::move(out), std::min<std::uint64_t>(used, cap),
                     "Zstandard decode failed: " + msg);
    }
    if (rc != 0 && ib.pos == ib.size && ob.pos < ob.size) {
      ZSTD_freeDCtx(d);
      return stopped(std::move(out), std::min<std::uint64_t>(used, cap),
                     "Zstandard decode failed: stream ends early");
    }
  }
  ZSTD_freeDCtx(d);
  return finished(std::move(out), used, cap);
}

Decoded decode_deflate64(std::string_view in, std::uint64_t cap) {
  const auto limit = static_cast<std::size_t>(std::min<std::uint64_t>(cap, SIZE_MAX - 1));
  std::string partial;
  auto r = inflate_raw(in, DeflateVariant::kDeflate64, limit, &partial);
  if (r) return Decoded{std::move(*r), {}};
  if (!r.error().causes.empty() && r.error().causes[0] == "output exceeds limit") {
    return Decoded{std::move(partial), too_big(cap), true};
  }
  return Decoded{std::move(partial), r.error().chain()};
}

// The 64-bit sizes of a ZIP64 extra field, each present only for a field that holds its
// all-ones marker, in the order the format gives them.
void take_zip64(std::string_view extra, std::initializer_list<std::uint64_t*> fields) {
  while (extra.size() >= 4) {
    const auto id = le(extra, 0, 2);
    const std::size_t len = le(extra, 2, 2);
    if (extra.size() - 4 < len) break;
    if (id == 1) {
      std::size_t q = 4;
      for (std::uint64_t* field : fields) {
        if (*field == 0xffffffff && q + 8 <= 4 + len) {
          *field = le(extra, q, 8);
          q += 8;
        }
      }
    }
    extra.remove_prefix(4 + len);
  }
}

// Where a stored entry that declares no size ends: at the first signature of what follows it
// (a data descriptor, the next local header, the directory or its end), searched in
// `window` only.
std::size_t stored_end(std::string_view window) {
  static constexpr std::string_view kNext[] = {{"PK\x07\x08", 4},
                                               {"PK\x03\x04", 4},
                                               {"PK\x01\x02", 4},
                                               {"PK\x05\x06", 4},
                                               {"PK\x06\x06", 4}};
  for (std::size_t at = window.find("PK"); at != std::string_view::npos;
       at = window.find("PK", at + 1)) {
    for (const auto sig : kNext) {
      if (window.substr(at, 4) == sig) return at;
    }
  }
  return window.size();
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

std::uint64_t ZipEntry::declared_size() const noexcept {
  if (uncompressed_size == 0) return local_uncompressed_size;
  if (local_uncompressed_size == 0) return uncompressed_size;
  return std::min(uncompressed_size, local_uncompressed_size);
}

namespace {

// Where the central directory lies, as the end record (or its 64-bit form) gives it.
struct DirectorySpan {
  std::uint64_t count = 0;
  std::uint64_t offset = 0;
  // The records lie before the end record (or before the ZIP64 one).
  std::size_t records_end = 0;
};

utils::Result<DirectorySpan> find_directory(std::string_view a) {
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
  std::size_t records_end = end;
  if ((count == 0xffff || dir_size == 0xffffffff || dir_offset == 0xffffffff) && end >= 20 &&
      le(a, end - 20, 4) == kEnd64LocatorSig) {
    const std::uint64_t at = le(a, end - 20 + 8, 8);
    if (at > a.size() || a.size() - at < 56 || le(a, at, 4) != kEnd64Sig) {
      return std::unexpected(damaged("bad ZIP64 end record"));
    }
    count = le(a, at + 32, 8);
    dir_size = le(a, at + 40, 8);
    dir_offset = le(a, at + 48, 8);
    records_end = std::min<std::size_t>(records_end, at);
  }
  if (dir_offset > a.size() || dir_size > a.size() - dir_offset) {
    return std::unexpected(damaged("central directory outside the archive"));
  }
  if (count > limits::kMaxDirectoryEntries) {
    return std::unexpected(damaged("too many directory entries"));
  }
  return DirectorySpan{count, dir_offset, records_end};
}

// The records the bytes between the directory's start and its end record can hold at most.
std::size_t records_room(const DirectorySpan& d) {
  if (d.records_end <= d.offset) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(
      (d.records_end - d.offset) / kCentralRecordBytes, limits::kMaxDirectoryEntries));
}

}  // namespace

std::uint64_t ZipReader::directory_memory(std::string_view archive) {
  auto d = find_directory(archive);
  if (!d) return 0;
  const std::uint64_t records = records_room(*d);
  // Each record's entry, its name's allocation beyond the bytes it copies, and the names'
  // bytes, which are no more than those of the directory.
  return records * (sizeof(ZipEntry) + kNameAllocationOverhead) +
         (d->records_end > d->offset ? d->records_end - d->offset : 0);
}

utils::Result<ZipReader> ZipReader::open(std::string_view a) {
  auto span = find_directory(a);
  if (!span) return std::unexpected(span.error());
  const std::uint64_t count = span->count;
  const std::size_t records_end = span->records_end;
  const std::uint64_t dir_offset = span->offset;
  // An extractor reads the records that are there, so the end record's count and size are
  // only held against them: a count of 0 over a full directory still gives its entries.
  ZipReader r;
  r.archive_ = a;
  // At its final size from the start: a vector that grows holds its old and new buffers at
  // once, past what directory_memory promised.
  r.entries_.reserve(records_room(*span));
  std::size_t p = dir_offset;
  bool cut = false;
  while (r.entries_.size() < limits::kMaxDirectoryEntries) {
    if (p > records_end || records_end - p < kCentralRecordBytes || le(a, p, 4) != kCentralSig) {
      break;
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
    if (a.size() - p - 46 < name_len + extra_len + comment_len) {
      cut = true;
      break;
    }
    e.name.assign(a.substr(p + 46, name_len));
    take_zip64(a.substr(p + 46 + name_len, extra_len),
               {&e.uncompressed_size, &e.compressed_size, &e.local_header_offset});
    r.read_local_header(e);
    r.entries_.push_back(std::move(e));
    p += 46 + name_len + extra_len + comment_len;
  }
  const std::size_t found = r.entries_.size();
  if (found == 0 && count != 0) {
    return std::unexpected(damaged("bad directory record 0"));
  }
  if (cut) {
    r.directory_problem_ = fmt::format("directory record {} is cut off", found);
  } else if (found != count) {
    r.directory_problem_ =
        fmt::format("the end record gives {} entries, the directory holds {}", count, found);
  }
  return r;
}

void ZipReader::read_local_header(ZipEntry& e) const {
  const auto& a = archive_;
  const std::uint64_t off = e.local_header_offset;
  if (off > a.size() || a.size() - off < 30 || le(a, off, 4) != kLocalSig) return;
  e.local_method = static_cast<std::uint16_t>(le(a, off + 8, 2));
  e.local_crc32 = static_cast<std::uint32_t>(le(a, off + 14, 4));
  e.local_compressed_size = le(a, off + 18, 4);
  e.local_uncompressed_size = le(a, off + 22, 4);
  const std::size_t name_len = le(a, off + 26, 2);
  const std::size_t extra_len = le(a, off + 28, 2);
  if (a.size() - off - 30 >= name_len + extra_len) {
    take_zip64(a.substr(off + 30 + name_len, extra_len),
               {&e.local_uncompressed_size, &e.local_compressed_size});
  }
}

utils::Result<std::string_view> ZipReader::entry_data(std::size_t index, std::uint64_t cap) const {
  const ZipEntry& e = entries_.at(index);
  const auto& a = archive_;
  const std::uint64_t off = e.local_header_offset;
  if (off > a.size() || a.size() - off < 30 || le(a, off, 4) != kLocalSig) {
    return std::unexpected(utils::Error("damaged local header"));
  }
  const std::uint64_t start = off + 30 + le(a, off + 26, 2) + le(a, off + 28, 2);
  if (start > a.size()) {
    return std::unexpected(utils::Error("damaged local header", "entry data outside the archive"));
  }
  const std::uint64_t room = a.size() - start;
  // Toward reading: the larger size that fits, else what the archive still holds.
  std::uint64_t size = 0;
  for (const std::uint64_t claim : {e.compressed_size, e.local_compressed_size}) {
    if (claim <= room) size = std::max(size, claim);
  }
  if (size == 0) {
    if (e.method != kStored) {
      size = room;
    } else {
      // A stored entry's bytes are its content, so a size that does not fit says nothing of
      // where they end: the next record does. Nothing past the cap and one byte is needed.
      const std::string_view window = a.substr(start, std::min<std::uint64_t>(room, cap + 1));
      size = stored_end(window);
    }
  }
  return a.substr(start, size);
}

utils::Result<void> ZipReader::open_entry(std::size_t index) const {
  const ZipEntry& e = entries_.at(index);
  if (e.encrypted()) return std::unexpected(utils::Error("encrypted entry"));
  if (!known_method(e.method)) {
    return std::unexpected(
        utils::Error(fmt::format("unsupported compression method {}", e.method)));
  }
  auto data = entry_data(index, 0);
  if (!data) return std::unexpected(data.error());
  // Extractors differ in which header they take the method from, so either reading may be
  // what lands on disk: decoding one of them would vouch for half the entry.
  if (e.local_method != e.method) {
    return std::unexpected(
        utils::Error("compression method differs between the headers",
                     fmt::format("local header {}, directory {}", e.local_method, e.method)));
  }
  return {};
}

utils::Result<ZipExtracted> ZipReader::extract(std::size_t index, std::uint64_t cap) const {
  const ZipEntry& e = entries_.at(index);
  auto data = entry_data(index, cap);
  if (!data) return std::unexpected(data.error());
  Decoded d;
  switch (e.method) {
    case kStored:
      d.out.assign(data->substr(0, std::min<std::uint64_t>(data->size(), cap)));
      if (data->size() > cap) {
        d.failure = too_big(cap);
        d.over_cap = true;
      }
      break;
    case kDeflate:
      d = decode_deflate(*data, cap);
      break;
    case kDeflate64:
      d = decode_deflate64(*data, cap);
      break;
    case kBzip2:
      d = decode_bzip2(*data, cap);
      break;
    case kLzma:
      d = decode_lzma(*data, e, cap);
      break;
    case kZstd:
      d = decode_zstd(*data, cap);
      break;
    case kXz:
      d = decode_xz(*data, cap);
      break;
    default:
      return std::unexpected(
          utils::Error(fmt::format("unsupported compression method {}", e.method)));
  }
  if (d.out.empty() && !d.failure.empty()) return std::unexpected(utils::Error(d.failure));
  ZipExtracted x;
  x.content = std::move(d.out);
  if (!d.failure.empty()) {
    x.truncated = d.over_cap;
    x.problems.push_back(std::move(d.failure));
    return x;  // the content is cut short: its size and CRC say nothing
  }
  // A streaming writer leaves the local sizes 0 and gives them after the data.
  const bool local_known =
      (e.flags & 8u) == 0 || e.local_compressed_size != 0 || e.local_uncompressed_size != 0;
  if (local_known && (e.local_compressed_size != e.compressed_size ||
                      e.local_uncompressed_size != e.uncompressed_size)) {
    x.problems.push_back("local and directory headers give different sizes");
  }
  const std::uint64_t got = x.content.size();
  if (got != e.uncompressed_size && got != e.local_uncompressed_size) {
    x.problems.push_back(
        fmt::format("size mismatch: {} bytes declared, {} decoded", e.declared_size(), got));
  }
  uLong sum = ::crc32(0L, nullptr, 0);
  for (std::size_t done = 0; done < x.content.size();) {
    const std::size_t n = std::min<std::size_t>(x.content.size() - done, 1u << 30);
    sum =
        ::crc32(sum, reinterpret_cast<const Bytef*>(x.content.data() + done), static_cast<uInt>(n));
    done += n;
  }
  if (const auto crc = static_cast<std::uint32_t>(sum); crc != e.crc32 && crc != e.local_crc32) {
    x.problems.push_back("CRC mismatch");
  }
  return x;
}

}  // namespace archive
