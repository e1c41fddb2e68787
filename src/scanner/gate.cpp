// The per-file gate and its read helpers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "filters/limits.hpp"
#include "scanner/gate_read.hpp"
#include "scanner/limits.hpp"
#include "scanner/scanner.hpp"
#include "scanner_content/perf_timings.hpp"
#include "scanner_dazozavod_steps/dazozavod_steps.hpp"
#include "scanner_memory/limits.hpp"
#include "scanner_memory/memory_reservation.hpp"
#include "state_tracker/state_tracker.hpp"
#include "utils/budget_allocator.hpp"
#include "utils/fd.hpp"
#include "utils/hash.hpp"
#include "utils/hex.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace scanner {
namespace {

constexpr const char* kTarget = "quorvane::scanner";

using Fd = utils::UniqueFd;

std::string quoted(const std::filesystem::path& p) { return utils::debug_quoted(p.native()); }

// Reads at most `limit` bytes of `fd` from its current offset; `size` is the current size.
utils::Result<std::string> read_bounded(int fd, std::uint64_t size, std::uint64_t limit) {
  const std::uint64_t want = size > limit ? limit : size;
  std::string out;
  out.reserve(static_cast<std::size_t>(want));
  int err = 0;
  auto read_some = [fd, &err](char* p, std::size_t room) {
    for (;;) {
      const ssize_t n = ::read(fd, p, room);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = errno;
      return n;
    }
  };
  // Bounded by `limit` even when the size says less: a file that grows, or a device that
  // never ends, is read no further than the limit. The expected size is read straight into
  // the result (no zero-filling of a chunk per file); the read that finds the end goes to a
  // small buffer on the stack, so a file that is as big as it said costs no reallocation.
  while (out.size() < limit) {
    const std::size_t old = out.size();
    const std::size_t room = static_cast<std::size_t>(
        std::min<std::uint64_t>(limit - old, old < want ? want - old : limits::kReadChunk));
    ssize_t n = 0;
    if (old == want) {
      char probe[4096];
      n = read_some(probe, std::min(room, sizeof probe));
      if (n > 0) out.append(probe, static_cast<std::size_t>(n));
    } else {
      out.resize_and_overwrite(old + room, [&](char* p, std::size_t) {
        n = read_some(p + old, room);
        return old + (n > 0 ? static_cast<std::size_t>(n) : 0);
      });
    }
    if (n < 0) return std::unexpected(utils::Error{utils::errno_text(err), {}});
    if (n == 0) break;
  }
  if (size > limit && out.size() < limit) {
    return std::unexpected(utils::Error{"failed to fill whole buffer", {}});
  }
  return out;
}

// The most a read of a file takes: `limit`, and no more than a read chunk past the larger of the
// sizes measured (its entry's, and its descriptor's when it is read), so that a file grown in
// the meantime (a sparse terabyte appears in an instant) is not read to its new end, past what
// its memory was checked for. A file whose size says 0 (a kernel file) is still read whole
// when it is short.
std::uint64_t read_bound(const finder::FileEntry& entry, std::uint64_t current,
                         std::uint64_t limit) {
  return std::min(limit, std::max({entry.size, current, std::uint64_t{limits::kReadChunk}}));
}

// The size of the file behind `fd` now, or the errno text.
utils::Result<std::uint64_t> size_now(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    return std::unexpected(utils::Error{utils::errno_text(e), {}});
  }
  return static_cast<std::uint64_t>(st.st_size);
}

// The size of the file behind `fd` now (unless the caller has just taken it), warned about when
// it is not its entry's.
utils::Result<std::uint64_t> checked_size(int fd, const finder::FileEntry& entry,
                                          std::optional<std::uint64_t> current) {
  if (!current) {
    auto now = size_now(fd);
    if (!now) return std::unexpected(std::move(now.error()));
    current = *now;
  }
  if (*current != entry.size) {
    QV_WARN(kTarget, "File size changed during scan: {} (expected {}, got {})", quoted(entry.path),
            entry.size, *current);
  }
  return *current;
}

// The canonical path of an open descriptor, as the kernel resolved it. Looked up in the
// calling thread's own descriptor table (/proc/self/fd is the main thread's, and a scan thread
// may work on a copy of its own).
std::optional<std::string> fd_path(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/thread-self/fd/%d", fd);
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link, buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

// Whole-component prefix test: /srv/www2/x is not under /srv/www.
bool under_root(std::string_view path, std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (root == "/") return !path.empty() && path.front() == '/';
  if (!path.starts_with(root)) return false;
  return path.size() == root.size() || path[root.size()] == '/';
}

std::optional<std::string> real_path(const std::filesystem::path& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return std::nullopt;
  std::string s(r);
  std::free(r);
  return s;
}

bool is_core_dump(std::string_view h) {
  static constexpr char kCore[] =
      "\x7f"
      "ELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x04\x00";
  return h.size() == limits::kElfProbeBytes && h == std::string_view(kCore, limits::kElfProbeBytes);
}

// One file's scan under its run-state trace, with an internal fault turned into that file's
// error, so the rest of the run (and the other workers' results) survive it.
template <typename Scan>
FileScanResult guarded(const finder::FileEntry& entry, Scan&& scan) {
  try {
    const state_tracker::FileScope trace(entry.path.native());
    return scan(trace.on());
  } catch (const std::exception& e) {
    QV_ERROR(kTarget, "Internal error while scanning {}: {}", quoted(entry.path), e.what());
    return std::unexpected(utils::Error{"Internal error while scanning file", e.what()});
  } catch (...) {
    QV_ERROR(kTarget, "Internal error while scanning {}", quoted(entry.path));
    return std::unexpected(utils::Error{"Internal error while scanning file"});
  }
}

}  // namespace

utils::Result<std::string> read_open_file(int fd, const finder::FileEntry& entry,
                                          std::uint64_t limit,
                                          std::optional<std::uint64_t> current) {
  auto size = checked_size(fd, entry, current);
  if (!size) return std::unexpected(std::move(size.error()));
  return read_bounded(fd, *size, read_bound(entry, *size, limit));
}

utils::Result<std::uint64_t> stream_open_file(int fd, const finder::FileEntry& entry,
                                              std::uint64_t limit,
                                              const std::function<void(std::string_view)>& take) {
  auto size = checked_size(fd, entry, std::nullopt);
  if (!size) return std::unexpected(std::move(size.error()));
  const std::uint64_t bound = read_bound(entry, *size, limit);
  // One chunk on the heap: a scan thread's stack may be small.
  const std::unique_ptr<char[]> chunk(new char[limits::kReadChunk]);
  std::uint64_t total = 0;
  while (total < bound) {
    const auto room =
        static_cast<std::size_t>(std::min<std::uint64_t>(bound - total, limits::kReadChunk));
    const ssize_t n = ::read(fd, chunk.get(), room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      return std::unexpected(utils::Error{utils::errno_text(e), {}});
    }
    if (n == 0) break;
    take(std::string_view(chunk.get(), static_cast<std::size_t>(n)));
    total += static_cast<std::uint64_t>(n);
  }
  // As read_bounded: a file that says it holds more than is read must give all of it.
  if (*size > bound && total < bound) {
    return std::unexpected(utils::Error{"failed to fill whole buffer", {}});
  }
  return total;
}

std::filesystem::path Scanner::resolve_report_path(const std::filesystem::path& path) const {
  if (file_filter_.follow_symlinks || config_->canonical_report_paths) {
    if (auto c = real_path(path)) return std::filesystem::path(*c);
  }
  return path;
}

std::string Scanner::report_path_text(const std::filesystem::path& path) const {
  // The common case copies the text once, not a whole path object and then its text.
  if (file_filter_.follow_symlinks || config_->canonical_report_paths) {
    return resolve_report_path(path).native();
  }
  return path.native();
}

FileScanResult Scanner::scan_file(const finder::FileEntry& entry) const {
  const state_tracker::FileScope trace(entry.path.native());
  return scan_file_impl(entry, trace.on(), Fd());
}

int Scanner::open_for_scan(const std::string& path) const noexcept {
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  if (file_filter_.follow_symlinks) return finder::open_path(path, kFlags);
  return root_dirs_.open_inside(path, kFlags | O_NOFOLLOW);
}

FileScanResult Scanner::scan_file_guarded(const finder::FileEntry& entry, Fd opened) const {
  return guarded(entry,
                 [&](bool traced) { return scan_file_impl(entry, traced, std::move(opened)); });
}

std::optional<Scanner::PreparedFile> Scanner::prepare_file(std::string& path,
                                                           std::atomic<std::uint64_t>& charged,
                                                           std::uint64_t bound) const {
  Fd fd(open_for_scan(path));
  struct statx st;
  if (!fd || finder::stat_fd(fd.get(), st) != 0 || !S_ISREG(st.stx_mode)) return std::nullopt;
  return prepare_open_file(fd.get(), st, path, charged, bound);
}

std::optional<Scanner::PreparedFile> Scanner::prepare_open_file(int fd, const struct statx& st,
                                                                std::string& path,
                                                                std::atomic<std::uint64_t>& charged,
                                                                std::uint64_t bound) const {
  const config::ScanConfig& config = *config_;
  const std::uint64_t size = st.stx_size;
  if (size > config.max_size) return std::nullopt;
  // A file that would need a reservation, or find the budget short, is left to the gate.
  if (const std::uint64_t need = size + memory_limits::text_budget(size);
      need >= kReservedNeedFrom || need > utils::ALLOCATOR.remaining()) {
    return std::nullopt;
  }
  // The file's entry and path count with its content.
  const std::uint64_t cost = size + sizeof(PreparedFile) + 2 * path.size();
  std::uint64_t used = charged.load(std::memory_order_relaxed);
  do {
    if (used + cost > bound) return std::nullopt;
  } while (!charged.compare_exchange_weak(used, used + cost, std::memory_order_relaxed));
  // The path moves into the entry, and back for a file left to the gate. (An allocation the
  // budget or the system refuses ends the process, so nothing in between loses it.)
  PreparedFile out{
      finder::FileEntry::from_metadata(std::filesystem::path(std::move(path)), st, false), {}};
  // The budget was asked about `size`: the read stops a chunk past it however much the file
  // has grown since (a sparse terabyte appears in an instant), and a file that grew is left to
  // the gate, which measures it again when it reads it.
  auto content = read_open_file(fd, out.entry, config.max_size, size);
  const bool elf = content && config.elf_mode != config::ElfHeuristicsMode::Off &&
                   content->starts_with(
                       "\x7f"
                       "ELF");
  if (!content || elf || content->size() > size) {
    path = out.entry.path.native();
    charged.fetch_sub(cost, std::memory_order_relaxed);
    return std::nullopt;
  }
  if (content->size() < size) charged.fetch_sub(size - content->size(), std::memory_order_relaxed);
  out.content = std::move(*content);
  return out;
}

FileScanResult Scanner::scan_prepared_guarded(const finder::FileEntry& entry,
                                              std::string_view content) const {
  const config::ScanConfig& config = *config_;
  // The content is charged already; the texts the pipeline makes of it must still fit, as
  // the gate asks of a file it reads itself.
  if (memory_limits::text_budget(std::min<std::uint64_t>(entry.size, config.max_size)) >
      utils::ALLOCATOR.remaining()) {
    return std::unexpected(
        utils::Error{"File too large for the memory budget " + quoted(entry.path),
                     fmt::format("{} bytes", entry.size)});
  }
  return guarded(entry, [&](bool) { return scan_read_content(entry, content); });
}

FileScanResult Scanner::scan_file_impl(const finder::FileEntry& entry, bool traced,
                                       Fd opened) const {
  // One descriptor serves containment, the ELF probe and the read, so a link swapped in
  // after the check cannot redirect the read.
  Fd fd = std::move(opened);
  int open_errno = 0;
  if (!open_contained(entry, fd, open_errno)) return std::optional<Detections>();
  if (archive_hook_ && fd) {
    const int raw = fd.get();
    const ScanBytes own = [&] { return scan_own_bytes(entry, std::move(fd), traced, open_errno); };
    if (auto handled = archive_hook_(raw, entry, own)) return std::move(*handled);
  }
  return scan_own_bytes(entry, std::move(fd), traced, open_errno);
}

FileScanResult Scanner::scan_own_bytes(const finder::FileEntry& entry, Fd fd, bool traced,
                                       int open_errno) const {
  if (fd) {
    if (auto elf = elf_heuristics(entry, fd.get())) return std::move(*elf);
  }
  if (left_out(entry)) return std::optional<Detections>();
  if (!fd) {
    return std::unexpected(
        utils::Error{"Failed to open file " + quoted(entry.path), utils::errno_text(open_errno)});
  }
  return read_and_scan(entry, std::move(fd), traced);
}

Scanner::GateOpen Scanner::gate_open(const std::string& path_text) const {
  GateOpen o;
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  if (file_filter_.follow_symlinks) {
    o.fd = Fd(finder::open_path(path_text, kFlags));
    if (!o.fd) o.err = errno;
    return o;
  }
  // Without --follow-symlinks a link in the last component is refused at open; a link the
  // user named directly (a --file target) is opened through it and judged by where the
  // descriptor really points. Below a root folder opened at start-up the kernel keeps the
  // open inside the root, which is the containment test itself; what it refuses (a link that
  // leaves the root or is absolute, a link as last name, a vanished file, long paths) takes
  // the checks by path.
  o.fd = Fd(root_dirs_.open_inside(path_text, kFlags | O_NOFOLLOW));
  if (o.fd) return o;
  // Past PATH_MAX the descriptor's own path cannot be read back; the leading folder's can,
  // and the rest of the path is opened beneath it without links.
  std::string anchor;
  o.fd = Fd(finder::open_path(path_text, kFlags | O_NOFOLLOW, true, &anchor));
  if (!o.fd && errno == ELOOP && anchor.empty()) o.fd = Fd(::open(path_text.c_str(), kFlags));
  if (!o.fd) o.err = errno;
  if (!o.fd && (o.err == ENOENT || o.err == ENOTDIR)) return o;
  std::optional<std::string> real = o.fd ? fd_path(o.fd.get()) : std::nullopt;
  if (!real && !anchor.empty()) real = anchor;
  // Without /proc the descriptor cannot tell where it points; the path's resolution is
  // the best left.
  if (!real) real = real_path(std::filesystem::path(path_text));
  bool inside = false;
  if (real) {
    for (const auto& root : canonical_roots_) {
      if (under_root(*real, root.native())) {
        inside = true;
        break;
      }
    }
  }
  if (!inside) {
    o.fd = Fd();
    o.outside = true;
  }
  return o;
}

bool Scanner::open_contained(const finder::FileEntry& entry, Fd& fd, int& open_errno) const {
  // A descriptor from open_for_scan came from the same open as gate_open's, so its
  // containment is settled.
  if (fd) return true;
  GateOpen o = gate_open(entry.path.native());
  if (o.outside) {
    QV_WARN(kTarget, "Skipping file outside scan root (possible symlink escape): {}",
            quoted(entry.path));
    return false;
  }
  if (!o.fd && (o.err == ENOENT || o.err == ENOTDIR)) {
    QV_DEBUG(kTarget, "File vanished before it was scanned: {}", quoted(entry.path));
    return false;
  }
  fd = std::move(o.fd);
  open_errno = o.err;
  return true;
}

utils::Result<Fd> Scanner::open_for_read(const std::string& path) const {
  GateOpen o = gate_open(path);
  if (o.outside) {
    return std::unexpected(utils::Error("Skipping file outside scan root (possible symlink escape)",
                                        utils::debug_quoted(path)));
  }
  if (!o.fd) return std::unexpected(utils::Error(utils::errno_text(o.err)));
  return std::move(o.fd);
}

finder::OpenForScan Scanner::opener() const {
  return [this](const std::string& path) { return open_for_read(path); };
}

std::optional<FileScanResult> Scanner::elf_heuristics(const finder::FileEntry& entry,
                                                      int fd) const {
  using config::ElfHeuristicsMode;
  const config::ScanConfig& config = *config_;
  if (config.elf_mode == ElfHeuristicsMode::Off) return std::nullopt;
  char head[limits::kElfProbeBytes];
  ssize_t n = ::pread(fd, head, sizeof head, 0);
  if (n < 4 || std::string_view(head, 4) !=
                   "\x7f"
                   "ELF") {
    return std::nullopt;
  }
  const std::string_view h(head, static_cast<std::size_t>(n));
  if (is_core_dump(h)) {
    QV_TRACE(kTarget, "Skipping {}: core dump file", quoted(entry.path));
    return std::optional<Detections>();
  }
  if (config.elf_mode == ElfHeuristicsMode::Ignore) {
    QV_TRACE(kTarget, "Skipping {}: ELF binary (heuristics-ignore mode)", quoted(entry.path));
    return std::optional<Detections>();
  }
  // Only the digests are needed, so the file is hashed as it is read and never held: an ELF
  // file as large as --size takes no memory, whatever the budget and however many are hashed
  // at once.
  utils::Sha256Hasher sha256;
  utils::Sha1Hasher sha1;
  const auto read = stream_open_file(fd, entry, config.max_size, [&](std::string_view piece) {
    sha256.update(piece);
    sha1.update(piece);
  });
  if (!read) {
    QV_WARN(kTarget, "Failed to read ELF file {}, skipping: {}", quoted(entry.path),
            read.error().message);
    return std::optional<Detections>();
  }
  if (*read == 0) {
    QV_WARN(kTarget, "ELF file {} is empty", quoted(entry.path));
    return std::optional<Detections>();
  }
  const utils::Sha256Digest digest = sha256.finish();
  dazozavod_steps::witness_scanned_digest(digest);
  detection::Detection d;
  d.path = resolve_report_path(entry.path).native();
  d.signature_name = "SMW-HEUR-ELF";
  d.sha256 = utils::hex::encode(digest);
  d.sha1 = utils::hex::encode(sha1.finish());
  d.size = entry.size;
  d.mtime = static_cast<std::int64_t>(entry.mtime);
  d.created = static_cast<std::int64_t>(entry.created);
  d.kind = config.elf_mode == ElfHeuristicsMode::Malicious ? detection::DetectionKind::PhpMalware
                                                           : detection::DetectionKind::Suspicious;
  return std::optional<Detections>(Detections{std::move(d)});
}

bool Scanner::left_out(const finder::FileEntry& entry) const {
  if (entry.size > config_->max_size) {
    QV_TRACE(kTarget, "Skipping {}: file too large ({} > {})", quoted(entry.path), entry.size,
             config_->max_size);
    return true;
  }
  if (halvex_filter_) {
    const std::string text = utils::utf8_lossy(entry.path.native(), utils::Utf8Repair::kPerByte);
    if (filters::halvex::should_skip(halvex_filter_->check(text))) {
      QV_TRACE(kTarget, "Skipping {}: matched Halvex internal filter", quoted(entry.path));
      return true;
    }
  }
  return false;
}

FileScanResult Scanner::read_and_scan(const finder::FileEntry& entry, Fd fd, bool traced) const {
  const std::uint64_t max_size = config_->max_size;
  // The content and the texts the pipeline makes of it must fit what is left of the memory
  // budget, or the file is its own error rather than the end of the whole run. This takes the
  // text to be as long as the content; the pipeline checks again where it turns out longer.
  // A large file reserves that much until its scan ends, so that files scanned beside it
  // cannot take the same bytes.
  // A file that has grown since its entry was made is taken at its size now, which is what
  // the read may take (read_bound).
  const auto current = size_now(fd.get());
  if (!current) return std::unexpected(current.error());
  const std::uint64_t measured = std::max(entry.size, *current);
  std::optional<FileReservation> reservation;
  if (const std::uint64_t want = std::min<std::uint64_t>(measured, max_size),
      need = want + memory_limits::text_budget(want);
      need < kReservedNeedFrom ? need > utils::ALLOCATOR.remaining()
                               : !reservation.emplace().cover(need)) {
    return std::unexpected(
        utils::Error{"File too large for the memory budget " + quoted(entry.path),
                     fmt::format("{} bytes", measured)});
  }
  // The clock is read only for the trace.
  const auto read_start =
      traced ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
  auto content = read_open_file(fd.get(), entry, max_size, *current);
  if (traced) {
    state_tracker::record_substate(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - read_start).count(),
        "read_file");
  }
  fd = Fd();
  if (!content) return std::unexpected(std::move(content.error()));
  if (reservation) reservation->consumed(content->size());
  return scan_read_content(entry, *content);
}

FileScanResult Scanner::scan_read_content(const finder::FileEntry& entry,
                                          std::string_view content) const {
  const std::string& path_text = entry.path.native();
  if (content.empty()) {
    dazozavod_steps::witness_scanned_content(content);
    return std::optional<Detections>();
  }

  const std::string ext = utils::lower_extension(path_text);

  if (config_->smart) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::string_view c(content);
    std::optional<std::string_view> tail;
    if (c.size() >= 2) tail = c.substr(c.size() - 2);
    const auto [decision, reason] = smart_filter_.should_scan_smart(
        ext, c.substr(0, std::min(c.size(), filters::limits::kSmartHeaderBytes)), c, tail);
    perf_timings().smart_preg += std::chrono::steady_clock::now() - t0;
    switch (decision) {
      case filters::SmartScanDecision::Skip:
        QV_TRACE(kTarget, "Smart filter: skipping {} (reason: {})", quoted(entry.path),
                 filters::to_string(reason));
        return std::optional<Detections>();
      case filters::SmartScanDecision::EsusOnly:
        QV_TRACE(kTarget, "Smart filter: ESUS-only check for {}", quoted(entry.path));
        break;
      case filters::SmartScanDecision::Scan:
        QV_TRACE(kTarget, "Smart filter: scanning {} (reason: {})", quoted(entry.path),
                 filters::to_string(reason));
        break;
    }
  }

  DetectionContext ctx;
  ctx.report_path = report_path_text(entry.path);
  ctx.size = entry.size;
  ctx.mtime = static_cast<std::int64_t>(entry.mtime);
  ctx.created = static_cast<std::int64_t>(entry.created);
  dazozavod_steps::witness_scanned_content(content);
  return scan_content_core(content, entry.path, ext, ctx);
}

}  // namespace scanner
