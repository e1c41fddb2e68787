#include "archive/zip_archive_scanner.hpp"

#include <fcntl.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "archive/limits.hpp"
#include "archive/zip_reader.hpp"
#include "pcre2_utils/pcre2_utils.hpp"
#include "scanner_memory/limits.hpp"
#include "scanner_memory/memory_reservation.hpp"
#include "signatures/loader.hpp"
#include "utils/fd.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace archive {
namespace {

constexpr const char* kTarget = "quorvane::archive";

using scanner::result::ScanError;
using scanner::result::ScanResult;

std::string errno_text(int e) { return std::generic_category().message(e); }

std::string quoted(const std::filesystem::path& p) { return utils::debug_quoted(p.native()); }

using Fd = utils::UniqueFd;

// First four bytes; fewer when the file is shorter or cannot be read.
std::string read_head(int fd) {
  char head[4];
  const ssize_t n = ::pread(fd, head, sizeof head, 0);
  return n > 0 ? std::string(head, static_cast<std::size_t>(n)) : std::string();
}

utils::Result<std::string> read_all(int fd, std::uint64_t size) {
  std::string out(static_cast<std::size_t>(size), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(utils::Error("Failed to read archive", errno_text(errno)));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

// The text after the last dot of the last name component; empty for none or a leading dot.
std::string entry_extension(std::string_view name) {
  const auto slash = name.find_last_of('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const auto dot = last.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return std::string(last.substr(dot + 1));
}

// One, or "N entries".
std::string entries_text(std::uint64_t n) {
  return n == 1 ? std::string("1 entry") : fmt::format("{} entries", n);
}

// What one archive scan left unscanned: entries cut at the size limit, entries past a count
// limit, entries that could not be read or decoded and entries whose scan failed, each
// reason with the first few names.
class LeftOut {
 public:
  void over_size(std::string_view name) { add(over_size_, name); }
  // `listed` when the entry has an error of its own.
  void unreadable(std::string_view name, std::string_view why, bool listed = true) {
    add(unreadable_, name, why);
    if (!listed) add(unlisted_, name, why);
  }
  std::uint64_t unreadable_count() const noexcept { return unreadable_.count; }
  void scan_failed(std::string_view name, std::string_view why) { add(scan_failed_, name, why); }

  // The entries from `from` on that hold or declare content, once the scan stopped at the
  // limit of `max` `what` ("files", "folders").
  void past_limit(const ZipReader& reader, std::size_t from, std::uint64_t max,
                  std::string_view what) {
    const auto& entries = reader.entries();
    for (std::size_t j = from; j < entries.size(); ++j) {
      const ZipEntry& e = entries[j];
      if (e.is_dir()) continue;
      if (e.declared_size() == 0) {
        auto data = reader.entry_data(j, 0);
        if (data && data->empty()) continue;
      }
      add(past_limit_, e.name);
    }
    limit_ = fmt::format("{} {}", max, what);
  }

  // The archive's error: what was left out and why; nothing when all was scanned. Entries
  // that failed count only with `with_failed` (a list scan gives each its own error), but for
  // the unreadable ones past those listed one by one.
  std::optional<utils::Error> error(std::uint64_t max_size, bool with_failed) const {
    std::vector<std::string> parts;
    if (over_size_.count != 0) {
      parts.push_back(
          fmt::format("{} larger than the size limit ({} bytes), scanned only up to it: {}",
                      entries_text(over_size_.count), max_size, names(over_size_)));
    }
    if (past_limit_.count != 0) {
      parts.push_back(fmt::format("{} past the limit of {}: {}", entries_text(past_limit_.count),
                                  limit_, names(past_limit_)));
    }
    if (with_failed && unreadable_.count != 0) {
      parts.push_back(fmt::format("{} could not be read: {}", entries_text(unreadable_.count),
                                  names(unreadable_)));
    } else if (unlisted_.count != 0) {
      parts.push_back(fmt::format("{} could not be read past the first {}: {}",
                                  entries_text(unlisted_.count), limits::kUnreadableEntriesListed,
                                  names(unlisted_)));
    }
    if (with_failed && scan_failed_.count != 0) {
      parts.push_back(fmt::format("{} could not be scanned: {}", entries_text(scan_failed_.count),
                                  names(scan_failed_)));
    }
    if (parts.empty()) return std::nullopt;
    return utils::Error("ZIP archive not scanned whole", fmt::format("{}", fmt::join(parts, "; ")));
  }

 private:
  struct Names {
    std::uint64_t count = 0;
    std::vector<std::string> shown;  // quoted
  };
  // `why`, when given, follows the name in brackets.
  static void add(Names& n, std::string_view name, std::string_view why = {}) {
    if (n.shown.size() < limits::kLeftOutNamesShown) {
      std::string shown = utils::debug_quoted(name);
      if (!why.empty()) shown += fmt::format(" ({})", why);
      n.shown.push_back(std::move(shown));
    }
    ++n.count;
  }
  static std::string names(const Names& n) {
    std::string out = fmt::format("{}", fmt::join(n.shown, ", "));
    if (n.count > n.shown.size()) out += fmt::format(" and {} more", n.count - n.shown.size());
    return out;
  }

  Names over_size_;
  Names past_limit_;
  Names unreadable_;
  Names unlisted_;  // unreadable, without an error of their own
  Names scan_failed_;
  std::string limit_;
};

void warn_left_out(const std::filesystem::path& path, const utils::Error& left_out) {
  QV_WARN(kTarget, "ZIP archive {} not scanned whole: {}", quoted(path),
          left_out.causes.empty() ? std::string() : left_out.causes.front());
}

void warn_too_large(const std::filesystem::path& path, std::uint64_t size, std::uint64_t max) {
  QV_WARN(kTarget, "Skipping ZIP archive (too large): {} ({} bytes > {} max)", quoted(path), size,
          max);
}

}  // namespace

utils::Result<bool> ZipArchiveScanner::is_archive(const std::filesystem::path& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    return std::unexpected(utils::Error("Failed to open " + quoted(path), errno_text(errno)));
  }
  return has_zip_signature(read_head(fd.get()));
}

utils::Result<std::optional<ScanResult>> ZipArchiveScanner::scan(
    const std::filesystem::path& path, const std::function<bool()>& between_entries) const {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    return std::unexpected(utils::Error("Failed to open " + quoted(path), errno_text(errno)));
  }
  return scan_fd(fd.get(), path, between_entries);
}

utils::Result<std::optional<ScanResult>> ZipArchiveScanner::scan_fd(
    int fd, const std::filesystem::path& path, const std::function<bool()>& between_entries,
    std::optional<utils::Error>* left_out) const {
  if (!has_zip_signature(read_head(fd))) {
    QV_DEBUG(kTarget, "File is not a ZIP archive: {}", quoted(path));
    return std::optional<ScanResult>();
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(utils::Error("Failed to stat " + quoted(path), errno_text(errno)));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_archive_size_) {
    warn_too_large(path, size, max_archive_size_);
    return std::optional<ScanResult>();
  }
  // The archive, one entry's output and the texts made of it are held at once, now for an
  // archive far past the file limit: files scanned beside it on other threads must not count
  // on the same bytes, or the allocation that crosses the budget ends the process.
  scanner::FileReservation reservation;
  const std::uint64_t entry_cap = scanner_.config().max_size;
  if (!reservation.cover(size + entry_cap + scanner::memory_limits::text_budget(entry_cap))) {
    return std::unexpected(utils::Error("Archive too large for the memory budget " + quoted(path),
                                        fmt::format("{} bytes", size)));
  }
  auto bytes = read_all(fd, size);
  if (!bytes) return std::unexpected(bytes.error());
  reservation.consumed(bytes->size());
  // The reader's entries stay beside the bytes for the whole scan, one for each record the
  // directory has room for: a directory of many small records costs several times its bytes.
  if (!reservation.cover(entry_cap + scanner::memory_limits::text_budget(entry_cap) +
                         ZipReader::directory_memory(*bytes))) {
    return std::unexpected(utils::Error("Archive too large for the memory budget " + quoted(path),
                                        fmt::format("{} bytes", size)));
  }
  auto reader = ZipReader::open(*bytes);
  if (!reader) return std::unexpected(reader.error().wrap("Failed to open ZIP archive"));
  QV_DEBUG(kTarget, "Scanning ZIP archive: {} ({} entries)", quoted(path),
           reader->entries().size());
  std::optional<utils::Error> unscanned;
  ScanResult result = scan_entries(*reader, path, between_entries, left_out != nullptr, unscanned);
  if (left_out != nullptr) {
    *left_out = std::move(unscanned);
  } else if (unscanned) {
    warn_left_out(path, *unscanned);
    result.errors.push_back(ScanError{utils::utf8_lossy(path.native(), utils::Utf8Repair::kPerByte),
                                      unscanned->chain()});
  }
  return std::optional<ScanResult>(std::move(result));
}

ScanResult ZipArchiveScanner::scan_entries(const ZipReader& reader,
                                           const std::filesystem::path& path,
                                           const std::function<bool()>& between_entries,
                                           bool with_failed,
                                           std::optional<utils::Error>& left_out) const {
  ScanResult result;
  result.db_version = scanner_.signature_db()->version;
  const std::string archive_text =
      utils::utf8_lossy(scanner_.resolve_report_path(path).native(), utils::Utf8Repair::kPerByte);
  if (!reader.directory_problem().empty()) {
    QV_WARN(kTarget, "Damaged ZIP directory in {}: {}; reading the records it holds", quoted(path),
            reader.directory_problem());
  }
  const std::uint64_t max_entry = scanner_.config().max_size;
  std::uint64_t files = 0;
  std::uint64_t folders = 0;
  LeftOut unscanned;
  // The signature searches of all the entries share one base and so much time per byte
  // decoded; each entry's own share is drawn from it, so that a hundred small entries cost what
  // their bytes allow and not a hundred bases.
  pcre2_utils::SearchScope searches(0);
  const auto& entries = reader.entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0 && between_entries && between_entries()) {
      QV_DEBUG(kTarget, "ZIP scan of {} interrupted after {} of {} entries", quoted(path), i,
               entries.size());
      result.interrupted = true;
      break;
    }
    const ZipEntry& e = entries[i];
    if (auto opened = reader.open_entry(i); !opened) {
      const std::string why = opened.error().chain();
      const std::string name = e.name.empty() ? fmt::format("entry[{}]", i) : e.name;
      // Such entries cost nothing to make and count against no limit: past the first ones,
      // neither the log nor the result grows with them.
      const bool listed = unscanned.unreadable_count() < limits::kUnreadableEntriesListed;
      if (listed) {
        QV_WARN(kTarget, "Failed to read ZIP entry {} in {}: {}", i, quoted(path), why);
        result.errors.push_back(ScanError{fmt::format("zip://{}#entry[{}]", archive_text, i),
                                          "Failed to read ZIP entry: " + why});
      }
      unscanned.unreadable(name, why, listed);
      continue;
    }
    if (e.is_dir()) {
      if (++folders > max_folders_) {
        QV_DEBUG(kTarget, "Stopping ZIP scan (too many folders): {} ({} folders > {} max)",
                 quoted(path), folders, max_folders_);
        unscanned.past_limit(reader, i + 1, max_folders_, "folders");
        break;
      }
      continue;
    }
    const std::uint64_t declared = e.declared_size();
    // Headers that both say 0 may hide data an extractor writes all the same: only an entry
    // with (next to) no bytes behind it is empty. A few bytes may be an empty stream; they are
    // decoded to tell, which stays cheap however many entries share them.
    std::optional<utils::Result<ZipExtracted>> early;
    if (declared == 0) {
      auto data = reader.entry_data(i, max_entry);
      if (data && data->empty()) continue;
      if (data && data->size() <= limits::kEmptyStreamBytes) {
        early = reader.extract(i, max_entry);
        if (*early && (*early)->content.empty() && (*early)->problems.empty()) continue;
      }
    }
    if (files >= max_files_) {
      QV_DEBUG(kTarget, "Stopping ZIP scan (too many files): {} ({} files >= {} max)", quoted(path),
               files, max_files_);
      unscanned.past_limit(reader, i, max_files_, "files");
      break;
    }
    ++files;
    const std::string name_text = utils::utf8_lossy(e.name, utils::Utf8Repair::kPerByte);
    const std::string report_path = "zip://" + archive_text + "#" + name_text;
    // The scan's largest file caps the output whatever the headers declare, in either
    // direction: an entry is what an extractor writes, so it is decoded up to the cap and what
    // was decoded is scanned. Only an entry that really goes on past the cap is left partly
    // unscanned.
    auto content = early ? std::move(*early) : reader.extract(i, max_entry);
    if (!content) {
      const std::string why = content.error().chain();
      QV_WARN(kTarget, "Failed to extract ZIP entry {}: {}", utils::debug_quoted(report_path), why);
      result.errors.push_back(ScanError{report_path, "Failed to extract ZIP entry: " + why});
      unscanned.unreadable(e.name, why);
      continue;
    }
    if (content->truncated) {
      unscanned.over_size(e.name);
    } else if (!content->problems.empty()) {
      QV_WARN(kTarget, "Damaged ZIP entry {}: {}; scanning the {} bytes decoded",
              utils::debug_quoted(report_path), fmt::join(content->problems, "; "),
              content->content.size());
    }
    scanner::DetectionContext ctx;
    ctx.report_path = report_path;
    ctx.size = content->content.size();
    searches.add(content->content.size());
    auto found =
        scanner_.scan_content_core(content->content, report_path, entry_extension(e.name), ctx);
    if (!found) {
      const std::string why = found.error().chain();
      QV_WARN(kTarget, "Failed to scan ZIP entry {}: {}", utils::debug_quoted(report_path), why);
      result.errors.push_back(ScanError{report_path, "Failed to scan ZIP entry: " + why});
      unscanned.scan_failed(e.name, why);
      continue;
    }
    if (*found) {
      for (auto& d : **found) result.add_detection(std::move(d));
    }
    if (!result.php_malware.empty() || !result.js_malware.empty() || !result.cloudhash.empty()) {
      break;
    }
  }
  result.total_files = files;
  result.scanned_files = files;
  // An interrupted archive is scanned again from its start, and says it then.
  if (!result.interrupted) left_out = unscanned.error(max_entry, with_failed);
  return result;
}

utils::Result<ScanResult> ZipArchiveScanner::scan_files_with_interrupt_cloud_mode(
    const std::vector<std::filesystem::path>& paths, const std::function<bool()>& interrupt,
    bool cloud) const {
  ScanResult result;
  result.db_version = scanner_.signature_db()->version;
  // Each part merged in; true when it was interrupted, which ends the list.
  const auto merge = [&result](ScanResult part) {
    const bool stopped = part.interrupted;
    if (auto m = result.merge(std::move(part)); !m) {
      QV_WARN(kTarget, "Failed to merge scan results: {}", m.error().message);
    }
    if (stopped) result.interrupted = true;
    return stopped;
  };
  // The file's own bytes, as the engine's list scan takes any file; true when interrupted.
  const auto scan_plain = [&](const std::filesystem::path& path) {
    auto plain = scanner_.scan_files_with_interrupt_cloud_mode({path}, interrupt, cloud);
    if (!plain) {
      QV_WARN(kTarget, "Failed to scan file {}: {}", quoted(path), plain.error().chain());
      result.errors.push_back(ScanError{
          utils::utf8_lossy(path.native(), utils::Utf8Repair::kPerByte), plain.error().chain()});
      return false;
    }
    return merge(std::move(*plain));
  };
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const auto& path = paths[i];
    if (interrupt && interrupt()) {
      QV_DEBUG(kTarget, "ZipArchiveScanner: interrupted after {}/{} files", i, paths.size());
      result.interrupted = true;
      break;
    }
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    if (ec) {
      QV_WARN(kTarget, "File not found: {}", quoted(path));
      result.errors.push_back(ScanError{
          utils::utf8_lossy(path.native(), utils::Utf8Repair::kPerByte), "File not found"});
      continue;
    }
    auto zip = is_archive(path);
    if (!zip || !*zip) {
      if (scan_plain(path)) break;
      continue;
    }
    QV_DEBUG(kTarget, "Detected ZIP archive: {}", quoted(path));
    // An archive is a file as well, one that a web server may run as a page: its own bytes
    // are scanned as any file's, and its entries besides.
    if (scan_plain(path)) break;
    auto scanned = scan(path, interrupt);
    if (!scanned) {
      QV_WARN(kTarget, "Failed to scan archive {}: {}", quoted(path), scanned.error().chain());
      result.errors.push_back(
          ScanError{utils::utf8_lossy(path.native(), utils::Utf8Repair::kPerByte),
                    "Archive scan error: " + scanned.error().chain()});
    } else if (*scanned && merge(std::move(**scanned))) {
      break;
    }
  }
  return result;
}

scanner::ArchiveHook make_archive_hook(const scanner::Scanner& engine,
                                       std::uint64_t max_archive_size, std::uint64_t max_files,
                                       std::uint64_t max_folders) {
  return [&engine, max_archive_size, max_files, max_folders](
             int fd, const scanner::finder::FileEntry& entry,
             const scanner::ScanBytes& scan_bytes) -> std::optional<scanner::FileScanResult> {
    if (!has_zip_signature(read_head(fd))) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > max_archive_size) {
      // Its bytes take the plain road, within the file limit; its entries stay closed.
      warn_too_large(entry.path, static_cast<std::uint64_t>(st.st_size), max_archive_size);
      return std::nullopt;
    }
    // The entries first: the file's own scan takes the descriptor.
    const ZipArchiveScanner zip(engine, max_archive_size, max_files, max_folders);
    std::optional<utils::Error> left_out;
    scanner::Detections found;
    std::optional<utils::Error> failed;  // the archive could not be read (logged)
    if (auto scanned = zip.scan_fd(fd, entry.path, {}, &left_out); !scanned) {
      QV_WARN(kTarget, "Failed to scan archive {}: {}", quoted(entry.path),
              scanned.error().chain());
      failed = scanned.error().wrap("Archive scan error");
    } else if (*scanned) {
      // Entry failures were logged one by one; the run's report lists the archive's findings.
      for (auto* list : {&(*scanned)->php_malware, &(*scanned)->js_malware, &(*scanned)->phishing,
                         &(*scanned)->adware, &(*scanned)->suspicious,
                         &(*scanned)->extended_suspicious, &(*scanned)->cloudhash}) {
        for (auto& d : *list) found.push_back(std::move(d));
      }
    }
    // A file may be an archive and a page at once: its bytes are scanned as without the
    // hook, and what they hold is the file's as much as what its entries hold.
    scanner::FileScanResult own = scan_bytes();
    if (own && *own) {
      found.insert(found.begin(), std::make_move_iterator((*own)->begin()),
                   std::make_move_iterator((*own)->end()));
    }
    std::optional<utils::Error> own_error;
    if (!own) own_error = std::move(own.error());
    // A file's outcome is its findings or its error. Without findings one error stands for
    // the file (and the run logs it); with findings the file is not clean in any case, so
    // each error is only its WARN.
    if (found.empty()) {
      std::optional<utils::Error> error = failed ? std::move(failed) : std::move(left_out);
      if (error && own_error) {
        QV_WARN(kTarget, "Failed to scan {}: {}", quoted(entry.path), own_error->chain());
      }
      if (!error) error = std::move(own_error);
      if (error) return scanner::FileScanResult(std::unexpected(std::move(*error)));
      return scanner::FileScanResult(std::optional<scanner::Detections>());
    }
    if (left_out) warn_left_out(entry.path, *left_out);
    if (own_error) {
      QV_WARN(kTarget, "Failed to scan {}: {}", quoted(entry.path), own_error->chain());
    }
    return scanner::FileScanResult(std::move(found));
  };
}

}  // namespace archive
