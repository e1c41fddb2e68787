// Temporary directory trees and log capture shared by the tests of the walk and of the scan
// driver.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "utils/log.hpp"
#include "utils/mutex.hpp"

namespace scanner::testing {

class TempTree {
 public:
  TempTree() {
    char tmpl[] = "/tmp/qv_scan_XXXXXX";
    root_ = mkdtemp(tmpl);
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path path(std::string_view rel) const { return root_ / rel; }

  std::filesystem::path write(std::string_view rel, std::string_view content) const {
    const auto p = path(rel);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
    return p;
  }
  void link(std::string_view rel, const std::filesystem::path& target) const {
    const auto p = path(rel);
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::create_symlink(target, p);
  }

 private:
  std::filesystem::path root_;
};

// Captures log lines (without colour) for the life of the object.
class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "quorvane=trace") {
    utils::log::configure(filter, false);
    // Scan threads log at once, and the sink is called outside the logger's lock.
    utils::log::set_sink([this](utils::log::Level, std::string_view, std::string_view line) {
      utils::MutexLock lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    utils::log::set_sink(nullptr);
    utils::log::configure("", false);
  }
  bool has(std::string_view needle) const { return count(needle) > 0; }
  size_t count(std::string_view needle) const {
    utils::MutexLock lock(mutex_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }
  // A copy: scan threads may still be logging.
  std::vector<std::string> lines() const {
    utils::MutexLock lock(mutex_);
    return lines_;
  }

 private:
  mutable utils::Mutex mutex_;
  std::vector<std::string> lines_ QV_GUARDED_BY(mutex_);
};

}  // namespace scanner::testing
