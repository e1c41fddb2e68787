/*
 * Opens and reads files while refusing anything but regular ones, reporting failures as error
 * values. The whole-file read builds on the checked open and adds a size limit, whereas the exact
 * read works on a descriptor the caller already has.
 */
#include "utils/regular_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "utils/fd.hpp"

namespace utils {
namespace {

// The system's text; `code` keeps the number for callers that show it.
Error system_error(int e) {
  Error err(std::strerror(e));
  err.code = e;
  return err;
}

}  // namespace

Result<UniqueFd> open_regular_file(const std::filesystem::path& path) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang before its type could be
  // checked; O_NOCTTY keeps a terminal from becoming the controlling one.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file) {
    const int e = errno;
    Error err = system_error(e);
    if (e == ENOENT || e == ENOTDIR) err.kind = ErrorKind::NotFound;
    return std::unexpected(std::move(err));
  }
  // The type is taken from the open descriptor, not the path, so it describes the very file that
  // will be read.
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(system_error(errno));
  // A read-only open of a directory succeeds, so the matching error is produced here.
  if (S_ISDIR(st.st_mode)) return std::unexpected(system_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error("not a regular file"));
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

// Loops over short reads until n bytes have arrived; end of file before that is a failure, and n
// of 0 succeeds without reading.
bool read_exact(int fd, char* dst, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t r = ::read(fd, dst + done, n - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

Result<std::string> read_regular_file(const std::filesystem::path& path, uint64_t max_bytes) {
  auto file = open_regular_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  const int fd = file->get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(system_error(errno));
  const auto size = static_cast<uint64_t>(st.st_size);
  // The limit is inclusive: with max_bytes 10, a 10-byte file passes and an 11-byte one fails.
  if (size > max_bytes) {
    return std::unexpected(Error(fmt::format("larger than {} bytes", max_bytes)));
  }
  std::string out;
  // The size only guides the reservation; reading goes on until end of file, so content beyond a
  // reported size of 0 is still returned.
  if (size > 0) out.reserve(static_cast<size_t>(size));
  char buf[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error(errno));
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the same bound.
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      return std::unexpected(Error(fmt::format("larger than {} bytes", max_bytes)));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace utils
