/*
 * Writes the bytes to a new, randomly named file in the target's own directory and renames it over
 * the target. The steps run in a fixed order: create exclusively, write, close, rename. A failure
 * in any of them leads to one direct write of the same bytes, whose result becomes the caller's.
 * Both routes share the same write loop.
 */
#include "utils/atomic_write.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "utils/limits.hpp"

namespace utils {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// A short write moves `off` forward: if 4 of 10 bytes are taken, the next call starts at byte 4
// with 6 left. An interrupted call is repeated. On false, errno still holds the cause.
bool write_all(int fd, std::string_view bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

std::expected<void, std::error_code> direct_write(const std::filesystem::path& path,
                                                  std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(last_error());
  const bool ok = write_all(fd, bytes);
  // Saved before close(), which may overwrite errno.
  const std::error_code err = ok ? std::error_code{} : last_error();
  if (::close(fd) != 0 && ok) return std::unexpected(last_error());
  if (!ok) return std::unexpected(err);
  return {};
}

std::string random_suffix() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char raw[kAtomicWriteRandomChars];
  std::size_t got = 0;
  while (got < sizeof raw) {
    const ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Falls back to a weaker mix only if the kernel refuses randomness; O_EXCL keeps it safe.
  for (std::size_t i = got; i < sizeof raw; ++i) {
    raw[i] = static_cast<unsigned char>(
        (::getpid() * 31 + i * 17 + reinterpret_cast<std::uintptr_t>(&raw)) & 0xFF);
  }
  std::string s;
  // `sizeof` counts the terminating NUL, so 1 is subtracted to leave 62 characters; byte 62 wraps
  // to 'A'.
  for (unsigned char c : raw) s.push_back(kAlphabet[c % (sizeof kAlphabet - 1)]);
  return s;
}

}  // namespace

std::expected<void, std::error_code> atomic_write(const std::filesystem::path& path,
                                                  std::string_view bytes) {
  const std::filesystem::path parent = path.parent_path();
  const bool has_parent = !path.empty() && path != path.root_path();
  if (!has_parent) return direct_write(path, bytes);
  // A bare name such as "bare.txt" has an empty parent, so its temporary goes in ".".
  const std::filesystem::path dir = parent.empty() ? std::filesystem::path(".") : parent;

  int fd = -1;
  std::filesystem::path tmp;
  for (int attempt = 0; attempt < kAtomicWriteNameAttempts; ++attempt) {
    tmp = dir / (".tmp" + random_suffix());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Only a name collision is worth another random name; other errors would come back.
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return direct_write(path, bytes);

  bool ok = write_all(fd, bytes);
  // close() can report a delayed write error, so it must succeed before the rename.
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return {};
  ::unlink(tmp.c_str());
  return direct_write(path, bytes);
}

}  // namespace utils
