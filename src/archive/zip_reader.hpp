// Reads a ZIP archive held in memory: its central directory, and each entry's data decoded
// into a buffer of bounded size. Methods: stored, Deflate, Deflate64, bzip2, LZMA, Zstandard
// and XZ. The reader never trusts a size field: every offset is checked against the buffer and
// every decoder stops at the caller's cap. Not thread-safe per instance; the archive bytes
// must outlive the reader.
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
  bool is_dir() const noexcept { return !name.empty() && name.back() == '/'; }
  bool encrypted() const noexcept { return (flags & 1u) != 0; }
};

// The first four bytes of a file that starts with a local file header.
bool has_zip_signature(std::string_view head) noexcept;

class ZipReader {
 public:
  // Reads the central directory. Errors: no end record, a directory outside the archive, or a
  // damaged directory record.
  [[nodiscard]] static utils::Result<ZipReader> open(std::string_view archive);

  const std::vector<ZipEntry>& entries() const noexcept { return entries_; }

  // Checks that entry `index` can be read: not encrypted, a known method, a sound local
  // header with its data inside the archive. Errors: "encrypted entry", "unsupported
  // compression method N", "damaged local header".
  [[nodiscard]] utils::Result<void> open_entry(std::size_t index) const;

  // Decodes entry `index` (after open_entry) into at most `cap` bytes; a stream that would
  // produce more fails with "entry expands past its limit of N bytes"; output whose CRC-32
  // differs from the directory's fails with "CRC mismatch".
  [[nodiscard]] utils::Result<std::string> extract(std::size_t index, std::uint64_t cap) const;

 private:
  ZipReader() = default;
  [[nodiscard]] utils::Result<std::string_view> entry_data(const ZipEntry& e) const;
  [[nodiscard]] utils::Result<std::string> decode(std::size_t index, std::uint64_t cap) const;

  std::string_view archive_;
  std::vector<ZipEntry> entries_;
};

}  // namespace archive
