// The output file of a report: written in full to a new file beside its name (mode 0666 before
// umask, after any missing parent directories) and renamed over the name by close(), so a
// link at the name is replaced rather than followed; a device, pipe or socket at the name is
// written into. Error texts name the path in its debug form. One writer thread at a time.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "utils/error.hpp"
#include "utils/fd.hpp"

namespace report {

// Whether a report at `path` is written into what the name stands for (a device, pipe or
// socket, itself or through links, or one of the process's own stream names such as
// /dev/stdout) rather than replacing it.
bool writes_into(const std::filesystem::path& path);

class ReportFile {
 public:
  [[nodiscard]] static utils::Result<ReportFile> create(const std::filesystem::path& path);

  ReportFile(ReportFile&& other) noexcept;
  ReportFile& operator=(ReportFile&&) = delete;
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;
  // Closes the file when close() was not called.
  ~ReportFile();

  // Writes all of `bytes` (retrying short and interrupted writes).
  [[nodiscard]] utils::Result<void> write(std::string_view bytes);
  // Closes the file and puts it in place; a failing close or rename is a write error. Without
  // close() the new file is removed and the name keeps what it had.
  [[nodiscard]] utils::Result<void> close();

 private:
  ReportFile(int fd, std::filesystem::path path, std::filesystem::path temp)
      : fd_(fd), path_(std::move(path)), temp_(std::move(temp)) {}

  utils::UniqueFd fd_;
  std::filesystem::path path_;
  std::filesystem::path temp_;  // empty when writing into the name itself
};

}  // namespace report
