/*
 * Opens and reads a selected file while holding it against the device, inode and size in its
 * FileEntry. open_selected runs the caller's opener and passes the descriptor on only once
 * check_selected accepts it; read_selected then compares the bytes it meets with the size. The
 * read does not repeat the identity check, so a descriptor obtained in another way needs
 * check_selected first.
 */
#include "scanner_finder/selected_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "utils/text.hpp"

namespace scanner::finder {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

utils::Error changed(const FileEntry& entry, std::string what) {
  return utils::Error(
      fmt::format("{}: {}", kChangedDuringScan, utils::debug_quoted(entry.path.native())),
      std::move(what));
}

}  // namespace

utils::Result<utils::UniqueFd> open_selected(const OpenForScan& open, const FileEntry& entry) {
  auto fd = open(entry.path.native());
  if (!fd) return std::unexpected(std::move(fd.error()));
  if (auto same = check_selected(fd->get(), entry); !same) {
    return std::unexpected(std::move(same.error()));
  }
  return fd;
}

utils::Result<void> check_selected(int fd, const FileEntry& entry) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved at once, since a later call may overwrite errno.
    const int e = errno;
    return std::unexpected(utils::Error(utils::errno_text(e)));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(changed(entry, "not a regular file"));
  // Both are compared because an inode number is unique only within one file system.
  if (static_cast<std::uint64_t>(st.st_dev) != entry.device ||
      static_cast<std::uint64_t>(st.st_ino) != entry.inode) {
    return std::unexpected(changed(entry, "another file under its path"));
  }
  return {};
}

utils::Result<void> read_selected(int fd, const FileEntry& entry, std::uint64_t limit,
                                  const std::function<void(std::string_view)>& take) {
  const std::uint64_t due = std::min(entry.size, limit);
  // One more byte than is due when the whole file is, to see whether it has grown.
  const std::uint64_t probe = due == entry.size ? due + 1 : due;
  // One buffer per thread, reused by the next chunk and the next call: `take` must copy what it
  // wants to keep.
  thread_local const std::unique_ptr<char[]> buf(new char[kChunk]);
  std::uint64_t off = 0;
  while (off < probe) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, probe - off));
    // pread takes its own offset, so the descriptor's position neither matters nor moves.
    const ssize_t n = ::pread(fd, buf.get(), want, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      return std::unexpected(utils::Error(utils::errno_text(e)));
    }
    if (n == 0) break;
    const auto got = static_cast<std::uint64_t>(n);
    // Keeps the probe byte from `take`: with size 10 and limit 100, a grown file yields 11 bytes,
    // 10 are handed on, and off = 11 then reports the growth. With limit 4 nothing is probed, so
    // growth is no error.
    const std::uint64_t kept = std::min(got, due - std::min(due, off));
    if (kept > 0) take(std::string_view(buf.get(), static_cast<std::size_t>(kept)));
    off += got;
  }
  if (off > due) return std::unexpected(changed(entry, fmt::format("grew past {} bytes", due)));
  if (off < due) {
    return std::unexpected(changed(entry, fmt::format("{} bytes of {} left", off, due)));
  }
  return {};
}

utils::Result<std::string> read_selected(int fd, const FileEntry& entry, std::uint64_t limit) {
  std::string out;
  out.reserve(static_cast<std::size_t>(std::min(entry.size, limit)));
  auto r = read_selected(fd, entry, limit, [&out](std::string_view s) { out.append(s); });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace scanner::finder
