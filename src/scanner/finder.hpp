// The record of one file to scan, built from a stat of its path when its batch starts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

namespace scanner::finder {

// An open read-only descriptor shared between copies of one FileEntry; closed when the last
// copy goes. Readers position it themselves (the hash check moves the shared offset).
class SharedFd {
 public:
  explicit SharedFd(int fd) noexcept : fd_(fd) {}
  ~SharedFd();
  SharedFd(const SharedFd&) = delete;
  SharedFd& operator=(const SharedFd&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

struct FileEntry {
  std::filesystem::path path;  // as discovered or listed, not canonicalised
  uint64_t size = 0;           // bytes, from the stat
  uint64_t mtime = 0;          // Unix seconds; 0 when unavailable or before 1970
  uint64_t created = 0;        // birth time in Unix seconds; 0 when unavailable
  uint64_t inode = 0;
  std::shared_ptr<SharedFd> handle;  // present only when requested at construction
};

}  // namespace scanner::finder
