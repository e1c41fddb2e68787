// Temporary directory trees and engine set-up shared by the scan driver's tests.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/config.hpp"
#include "utils/log.hpp"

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

// A configuration as the program builds it for `--path root` with option defaults.
inline config::ScanConfig default_config(const std::filesystem::path& root) {
  config::ScanConfig c;
  c.scan_path = root;
  c.scan_roots = {root};
  c.max_size = 1048576;
  c.cloudscan_size = 650 * 1024;
  c.cloudscan_max_elf_size = 100ull << 20;
  c.batch_size = 100;
  c.hyperscan_db = "/nonexistent/qv-test-hyperscan";
  return c;
}

// Captures log lines (without colour) for the life of the object.
class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "quorvane=trace") {
    utils::log::configure(filter, false);
    // Scan threads log at once, and the sink is called outside the logger's lock.
    utils::log::set_sink([this](utils::log::Level, std::string_view, std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    utils::log::set_sink(nullptr);
    utils::log::configure("", false);
  }
  bool has(std::string_view needle) const { return count(needle) > 0; }
  size_t count(std::string_view needle) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A 64-bit little-endian ELF executable header followed by `tail`.
inline std::string elf_executable(std::string_view tail = "payload") {
  std::string h(
      "\x7f"
      "ELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00",
      18);
  return h + std::string(tail);
}
// The 18-byte signature of a 64-bit little-endian core dump.
inline std::string elf_core(std::string_view tail = "core") {
  std::string h(
      "\x7f"
      "ELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x04\x00",
      18);
  return h + std::string(tail);
}

}  // namespace scanner::testing
