#include "scanner_finder/finder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "filters/file_filter.hpp"
#include "utils/fd.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace scanner::finder {
namespace {

std::uint64_t unix_seconds(const struct statx_timestamp& ts) {
  return ts.tv_sec > 0 ? static_cast<std::uint64_t>(ts.tv_sec) : 0;
}

constexpr const char* kTarget = "quorvane::scanner";

// The longest path one system call takes.
constexpr std::size_t kOneCall = PATH_MAX - 1;

// Keeps errno across a close on an error path.
void close_keep_errno(int fd) noexcept {
  const int saved = errno;
  ::close(fd);
  errno = saved;
}

// Where the leading piece of `p` that one call takes ends (a '/' at or before kOneCall);
// npos when no such piece exists (a single name longer than the limit).
std::size_t head_end(std::string_view p) noexcept {
  const std::size_t cut = p.rfind('/', kOneCall);
  return cut == std::string_view::npos || cut == 0 ? std::string_view::npos : cut;
}

int open_below(int dir, std::string_view rel, int flags, bool no_links) noexcept {
  const std::string r(rel);
  if (!no_links) return ::openat(dir, r.c_str(), flags);
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dir, r.c_str(), &how, sizeof how));
}

std::optional<std::string> descriptor_path(int fd) {
  // The calling thread's own table: a scan thread may have a copy of its own.
  char link[64];
  std::snprintf(link, sizeof link, "/proc/thread-self/fd/%d", fd);
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link, buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// Whether every name of a relative path is a real name (no "", "." or "..").
bool plain_names(std::string_view rel) noexcept {
  while (!rel.empty()) {
    const std::size_t slash = rel.find('/');
    const std::string_view name = rel.substr(0, slash);
    if (name.empty() || name == "." || name == "..") return false;
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
  }
  return true;
}

// The folder holding `path` opened for *at calls, and the last name; -1 with errno on failure.
int open_parent(const std::string& path, std::string& name) noexcept {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    name = path;
    return ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  name = path.substr(slash + 1);
  return open_path(slash == 0 ? std::string("/") : path.substr(0, slash),
                   O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Names of one directory, read in full so that its handle is closed before descending.
// Returns 0 or the errno value.
int read_dir_names(const std::string& dir, std::vector<std::string>& names) {
  utils::UniqueFd fd(open_path(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errno;
  DIR* d = ::fdopendir(fd.get());
  if (!d) return errno;
  (void)fd.release();  // the stream owns it now
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  return 0;
}

void unreadable(WalkReport* report, const std::string& path, int e) {
  QV_WARN(kTarget, "Cannot read {}, not scanned: {}", utils::debug_quoted(path),
          utils::errno_text(e));
  if (report) report->unreadable.emplace_back(path, e);
}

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

std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

int open_path(const std::string& path, int flags, bool no_links_below,
              std::string* anchor) noexcept {
  if (path.size() <= kOneCall) return ::open(path.c_str(), flags);
  std::string_view rest(path);
  std::size_t cut = head_end(rest);
  if (cut == std::string_view::npos) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int dir = -1;
  for (;;) {
    dir = ::open(std::string(rest.substr(0, cut)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    if (anchor == nullptr) break;
    try {
      if (auto a = descriptor_path(dir)) {
        *anchor = std::move(*a);
        break;
      }
    } catch (...) {
      ::close(dir);
      errno = ENOMEM;
      return -1;
    }
    // The folder's canonical path can be longer than the piece as given (a relative path, a
    // link among the leading folders), too long to read back: anchor on a shorter piece, the
    // rest is then opened beneath it like any other part past the first call.
    ::close(dir);
    const std::size_t shorter = rest.rfind('/', cut / 2);
    if (shorter == std::string_view::npos || shorter == 0) {
      errno = ENAMETOOLONG;
      return -1;
    }
    cut = shorter;
  }
  rest.remove_prefix(cut + 1);
  const std::string_view below = rest;
  while (rest.size() > kOneCall) {
    cut = head_end(rest);
    if (cut == std::string_view::npos) {
      ::close(dir);
      errno = ENAMETOOLONG;
      return -1;
    }
    const int next =
        open_below(dir, rest.substr(0, cut), O_PATH | O_DIRECTORY | O_CLOEXEC, no_links_below);
    close_keep_errno(dir);
    if (next < 0) return -1;
    dir = next;
    rest.remove_prefix(cut + 1);
  }
  const int fd = open_below(dir, rest, flags, no_links_below);
  close_keep_errno(dir);
  // Without links below the folder, the folder's path and the names below it are where the
  // descriptor points, so a root past PATH_MAX can still be compared whole; names that move
  // up or stand still ("..", ".") would need resolving, and then only the folder is given.
  if (fd >= 0 && anchor != nullptr && no_links_below && plain_names(below)) {
    try {
      std::string whole = *anchor;
      whole += '/';
      whole += below;
      *anchor = std::move(whole);
    } catch (...) {
      // Out of memory: the folder alone is still a true answer.
    }
  }
  return fd;
}

std::optional<std::string> canonical_any_length(const std::string& path) {
  if (char* r = ::realpath(path.c_str(), nullptr)) {
    std::string s(r);
    std::free(r);
    return s;
  }
  if (errno != ENAMETOOLONG || path.size() <= kOneCall) return std::nullopt;
  // With plain names only, open_path gives the whole path, not just its leading folder.
  std::string_view text = path;
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  if (!plain_names(text.starts_with('/') ? text.substr(1) : text)) return std::nullopt;
  std::string resolved;
  const utils::UniqueFd fd(open_path(std::string(text), O_PATH | O_CLOEXEC, true, &resolved));
  if (!fd) return std::nullopt;
  return resolved;
}

int stat_any_length(const std::string& path, struct stat& st, bool follow) noexcept {
  if (path.size() <= kOneCall) {
    return (follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0 ? 0 : errno;
  }
  try {
    std::string name;
    const utils::UniqueFd dir(open_parent(path, name));
    if (!dir) return errno;
    const int rc = ::fstatat(dir.get(), name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW);
    return rc == 0 ? 0 : errno;
  } catch (...) {
    return ENOMEM;
  }
}

int stat_path(const std::filesystem::path& path, struct statx& st) noexcept {
  constexpr unsigned kMask = STATX_BASIC_STATS | STATX_BTIME;
  if (path.native().size() <= kOneCall) {
    return ::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, kMask, &st) == 0 ? 0 : errno;
  }
  try {
    std::string name;
    const utils::UniqueFd dir(open_parent(path.native(), name));
    if (!dir) return errno;
    const int rc = ::statx(dir.get(), name.c_str(), AT_STATX_SYNC_AS_STAT, kMask, &st);
    return rc == 0 ? 0 : errno;
  } catch (...) {
    return ENOMEM;
  }
}

int stat_fd(int fd, struct statx& st) noexcept {
  constexpr unsigned kMask = STATX_BASIC_STATS | STATX_BTIME;
  return ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, kMask, &st) == 0 ? 0 : errno;
}

namespace {

// Cleared once openat2 is missing or forbidden, so that later files skip the failing call.
std::atomic<bool> g_openat2_usable{true};

std::string_view without_trailing_slashes(std::string_view t) {
  while (t.size() > 1 && t.back() == '/') t.remove_suffix(1);
  return t;
}

}  // namespace

void RootDirs::add(const std::string& as_given, const std::string& canonical) {
  if (roots_.size() + 2 > kMaxRoots) return;
  SharedFd fd(::open(canonical.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return;
  auto dir = std::make_shared<SharedFd>(std::move(fd));
  for (const std::string& t : {as_given, canonical}) {
    const std::string_view text = without_trailing_slashes(t);
    if (text.empty()) continue;
    bool known = false;
    for (const auto& r : roots_) known = known || r.text == text;
    if (!known) roots_.push_back(Root{std::string(text), dir});
  }
}

int RootDirs::open_inside(const std::string& path, int flags) const noexcept {
  if (roots_.empty() || !g_openat2_usable.load(std::memory_order_relaxed)) return -1;
  const std::string_view p(path);
  for (const auto& r : roots_) {
    std::size_t skip = 0;
    if (r.text == "/") {
      if (!p.starts_with('/')) continue;
    } else {
      if (!p.starts_with(r.text) || p.size() <= r.text.size() || p[r.text.size()] != '/') continue;
      skip = r.text.size();
    }
    while (skip < p.size() && p[skip] == '/') ++skip;
    const std::string_view rel = p.substr(skip);
    if (rel.empty() || rel.size() >= kOneCall) return -1;
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_BENEATH;
    // `path` ends in its NUL, so the remainder can be handed over in place.
    const int fd =
        static_cast<int>(::syscall(SYS_openat2, r.dir->get(), rel.data(), &how, sizeof how));
    if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
      g_openat2_usable.store(false, std::memory_order_relaxed);
    }
    return fd;
  }
  return -1;
}

FileEntry FileEntry::from_metadata(std::filesystem::path path, const struct statx& st,
                                   bool open_handle) {
  FileEntry e;
  e.path = std::move(path);
  e.size = st.stx_size;
  e.mtime = (st.stx_mask & STATX_MTIME) ? unix_seconds(st.stx_mtime) : 0;
  e.created = (st.stx_mask & STATX_BTIME) ? unix_seconds(st.stx_btime) : 0;
  e.inode = st.stx_ino;
  e.device = static_cast<std::uint64_t>(makedev(st.stx_dev_major, st.stx_dev_minor));
  if (open_handle) {
    SharedFd fd(open_path(e.path.native(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) e.handle = std::make_shared<SharedFd>(std::move(fd));
  }
  return e;
}

namespace {

// Whether the file starts with a ZIP local file header; false when it cannot be read.
bool starts_as_zip(std::string_view path, bool follow) {
  const utils::UniqueFd fd(
      open_path(std::string(path), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW)));
  if (!fd) return false;
  char head[4];
  const ssize_t n = ::pread(fd.get(), head, sizeof head, 0);
  return n == 4 && std::string_view(head, 4) == std::string_view("PK\x03\x04", 4);
}

}  // namespace

FileVerdict judge_file(const filters::FileFilter& filter, std::string_view path,
                       std::uint64_t size) {
  if (filter.should_scan(path, size)) return FileVerdict::kScan;
  if (size > filter.max_size && filter.should_scan(path, 1)) {
    // An archive is held to the archive limit, not the file limit: the archive reader takes
    // it, and decodes each entry within the file limit. Only files past the file limit are
    // opened here, so the walk stays a walk of names for the rest.
    if (filter.archive_max_size != 0 && starts_as_zip(path, filter.follow_symlinks)) {
      if (size <= filter.archive_max_size) return FileVerdict::kScan;
      // Not one of the files past the file limit that the run counts: it names its own limit.
      QV_WARN(kTarget, "Skipping ZIP archive (too large): {} ({} bytes > {} max)",
              utils::debug_quoted(path), size, filter.archive_max_size);
      return FileVerdict::kLeaveOut;
    }
    return FileVerdict::kTooLarge;
  }
  return FileVerdict::kLeaveOut;
}

std::vector<std::filesystem::path> Finder::find_paths(const std::filesystem::path& root,
                                                      const filters::FileFilter& filter,
                                                      WalkReport* report) {
  std::vector<std::filesystem::path> out;
  const bool follow = filter.follow_symlinks;
  const std::string root_text = root.native();
  if (filter.is_ignored_path(root_text)) return out;

  // A file the filter would take but for its size leaves a count, not a silent gap.
  auto take = [&](const std::string& path, const struct stat& s) {
    switch (judge_file(filter, path, static_cast<std::uint64_t>(s.st_size))) {
      case FileVerdict::kScan:
        out.emplace_back(path);
        break;
      case FileVerdict::kTooLarge:
        if (report != nullptr) ++report->skipped_size;
        break;
      case FileVerdict::kLeaveOut:
        break;
    }
  };

  struct stat st;
  // A root link is always followed.
  if (const int e = stat_any_length(root_text, st, true); e != 0) {
    if (e != ENOENT && e != ENOTDIR) unreadable(report, root_text, e);
    return out;
  }
  if (S_ISREG(st.st_mode)) {
    take(root_text, st);
    return out;
  }
  if (!S_ISDIR(st.st_mode)) return out;

  std::vector<Frame> stack;
  Frame top{root_text, {}, 0, DirId{st.st_dev, st.st_ino}};
  if (const int e = read_dir_names(root_text, top.names); e != 0) {
    unreadable(report, root_text, e);
    return out;
  }
  stack.push_back(std::move(top));

  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next >= f.names.size()) {
      stack.pop_back();
      continue;
    }
    const std::string path = join(f.dir, f.names[f.next++]);
    if (filter.is_ignored_path(path)) continue;
    struct stat est;
    if (const int e = stat_any_length(path, est, follow); e != 0) {
      // Gone since the folder was listed, a dangling link or a link loop: nothing to scan.
      if (e == ENOENT || e == ELOOP) continue;
      unreadable(report, path, e);
      continue;
    }
    if (S_ISDIR(est.st_mode)) {
      const DirId id{est.st_dev, est.st_ino};
      bool loop = false;
      for (const Frame& a : stack) loop = loop || a.id == id;
      if (loop) continue;  // a link back to an ancestor
      Frame child{path, {}, 0, id};
      if (const int e = read_dir_names(path, child.names); e != 0) {
        if (e != ENOENT) unreadable(report, path, e);
        continue;
      }
      stack.push_back(std::move(child));  // invalidates `f`
      continue;
    }
    if (!S_ISREG(est.st_mode)) continue;
    take(path, est);
  }
  return out;
}

}  // namespace scanner::finder
