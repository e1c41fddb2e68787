// The ZIP-aware file-list scan: every listed file goes through the engine's own file-list scan,
// and those that start with a local file header are opened as archives besides, their entries
// scanned from memory under "zip://ARCHIVE#NAME" report paths (a file can be a page and an
// archive at once, so the entries never stand in for the file's own bytes). Work per archive is
// bounded by its size, its file entries and its folder entries; each entry is decoded into at most
// the scan's largest file, whatever it declares, so a small archive that inflates without end costs
// one capped buffer. An entry whose sizes or CRC are wrong is scanned as far as it could be
// decoded, with a WARN: an extractor writes it all the same. What the bounds leave out (an entry
// that really is larger than the scan's largest file, entries past the file or folder limit) is
// named in one WARN per archive and is an error of the archive, so an archive is never clean with
// content nobody looked at. Holds only a reference to the engine and the limits; one per job, used
// on one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "scanner/scanner.hpp"
#include "scanner_result/result.hpp"
#include "utils/error.hpp"

namespace archive {

class ZipReader;

class ZipArchiveScanner {
 public:
  // Requires: `scanner` outlives this value.
  ZipArchiveScanner(const scanner::Scanner& scanner, std::uint64_t max_archive_size,
                    std::uint64_t max_files, std::uint64_t max_folders)
      : scanner_(scanner),
        max_archive_size_(max_archive_size),
        max_files_(max_files),
        max_folders_(max_folders) {}

  // Whether the file starts with "PK\3\4"; an error only when it cannot be opened.
  [[nodiscard]] static utils::Result<bool> is_archive(const std::filesystem::path& path);

  // Nothing for a file that is no ZIP archive or is larger than the archive limit; an error
  // when it cannot be read or its directory is damaged; else the archive's result.
  // `between_entries`, when given, is asked between two entries: true stops the archive there,
  // with the result marked interrupted (a caller's liveness and yield check).
  [[nodiscard]] utils::Result<std::optional<scanner::result::ScanResult>> scan(
      const std::filesystem::path& path, const std::function<bool()>& between_entries = {}) const;
  // The same over an open descriptor (read with pread; its position is left alone). What
  // the archive's bounds left unscanned is logged (WARN) and appended to the result's errors
  // under the archive's path; with `left_out` given, it is handed there instead, neither
  // logged nor in the result, together with the entries that could not be read or scanned
  // (which the result also lists one by one).
  [[nodiscard]] utils::Result<std::optional<scanner::result::ScanResult>> scan_fd(
      int fd, const std::filesystem::path& path, const std::function<bool()>& between_entries = {},
      std::optional<utils::Error>* left_out = nullptr) const;

  // Never fails: per-file failures are recorded in the result's errors. `interrupt` is also
  // asked between the entries of an archive.
  [[nodiscard]] utils::Result<scanner::result::ScanResult> scan_files_with_interrupt_cloud_mode(
      const std::vector<std::filesystem::path>& paths, const std::function<bool()>& interrupt,
      bool cloud) const;

 private:
  scanner::result::ScanResult scan_entries(const ZipReader& reader,
                                           const std::filesystem::path& path,
                                           const std::function<bool()>& between_entries,
                                           bool with_failed,
                                           std::optional<utils::Error>& left_out) const;

  const scanner::Scanner& scanner_;
  std::uint64_t max_archive_size_;
  std::uint64_t max_files_;
  std::uint64_t max_folders_;
};

// The hook that lets a normal scan open ZIP archives (installed with --scan-archive): a ZIP
// file's findings are those of its own bytes, scanned as without the hook, and those of its
// entries; anything else takes the plain road alone, and so does an archive over the archive
// size limit, named in a WARN. An archive that left content unscanned (the limits, entries
// that could not be read or scanned) and has no finding has that as the file's error; with
// findings, the WARN names what was left out. (The walk lets archives past the file size
// limit reach it.)
scanner::ArchiveHook make_archive_hook(const scanner::Scanner& scanner,
                                       std::uint64_t max_archive_size, std::uint64_t max_files,
                                       std::uint64_t max_folders);

}  // namespace archive
