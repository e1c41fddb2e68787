#include "report/report_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "utils/text.hpp"

namespace report {

std::expected<ReportFile, std::string> ReportFile::create(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      return std::unexpected(fmt::format("cannot create directory {}: {}",
                                         utils::debug_quoted(parent.native(), {.escape_c1 = true}),
                                         ec.message()));
    }
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    return std::unexpected(fmt::format("cannot create {}: {}",
                                       utils::debug_quoted(path.native(), {.escape_c1 = true}),
                                       std::strerror(err)));
  }
  return ReportFile(fd, path);
}

ReportFile::ReportFile(ReportFile&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

ReportFile::~ReportFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> ReportFile::write(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return std::unexpected(fmt::format("cannot write {}: {}",
                                         utils::debug_quoted(path_.native(), {.escape_c1 = true}),
                                         std::strerror(err)));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

std::expected<void, std::string> ReportFile::close() {
  const int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) {
    const int err = errno;
    return std::unexpected(fmt::format("cannot write {}: {}",
                                       utils::debug_quoted(path_.native(), {.escape_c1 = true}),
                                       std::strerror(err)));
  }
  return {};
}

}  // namespace report
