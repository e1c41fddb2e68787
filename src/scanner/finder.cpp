/*
 * Turns a root path into the list of regular files to scan, and a path with its stat into the
 * entry the scanner carries. The walk keeps a stack of directory frames, each holding names
 * already read and the place to resume, and works on the top one. Ignore globs prune before an
 * entry is statted, type and loop tests follow, and the size-aware filter decides last.
 */
#include "scanner/finder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "filters/file_filter.hpp"

namespace scanner::finder {
namespace {

// Negative seconds would wrap to a huge value in the cast, so they become 0.
std::uint64_t unix_seconds(const struct statx_timestamp& ts) {
  return ts.tv_sec > 0 ? static_cast<std::uint64_t>(ts.tv_sec) : 0;
}

// Names of one directory, read in full so that its handle is closed before descending.
bool read_dir_names(const std::string& dir, std::vector<std::string>& names) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  return true;
}

// Inode numbers are unique only within one device, so both fields are compared.
struct DirId {
  dev_t dev;
  ino_t ino;
  bool operator==(const DirId&) const = default;
};

struct Frame {
  std::string dir;
  std::vector<std::string> names;
  std::size_t next = 0;
  DirId id;
};

// Under the root / this gives /etc and not //etc, which matters because the filter sees this text.
std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

int stat_path(const std::filesystem::path& path, struct statx& st) noexcept {
  if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME,
              &st) != 0) {
    return errno;
  }
  return 0;
}

FileEntry FileEntry::from_metadata(const std::filesystem::path& path, const struct statx& st,
                                   bool open_handle) {
  FileEntry e;
  e.path = path;
  e.size = st.stx_size;
  // statx can succeed without filling in every field asked for; the mask tells which ones are
  // valid.
  e.mtime = (st.stx_mask & STATX_MTIME) ? unix_seconds(st.stx_mtime) : 0;
  e.created = (st.stx_mask & STATX_BTIME) ? unix_seconds(st.stx_btime) : 0;
  e.inode = st.stx_ino;
  if (open_handle) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) e.handle = std::make_shared<SharedFd>(fd);
  }
  return e;
}

std::vector<std::filesystem::path> Finder::find_paths(const std::filesystem::path& root,
                                                      const filters::FileFilter& filter) {
  std::vector<std::filesystem::path> out;
  const bool follow = filter.follow_symlinks;
  const std::string root_text = root.native();
  if (filter.is_ignored_path(root_text)) return out;

  struct stat st;
  if (::stat(root_text.c_str(), &st) != 0) return out;  // a root link is always followed
  if (S_ISREG(st.st_mode)) {
    if (filter.should_scan(root_text, static_cast<std::uint64_t>(st.st_size))) {
      out.emplace_back(root);
    }
    return out;
  }
  if (!S_ISDIR(st.st_mode)) return out;

  std::vector<Frame> stack;
  Frame top{root_text, {}, 0, DirId{st.st_dev, st.st_ino}};
  if (!read_dir_names(root_text, top.names)) return out;
  stack.push_back(std::move(top));

  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next >= f.names.size()) {
      stack.pop_back();
      continue;
    }
    // The index moves on before the tests, so each continue below passes to the following name.
    const std::string path = join(f.dir, f.names[f.next++]);
    if (filter.is_ignored_path(path)) continue;
    struct stat est;
    // lstat reports a link as neither directory nor regular file, so it is dropped below; stat
    // fails on a dangling one.
    const int rc = follow ? ::stat(path.c_str(), &est) : ::lstat(path.c_str(), &est);
    if (rc != 0) continue;
    if (S_ISDIR(est.st_mode)) {
      const DirId id{est.st_dev, est.st_ino};
      bool loop = false;
      // Only directories on the current path are compared. With root /a and /a/b/up linking to /a,
      // the id equals the bottom frame's and the descent stops; a link to a sibling directory is
      // walked, listing its files under both paths.
      for (const Frame& a : stack) loop = loop || a.id == id;
      if (loop) continue;  // a link back to an ancestor
      Frame child{path, {}, 0, id};
      if (!read_dir_names(path, child.names)) continue;
      stack.push_back(std::move(child));  // invalidates `f`
      continue;
    }
    if (!S_ISREG(est.st_mode)) continue;
    if (filter.should_scan(path, static_cast<std::uint64_t>(est.st_size))) out.emplace_back(path);
  }
  return out;
}

}  // namespace scanner::finder
