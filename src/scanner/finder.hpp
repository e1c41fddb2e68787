// The record of one file to scan, built from a stat of its path when its batch starts.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace filters {
class FileFilter;
}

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

  // Builds the entry from a statx of `path`; with `open_handle`, also opens the path
  // read-only refusing a symbolic link in its last component (a failure leaves no handle).
  static FileEntry from_metadata(const std::filesystem::path& path, const struct statx& st,
                                 bool open_handle);
};

// statx of `path` following symbolic links, with the birth time when the file system has one.
// Returns 0 or the errno value.
int stat_path(const std::filesystem::path& path, struct statx& st) noexcept;

class Finder {
 public:
  // Walks one root depth first (the root itself included), pruning entries that the filter's
  // fixed ignore globs match, and returns the regular files that `walk_filter.should_scan`
  // accepts, in walk order. Symbolic links are followed only when the filter says so, except
  // a root that is a link. Walk errors drop the entry silently. Holds at most one directory
  // handle open at a time and uses no recursion, whatever the depth.
  static std::vector<std::filesystem::path> find_paths(const std::filesystem::path& root,
                                                       const filters::FileFilter& walk_filter);
};

}  // namespace scanner::finder
