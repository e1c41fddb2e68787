#include "report/report_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "utils/text.hpp"

namespace report {
namespace {

std::string shown(const std::filesystem::path& p) {
  return utils::debug_quoted(p.native(), {.escape_c1 = true});
}

}  // namespace

// Replacing such a name would break the host (/dev/stdout redirected to a file is a regular
// file once followed): the report goes into it as before.
bool writes_into(const std::filesystem::path& path) {
  const std::string& p = path.native();
  if (p == "/dev/stdout" || p == "/dev/stderr" || p.starts_with("/dev/fd/") ||
      p.starts_with("/proc/self/fd/")) {
    return true;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

namespace {

// A new, unique file beside `path`; -1 with errno set on failure.
int create_temporary(const std::filesystem::path& path, std::filesystem::path& temp) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = path;
    temp += fmt::format(".tmp{}.{}", ::getpid(), counter.fetch_add(1));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

utils::Result<ReportFile> ReportFile::create(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      return std::unexpected(
          utils::Error(fmt::format("cannot create directory {}: {}", shown(parent), ec.message())));
    }
  }
  if (struct stat st; ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return std::unexpected(
        utils::Error(fmt::format("cannot create {}: {}", shown(path), std::strerror(EISDIR))));
  }
  if (writes_into(path)) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      return std::unexpected(
          utils::Error(fmt::format("cannot create {}: {}", shown(path), std::strerror(err))));
    }
    return ReportFile(fd, path, {});
  }
  // The report is written beside its name and renamed over it when complete: a link planted
  // at the name is replaced, never written through, and a failed write leaves the old file.
  std::filesystem::path temp;
  const int fd = create_temporary(path, temp);
  if (fd < 0) {
    const int err = errno;
    return std::unexpected(
        utils::Error(fmt::format("cannot create {}: {}", shown(path), std::strerror(err))));
  }
  return ReportFile(fd, path, std::move(temp));
}

ReportFile::ReportFile(ReportFile&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::move(other.path_)), temp_(std::move(other.temp_)) {
  other.temp_.clear();
}

ReportFile::~ReportFile() {
  fd_.reset();
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

utils::Result<void> ReportFile::write(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return std::unexpected(
          utils::Error(fmt::format("cannot write {}: {}", shown(path_), std::strerror(err))));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

utils::Result<void> ReportFile::close() {
  // Closed by hand: a failing close is a write error.
  const int fd = fd_.release();
  if (fd >= 0 && ::close(fd) != 0) {
    const int err = errno;
    return std::unexpected(
        utils::Error(fmt::format("cannot write {}: {}", shown(path_), std::strerror(err))));
  }
  if (!temp_.empty()) {
    if (::rename(temp_.c_str(), path_.c_str()) != 0) {
      const int err = errno;
      return std::unexpected(
          utils::Error(fmt::format("cannot write {}: {}", shown(path_), std::strerror(err))));
    }
    temp_.clear();
  }
  return {};
}

}  // namespace report
