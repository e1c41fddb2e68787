// The output file of a report: created (or truncated, mode 0666 before umask) after any missing
// parent directories, written in full, closed with its error checked. Error texts name the path
// in its debug form. One writer thread at a time.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace report {

class ReportFile {
 public:
  [[nodiscard]] static std::expected<ReportFile, std::string> create(
      const std::filesystem::path& path);

  ReportFile(ReportFile&& other) noexcept;
  ReportFile& operator=(ReportFile&&) = delete;
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;
  // Closes the file when close() was not called.
  ~ReportFile();

  // Writes all of `bytes` (retrying short and interrupted writes).
  [[nodiscard]] std::expected<void, std::string> write(std::string_view bytes);
  // Closes the file; a failing close is a write error.
  [[nodiscard]] std::expected<void, std::string> close();

 private:
  ReportFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace report
