// The record of one file to scan, built from a stat of its path when its batch starts.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/fd.hpp"

namespace filters {
class FileFilter;
}

namespace scanner::finder {

// An open read-only descriptor shared between copies of one FileEntry (through a shared_ptr);
// closed when the last copy goes. Readers position it themselves (the hash check moves the
// shared offset).
using SharedFd = utils::UniqueFd;

struct FileEntry {
  std::filesystem::path path;  // as discovered or listed, not canonicalised
  uint64_t size = 0;           // bytes, from the stat
  uint64_t mtime = 0;          // Unix seconds; 0 when unavailable or before 1970
  uint64_t created = 0;        // birth time in Unix seconds; 0 when unavailable
  uint64_t inode = 0;
  std::shared_ptr<SharedFd> handle;  // present only when requested at construction
  uint64_t device = 0;               // of the file system holding it, as st_dev

  // Builds the entry from a statx of `path`; with `open_handle`, also opens the path
  // read-only refusing a symbolic link in its last component (a failure leaves no handle).
  static FileEntry from_metadata(std::filesystem::path path, const struct statx& st,
                                 bool open_handle);
};

// statx of `path` following symbolic links, with the birth time when the file system has one.
// Paths of any length. Returns 0 or the errno value.
int stat_path(const std::filesystem::path& path, struct statx& st) noexcept;

// The same metadata as stat_path, of the file behind an open descriptor (no path lookup).
// Returns 0 or the errno value.
int stat_fd(int fd, struct statx& st) noexcept;

// open(2) of a path of any length: one call when the kernel takes the path whole, else the
// leading folders first and the rest relative to their descriptor, so that a tree deeper than
// PATH_MAX hides nothing. With `no_links_below`, the part past the first PATH_MAX bytes may
// hold no symbolic link and cannot leave the leading folder, and `anchor` receives the
// canonical path of what was opened (of the leading folder alone when the names below it
// include "." or ".."), for the caller's containment test, which cannot read it back.
// Returns the descriptor or -1 with errno set.
int open_path(const std::string& path, int flags, bool no_links_below = false,
              std::string* anchor = nullptr) noexcept;

// The canonical path of an existing file or folder, past PATH_MAX too (there without links
// below its leading folders, as `open_path` with `no_links_below` allows); nothing when it
// cannot be resolved.
std::optional<std::string> canonical_any_length(const std::string& path);

// stat (following links) or lstat of a path of any length. Returns 0 or the errno value.
int stat_any_length(const std::string& path, struct stat& st, bool follow) noexcept;

// The scan roots' folders, opened once when the engine is built, so that a file below one is
// opened relative to it with the kernel keeping the open inside (RESOLVE_BENEATH): no lookup
// of the root's own components and no reading back of where the descriptor points.
class RootDirs {
 public:
  // Roots past this count are only checked by path (a glob may expand to thousands).
  static constexpr std::size_t kMaxRoots = 64;

  // Opens the folder `canonical` (a root that is not a folder is left out) and files it under
  // both texts, so that paths built from the root as given and from its canonical form match.
  void add(const std::string& as_given, const std::string& canonical);

  // Opens `path` with `flags` beneath the root whose text begins it (whole components), never
  // leaving that root: a symbolic link on the way must stay below it and be relative. -1
  // when no root begins the path or the kernel refused that open (a link that leaves the
  // root or is absolute, O_NOFOLLOW on a link, a vanished file, a kernel without openat2):
  // the caller then opens and checks by path as before.
  int open_inside(const std::string& path, int flags) const noexcept;

  std::size_t size() const noexcept { return roots_.size(); }

 private:
  struct Root {
    std::string text;  // without trailing slashes, "/" for the file-system root
    std::shared_ptr<SharedFd> dir;
  };
  std::vector<Root> roots_;
};

// What a walk could not look into and what it left out for size, so that neither disappears
// from the run without a trace.
struct WalkReport {
  std::vector<std::pair<std::filesystem::path, int>> unreadable;  // folder or root, errno
  std::uint64_t skipped_size = 0;  // regular files the filter took but for their size
};

// What a walk does with a regular file it found: scan it, count it in `skipped_size` (the
// filter would take it but for its size), or leave it out (without a trace, but for a ZIP
// archive past the archive limit, which is named in a WARN).
enum class FileVerdict { kScan, kTooLarge, kLeaveOut };
[[nodiscard]] FileVerdict judge_file(const filters::FileFilter& filter, std::string_view path,
                                     std::uint64_t size);

class Finder {
 public:
  // Walks one root depth first (the root itself included), pruning entries that the filter's
  // fixed ignore globs match, and returns the regular files that `walk_filter.should_scan`
  // accepts, in walk order. Symbolic links are followed only when the filter says so, except
  // a root that is a link. A folder that cannot be listed is logged (WARN) and recorded in
  // `report`; an entry that vanished mid-walk is dropped. Holds at most one directory handle
  // open at a time and uses no recursion, whatever the depth (paths may exceed PATH_MAX).
  static std::vector<std::filesystem::path> find_paths(const std::filesystem::path& root,
                                                       const filters::FileFilter& walk_filter,
                                                       WalkReport* report = nullptr);
};

}  // namespace scanner::finder
