// Reads a ZIP archive held in memory: its central directory, and each entry's data decoded
// into a buffer of bounded size. Methods: stored, Deflate, Deflate64, bzip2, LZMA, Zstandard
// and XZ. The reader never trusts a size field: every offset is checked against the buffer and
// every decoder stops at the caller's cap. Where the headers disagree or a check fails it reads
// what is there, as an extractor would, and says what was wrong. Not thread-safe per instance; the
// archive bytes must outlive the reader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace archive {

struct ZipEntry {
  std::string name;  // as stored (bytes)
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;  // as declared by the directory
  std::uint64_t local_header_offset = 0;
  // The same fields as the local header gives them (0 when it cannot be read).
  std::uint16_t local_method = 0;
  std::uint32_t local_crc32 = 0;
  std::uint64_t local_compressed_size = 0;
  std::uint64_t local_uncompressed_size = 0;
  bool is_dir() const noexcept { return !name.empty() && name.back() == '/'; }
  bool encrypted() const noexcept { return (flags & 1u) != 0; }
  // The size held against the scan's limits. Either header may lie, and 0 is what a header
  // holds when the size was not known when it was written, so the smaller size that is not 0
  // wins; 0 when both say 0.
  std::uint64_t declared_size() const noexcept;
};

// An entry's decoded bytes and, when a check failed, what was wrong: the entry's output ran
// past the cap (the content is then its first `cap` bytes), its size differs from the one
// declared, its CRC-32 differs, or its stream broke off (the content is what came before).
// An extractor writes such an entry all the same, so its content is still worth scanning.
struct ZipExtracted {
  std::string content;
  std::vector<std::string> problems;
  // The output ran past the cap: `content` is its first `cap` bytes and the rest was never
  // decoded (problems then name only that).
  bool truncated = false;
};

// The first four bytes of a file that starts with a local file header.
bool has_zip_signature(std::string_view head) noexcept;

class ZipReader {
 public:
  // Reads the central directory: the records that are there, whatever count the end record
  // gives. Errors: no end record, a directory outside the archive, or no record where the
  // directory starts while the end record says there is one.
  [[nodiscard]] static utils::Result<ZipReader> open(std::string_view archive);
  // The most that open() allocates for the directory of `archive`, in bytes: one entry and a
  // copy of its name for each record its directory has room for, however many records its end
  // record claims (0 when open() would fail at once).
  [[nodiscard]] static std::uint64_t directory_memory(std::string_view archive);

  const std::vector<ZipEntry>& entries() const noexcept { return entries_; }
  // What the directory's records and its end record disagree about; empty when they agree.
  const std::string& directory_problem() const noexcept { return directory_problem_; }

  // Checks that entry `index` can be read: not encrypted, a known method, a sound local
  // header that gives the same method. Errors: "encrypted entry", "unsupported compression
  // method N", "damaged local header", "compression method differs between the headers".
  [[nodiscard]] utils::Result<void> open_entry(std::size_t index) const;

  // The bytes entry `index` keeps in the archive as far as at most `cap` decoded bytes can
  // need them: the larger compressed size of the two headers that fits the archive; with no
  // size that fits (or none at all), for a stored entry up to the next record's signature,
  // and for a compressed one the rest of the archive (its stream ends by itself).
  [[nodiscard]] utils::Result<std::string_view> entry_data(std::size_t index,
                                                           std::uint64_t cap) const;

  // Decodes entry `index` (after open_entry) into at most `cap` bytes. Checks that fail leave
  // the content decoded so far and their problem; an error only when nothing was decoded.
  [[nodiscard]] utils::Result<ZipExtracted> extract(std::size_t index, std::uint64_t cap) const;

 private:
  ZipReader() = default;
  void read_local_header(ZipEntry& e) const;

  std::string_view archive_;
  std::vector<ZipEntry> entries_;
  std::string directory_problem_;
};

}  // namespace archive
