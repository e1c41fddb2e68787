// Builds small ZIP archives in memory for tests: entries with any method number, flags and
// declared size, their data given already encoded (or stored). Encoders for the methods the
// system libraries write are here too; a Deflate64 stream comes from deflate64_fixed.
#pragma once

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/zlib_streams.hpp"

namespace test_support::zip {

struct Entry {
  Entry(std::string n, std::uint16_t m, std::string d, std::string p, std::uint16_t f = 0,
        std::optional<std::uint64_t> declared = std::nullopt)
      : name(std::move(n)),
        method(m),
        data(std::move(d)),
        plain(std::move(p)),
        flags(f),
        declared_size(declared) {}
  std::string name;
  std::uint16_t method = 0;
  std::string data;   // as it goes into the archive (already encoded)
  std::string plain;  // the decoded content, for the CRC and the declared size
  std::uint16_t flags = 0;
  std::optional<std::uint64_t> declared_size;  // overrides plain.size()
  // As a streaming writer does it: flag bit 3, zero CRC and sizes in the local header, and a
  // signed data descriptor after the data.
  bool descriptor = false;
  // Both sizes as 0xffffffff in both headers, their values in a ZIP64 extra field.
  bool zip64 = false;
  // Appended to the local header's extra field as it is (the caller frames its blocks).
  std::string local_extra;
  // The method the local header gives, when it is to differ from the directory's.
  std::optional<std::uint16_t> local_method;
};

// Bytes of an archive that belong to no entry: between the last entry and the directory, and
// the archive comment after the end record.
struct Unowned {
  std::string before_directory;
  std::string comment;
};

// `n` little-endian bytes of `v`; those past its eight are zero (a run of zero fields).
inline void put(std::string& s, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) s.push_back(i < 8 ? static_cast<char>((v >> (8 * i)) & 0xff) : '\0');
}

inline std::string build(const std::vector<Entry>& entries, const Unowned& unowned = {}) {
  std::string out, dir;
  for (const auto& e : entries) {
    const auto crc = static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(e.plain.data()), e.plain.size()));
    const std::uint64_t usize = e.declared_size.value_or(e.plain.size());
    const std::uint64_t offset = out.size();
    const std::uint16_t flags = e.descriptor ? (e.flags | 8u) : e.flags;
    std::string extra;
    if (e.zip64) {
      put(extra, 1, 2);
      put(extra, 16, 2);
      put(extra, usize, 8);
      put(extra, e.data.size(), 8);
    }
    const std::string local_extra = extra + e.local_extra;
    const std::uint64_t csize_field = e.zip64 ? 0xffffffff : e.data.size();
    const std::uint64_t usize_field = e.zip64 ? 0xffffffff : usize;
    put(out, 0x04034b50, 4);
    put(out, 20, 2);
    put(out, flags, 2);
    put(out, e.local_method.value_or(e.method), 2);
    put(out, 0, 4);
    put(out, e.descriptor ? 0 : crc, 4);
    put(out, e.descriptor ? 0 : csize_field, 4);
    put(out, e.descriptor ? 0 : usize_field, 4);
    put(out, e.name.size(), 2);
    put(out, local_extra.size(), 2);
    out += e.name;
    out += local_extra;
    out += e.data;
    if (e.descriptor) {
      put(out, 0x08074b50, 4);
      put(out, crc, 4);
      put(out, e.data.size(), 4);
      put(out, usize, 4);
    }
    put(dir, 0x02014b50, 4);
    put(dir, 20, 2);
    put(dir, 20, 2);
    put(dir, flags, 2);
    put(dir, e.method, 2);
    put(dir, 0, 4);
    put(dir, crc, 4);
    put(dir, csize_field, 4);
    put(dir, usize_field, 4);
    put(dir, e.name.size(), 2);
    put(dir, extra.size(), 2);
    put(dir, 0, 2);
    put(dir, 0, 2);
    put(dir, 0, 2);
    put(dir, 0, 4);
    put(dir, offset, 4);
    dir += e.name;
    dir += extra;
  }
  out += unowned.before_directory;
  const std::uint64_t dir_offset = out.size();
  out += dir;
  put(out, 0x06054b50, 4);
  put(out, 0, 2);
  put(out, 0, 2);
  put(out, entries.size(), 2);
  put(out, entries.size(), 2);
  put(out, dir.size(), 4);
  put(out, dir_offset, 4);
  put(out, unowned.comment.size(), 2);
  out += unowned.comment;
  return out;
}

// A field of an archive that build() wrote, for tests that make one header lie.
enum class Field {
  kLocalCrc,
  kLocalCompressedSize,
  kLocalUncompressedSize,
  kCentralCrc,
  kCentralCompressedSize,
  kCentralUncompressedSize,
  kEndEntryCount,  // both counts of the end record; `entry` is not used
};

inline std::uint64_t get(const std::string& s, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// Overwrites `field` of entry `entry` (0-based, in directory order) with `value`.
inline void patch(std::string& zip, Field field, std::size_t entry, std::uint64_t value) {
  const auto set = [&](std::size_t at, int n) {
    for (int i = 0; i < n; ++i) zip[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
  };
  const std::size_t end = zip.rfind(std::string("PK\x05\x06", 4));
  if (field == Field::kEndEntryCount) {
    set(end + 8, 2);
    set(end + 10, 2);
    return;
  }
  std::size_t record = get(zip, end + 16, 4);
  for (std::size_t i = 0; i < entry; ++i) {
    record += 46 + get(zip, record + 28, 2) + get(zip, record + 30, 2) + get(zip, record + 32, 2);
  }
  const std::size_t local = get(zip, record + 42, 4);
  switch (field) {
    case Field::kLocalCrc:
      return set(local + 14, 4);
    case Field::kLocalCompressedSize:
      return set(local + 18, 4);
    case Field::kLocalUncompressedSize:
      return set(local + 22, 4);
    case Field::kCentralCrc:
      return set(record + 16, 4);
    case Field::kCentralCompressedSize:
      return set(record + 20, 4);
    case Field::kCentralUncompressedSize:
      return set(record + 24, 4);
    case Field::kEndEntryCount:
      return;
  }
}

// Archives whose one file "s.php" holds `content`, each with headers that lie in one way
// an extractor shrugs off (it writes the file all the same), and the problem a reader should
// name for it.
struct Damaged {
  const char* label;
  std::string archive;
  std::string problem;
};
std::vector<Damaged> damaged_archives(const std::string& content);

// Archives whose file "s.php" holds `content` while its headers declare far more than a scan
// of files up to 1 MiB takes: an extractor writes the few bytes that are there.
struct Claiming {
  const char* label;
  std::string archive;
};
std::vector<Claiming> size_claiming_archives(const std::string& content);

// Archives that hold `content` where a scan of at most 100 files of up to 1 MiB each, after
// at most 1000 folders, does not reach it, and what the scan must say it left out. The
// content is out of sight in the archive's own bytes too: compressed, or past 1 MiB.
struct OutOfReach {
  const char* label;
  std::string archive;
  std::string left_out;
};
std::vector<OutOfReach> out_of_reach_archives(const std::string& content);

// Valid archives of one harmless entry that hold `content` where no entry does: a file that is
// a page as well as an archive, since a web server runs its bytes as they are.
struct Page {
  const char* label;
  std::string archive;
};
std::vector<Page> page_archives(const std::string& content);

// Archives of a harmless "readme.txt" and "s.php" holding `content` in a form no reader here
// decodes (an extractor may still write it out), and the reason a reader gives for it.
struct Unreadable {
  const char* label;
  std::string archive;
  std::string why;
};
std::vector<Unreadable> unreadable_archives(const std::string& content);

// An archive of one local header that `records` directory records of nameless entries of
// method `method` all point to: an entry for every 46 bytes of the archive, the most a
// directory can give.
inline std::string shared_header_archive(std::uint64_t records, std::uint16_t method) {
  std::string out;
  put(out, 0x04034b50, 4);
  put(out, 20, 2);
  put(out, 0, 2);
  put(out, method, 2);
  put(out, 0, 8);  // time, date, CRC
  put(out, 1, 4);
  put(out, 1, 4);
  put(out, 0, 4);  // name and extra lengths
  out += 'x';
  std::string record;
  put(record, 0x02014b50, 4);
  put(record, 20, 2);
  put(record, 20, 2);
  put(record, 0, 2);
  put(record, method, 2);
  put(record, 0, 8);  // time, date, CRC
  put(record, 1, 4);
  put(record, 1, 4);
  put(record, 0, 8);  // name, extra and comment lengths, disk
  put(record, 0, 6);  // attributes
  put(record, 0, 4);  // the local header's offset
  const std::uint64_t dir_offset = out.size();
  out.reserve(out.size() + records * record.size() + 22);
  for (std::uint64_t i = 0; i < records; ++i) out += record;
  put(out, 0x06054b50, 4);
  put(out, 0, 4);
  put(out, 0xffff, 2);  // an end record's count is only held against the records
  put(out, 0xffff, 2);
  put(out, out.size() - dir_offset - 12, 4);
  put(out, dir_offset, 4);
  put(out, 0, 2);
  return out;
}

inline std::string raw_deflate(const std::string& in, int level = 6) {
  return deflate_bytes(in, {.level = level});
}

inline std::string bzip2(const std::string& in) {
  std::string out(in.size() + in.size() / 100 + 700, '\0');
  unsigned len = out.size();
  BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(in.data()), in.size(), 9, 0, 0);
  out.resize(len);
  return out;
}

inline std::string zstd(const std::string& in) {
  std::string out(ZSTD_compressBound(in.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
  return out;
}

inline std::string xz(const std::string& in) {
  std::string out(lzma_stream_buffer_bound(in.size()), '\0');
  size_t pos = 0;
  lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(in.data()),
                          in.size(), reinterpret_cast<uint8_t*>(out.data()), &pos, out.size());
  out.resize(pos);
  return out;
}

// A Deflate64 stream in one fixed-Huffman block: `head` as literals, then one match of
// `match_len` bytes (3..65538) at `distance` (1..65536) back, then `tail` as literals. The
// match uses the codes only Deflate64 has when the length or distance needs them.
class BitWriter {
 public:
  void bits(std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) push((v >> i) & 1);
  }
  // Huffman codes go most significant bit first.
  void code(std::uint32_t c, int n) {
    for (int i = n - 1; i >= 0; --i) push((c >> i) & 1);
  }
  std::string done() {
    if (nbits_ > 0) out_.push_back(static_cast<char>(cur_));
    return out_;
  }

 private:
  void push(unsigned b) {
    cur_ |= b << nbits_;
    if (++nbits_ == 8) {
      out_.push_back(static_cast<char>(cur_));
      cur_ = 0;
      nbits_ = 0;
    }
  }
  std::string out_;
  unsigned cur_ = 0;
  int nbits_ = 0;
};

inline void fixed_litlen(BitWriter& w, unsigned sym) {
  if (sym < 144)
    w.code(0x30 + sym, 8);
  else if (sym < 256)
    w.code(0x190 + sym - 144, 9);
  else if (sym < 280)
    w.code(sym - 256, 7);
  else
    w.code(0xc0 + sym - 280, 8);
}

inline std::string deflate64_fixed(const std::string& head, unsigned match_len, unsigned distance,
                                   const std::string& tail) {
  BitWriter w;
  w.bits(1, 1);
  w.bits(1, 2);
  for (unsigned char c : head) fixed_litlen(w, c);
  fixed_litlen(w, 285);  // Deflate64: base 3 with 16 extra bits
  w.bits(match_len - 3, 16);
  static constexpr unsigned kBase[32] = {1,    2,    3,    4,     5,     7,     9,     13,
                                         17,   25,   33,   49,    65,    97,    129,   193,
                                         257,  385,  513,  769,   1025,  1537,  2049,  3073,
                                         4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
  static constexpr unsigned kExtra[32] = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                          7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
  unsigned d = 31;
  while (kBase[d] > distance) --d;
  w.code(d, 5);
  w.bits(distance - kBase[d], kExtra[d]);
  for (unsigned char c : tail) fixed_litlen(w, c);
  fixed_litlen(w, 256);
  return w.done();
}

inline std::vector<Damaged> damaged_archives(const std::string& content) {
  const std::string deflated = raw_deflate(content);
  const auto with = [](std::string zip, std::vector<std::pair<Field, std::uint64_t>> edits) {
    for (const auto& [field, value] : edits) patch(zip, field, 0, value);
    return zip;
  };
  const std::vector<std::pair<Field, std::uint64_t>> central_zero = {
      {Field::kCentralCompressedSize, 0}, {Field::kCentralUncompressedSize, 0}};
  auto no_sizes = central_zero;
  no_sizes.insert(no_sizes.end(),
                  {{Field::kLocalCompressedSize, 0}, {Field::kLocalUncompressedSize, 0}});
  Entry streamed("s.php", 0, content, content);
  streamed.descriptor = true;
  const std::uint64_t n = content.size();
  const std::string zero_declared =
      "size mismatch: 0 bytes declared, " + std::to_string(n) + " decoded";
  const std::string short_declared = "size mismatch: " + std::to_string(n - 1) +
                                     " bytes declared, " + std::to_string(n) + " decoded";
  std::string no_count = build({{"b.txt", 0, "hello", "hello"}, {"s.php", 8, deflated, content}});
  patch(no_count, Field::kEndEntryCount, 0, 0);
  return {
      {"deflate one byte past its size", build({{"s.php", 8, deflated, content, 0, n - 1}}),
       short_declared},
      {"stored one byte past its size", build({{"s.php", 0, content, content, 0, n - 1}}),
       short_declared},
      {"deflate declaring 0 in both headers", build({{"s.php", 8, deflated, content, 0, 0}}),
       zero_declared},
      {"stored without sizes before the next entry",
       with(build({{"s.php", 0, content, content}, {"b.txt", 0, "hello", "hello"}}), no_sizes),
       zero_declared},
      {"stored without sizes before its data descriptor",
       with(build({streamed, {"b.txt", 0, "hello", "hello"}}), central_zero), zero_declared},
      {"stored without sizes as the last entry",
       with(build({{"s.php", 0, content, content}}), no_sizes), zero_declared},
      {"stored: the directory says 0, the local header has the sizes",
       with(build({{"s.php", 0, content, content}}), central_zero),
       "local and directory headers give different sizes"},
      {"deflate: the directory says 0, the local header has the sizes",
       with(build({{"s.php", 8, deflated, content}}), central_zero),
       "local and directory headers give different sizes"},
      {"wrong CRC",
       with(build({{"s.php", 8, deflated, content}}),
            {{Field::kLocalCrc, 0x12345678}, {Field::kCentralCrc, 0x12345678}}),
       "CRC mismatch"},
      {"end record counting no entries", no_count,
       "the end record gives 0 entries, the directory holds 2"},
  };
}

inline std::vector<Claiming> size_claiming_archives(const std::string& content) {
  const std::string deflated = raw_deflate(content);
  // A stored entry whose stored size too runs past the archive: its data ends where the
  // directory begins.
  std::string stored_past_end = build({{"s.php", 0, content, content, 0, 2u << 20}});
  patch(stored_past_end, Field::kLocalCompressedSize, 0, 2u << 20);
  patch(stored_past_end, Field::kCentralCompressedSize, 0, 2u << 20);
  Entry zip64("s.php", 8, deflated, content, 0, 1ull << 62);
  zip64.zip64 = true;
  return {
      {"deflate declaring 0x7fffffff", build({{"s.php", 8, deflated, content, 0, 0x7fffffff}})},
      {"stored declaring 2 MiB", build({{"s.php", 0, content, content, 0, 2u << 20}})},
      {"stored declaring 2 MiB stored past the archive's end", stored_past_end},
      {"ZIP64 extra field declaring 2^62", build({zip64})},
  };
}

inline std::vector<Page> page_archives(const std::string& content) {
  const std::string text = "Nothing to see here.\n";
  const Entry readme("readme.txt", 8, raw_deflate(text), text);
  // In an extra block of an id no reader knows, which each reader passes over.
  Entry framed = readme;
  put(framed.local_extra, 0xcafe, 2);
  put(framed.local_extra, content.size(), 2);
  framed.local_extra += content;
  return {
      {"in the archive comment", build({readme}, {.before_directory = {}, .comment = content})},
      {"between the last entry and the directory",
       build({readme}, {.before_directory = content, .comment = {}})},
      {"in a local header's extra field", build({framed})},
  };
}

inline std::vector<Unreadable> unreadable_archives(const std::string& content) {
  const std::string deflated = raw_deflate(content);
  const Entry readme("readme.txt", 0, "hello", "hello");
  // The directory says stored, the local header Deflate: an extractor that reads the method
  // from the local header writes `content`.
  Entry differs("s.php", 0, deflated, content);
  differs.local_method = 8;
  return {
      {"encrypted", build({readme, {"s.php", 8, deflated, content, 1}}), "encrypted entry"},
      {"bzip2 with damaged data",
       build({readme, {"s.php", 12, "BZh91AY&SYgarbage-garbage-garbage", content}}),
       "bzip2 decode failed: code -4"},
      {"headers giving different methods", build({readme, differs}),
       "compression method differs between the headers: local header 8, directory 0"},
  };
}

inline std::vector<OutOfReach> out_of_reach_archives(const std::string& content) {
  // Names built by appending: g++ 12 warns (-Wrestrict) on a literal plus a temporary here.
  const auto named = [](const char* head, int i, const char* tail) {
    std::string n = head;
    n += std::to_string(i);
    n += tail;
    return n;
  };
  std::vector<Entry> many;
  for (int i = 0; i < 100; ++i) many.push_back({named("f", i, ".txt"), 0, "x", "x"});
  many.push_back({"s.php", 8, raw_deflate(content), content});
  many.push_back({"t.php", 12, bzip2(content), content});
  const std::string big = std::string(2u << 20, ' ') + content;
  std::vector<Entry> folders;
  for (int i = 0; i < 1001; ++i) folders.push_back({named("d", i, "/"), 0, "", ""});
  folders.push_back({"d0/s.php", 8, raw_deflate(content), content});
  return {
      {"100 one-byte files before it", build(many),
       "2 entries past the limit of 100 files: \"s.php\", \"t.php\""},
      {"past 1 MiB of a stored entry", build({{"big.php", 0, big, big}}),
       "1 entry larger than the size limit (1048576 bytes), scanned only up to it: \"big.php\""},
      {"past 1 MiB of a deflated entry that declares 100 bytes",
       build({{"a.txt", 0, "x", "x"}, {"big.php", 8, raw_deflate(big), big, 0, 100}}),
       "1 entry larger than the size limit (1048576 bytes), scanned only up to it: \"big.php\""},
      {"1001 folders before it", build(folders),
       "1 entry past the limit of 1000 folders: \"d0/s.php\""},
  };
}

}  // namespace test_support::zip
