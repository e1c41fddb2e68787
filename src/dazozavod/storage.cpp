#include "dazozavod/storage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <leveldb/db.h>
#include <leveldb/options.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "dazozavod/key.hpp"
#include "utils/fd.hpp"
#include "utils/log.hpp"
#include "utils/owner.hpp"
#include "utils/text.hpp"

namespace dazozavod::storage {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "quorvane::dazozavod::storage";
constexpr std::string_view kVersionText = "1.0";
constexpr const char* kLockName = "lock";
// Inside each generation, beside the store's own files (the store ignores names it does not
// know), so that the settings move with their records in the commit's rename.
constexpr const char* kSettingsName = "settings";
constexpr std::size_t kSettingsMax = 4096;

std::string quoted(const fs::path& p) { return utils::debug_quoted(p.native()); }

utils::Error os_error(std::string context, int e) {
  return utils::Error{e == ENOENT                   ? utils::ErrorKind::NotFound
                      : (e == EACCES || e == EPERM) ? utils::ErrorKind::PermissionDenied
                                                    : utils::ErrorKind::Other,
                      std::move(context) + ": " + utils::errno_text(e)};
}

// lstat: the entry itself, never what a link points to.
std::optional<struct stat> lstat_of(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

utils::Result<void> remove_tree(const fs::path& p) {
  std::error_code ec;
  // remove_all never follows a symbolic link: a link is removed itself.
  fs::remove_all(p, ec);
  if (ec) return std::unexpected(os_error("Failed to remove " + quoted(p), ec.value()));
  return {};
}

utils::Result<void> write_version_file(const fs::path& p) {
  utils::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(os_error("Failed to write " + quoted(p), errno));
  const ssize_t n = ::write(fd.get(), kVersionText.data(), kVersionText.size());
  const int e = errno;
  fd.reset();
  if (n != static_cast<ssize_t>(kVersionText.size())) {
    return std::unexpected(os_error("Failed to write " + quoted(p), n < 0 ? e : EIO));
  }
  return {};
}

// The directory's lock, held for as long as the descriptor is open.
utils::Result<utils::UniqueFd> lock_directory(const fs::path& root) {
  const fs::path p = root / kLockName;
  utils::UniqueFd fd(
      ::open(p.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(os_error("Failed to open " + quoted(p), errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(os_error("Failed to examine " + quoted(p), errno));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(utils::Error{utils::ErrorKind::PermissionDenied,
                                        "Failed to lock " + quoted(p) + ": not a regular file"});
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    if (e == EWOULDBLOCK) {
      return std::unexpected(utils::Error{
          utils::ErrorKind::Other,
          fmt::format("DazozAvod database directory {} is in use by another run", quoted(root))});
    }
    return std::unexpected(os_error("Failed to lock " + quoted(p), e));
  }
  return fd;
}

// The detection settings a generation was made under; none when it records none (a store
// written before they were recorded) or they cannot be read.
std::optional<std::string> read_settings(const fs::path& store) {
  const fs::path p = store / kSettingsName;
  const utils::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text(kSettingsMax + 1, '\0');
  std::size_t have = 0;
  while (have < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + have, text.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > kSettingsMax) return std::nullopt;
  text.resize(have);
  return text;
}

utils::Result<void> write_settings(const fs::path& store, std::string_view text) {
  const fs::path p = store / kSettingsName;
  utils::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(os_error("Failed to write " + quoted(p), errno));
  const ssize_t n = ::write(fd.get(), text.data(), text.size());
  if (n != static_cast<ssize_t>(text.size())) {
    return std::unexpected(os_error("Failed to write " + quoted(p), n < 0 ? errno : EIO));
  }
  return {};
}

void fsync_path(const fs::path& p, int flags) {
  const utils::UniqueFd fd(::open(p.c_str(), flags | O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

// Pushes the closed store's files and its directory entry to disk, so the generation that
// the swap makes current survives a crash of the machine, not only of the process.
void sync_store(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) fsync_path(it->path(), 0);
  }
  fsync_path(dir, O_DIRECTORY);
}

}  // namespace

struct DazozAvodStorage::Impl {
  // First, so that it is destroyed last: the lock is dropped only once both stores are closed
  // (a store still closing may write and delete files under the name a next run reuses).
  utils::UniqueFd lock;
  std::unique_ptr<leveldb::DB> new_db;
  std::unique_ptr<leveldb::DB> current_db;
  config::DazozAvodConfig config;
  StorageStats stats;

  fs::path dir(std::string_view name) const { return config.db_path / name; }
};

utils::Result<void> validate_db_path(const fs::path& dir) {
  std::string text = dir.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text != "/") {
    fs::path parent = fs::path(text).parent_path();
    // A bare name lives in the working directory, as the store opens it.
    if (parent.empty()) parent = ".";
    struct stat st;
    if (::stat(parent.c_str(), &st) != 0) {
      return std::unexpected(utils::Error{utils::ErrorKind::NotFound,
                                          "Parent directory does not exist: " + quoted(parent)});
    }
  }
  const auto st = lstat_of(dir);
  if (!st) return {};
  // Whoever can write the directory can forge records that make malware go unscanned, and a
  // link can hand the store to a place the checks below never saw.
  if (S_ISLNK(st->st_mode)) {
    return std::unexpected(utils::Error{
        utils::ErrorKind::PermissionDenied,
        fmt::format("DazozAvod database directory {} is a symbolic link", quoted(dir))});
  }
  if (!S_ISDIR(st->st_mode)) {
    return std::unexpected(utils::Error{
        utils::ErrorKind::PermissionDenied,
        fmt::format("DazozAvod database directory {} is not a directory", quoted(dir))});
  }
  if (!utils::trusted_owner(st->st_uid)) {
    return std::unexpected(utils::Error{
        utils::ErrorKind::PermissionDenied,
        fmt::format("DazozAvod database directory {} is not owned by root or the running user "
                    "(uid={})",
                    quoted(dir), st->st_uid)});
  }
  const unsigned bits = st->st_mode & 0777;
  if (bits & 022) {
    return std::unexpected(utils::Error{
        utils::ErrorKind::PermissionDenied,
        fmt::format("DazozAvod database directory {} is writable by group or others (mode {:o})",
                    quoted(dir), bits)});
  }
  if (st->st_uid != 0) {
    QV_WARN(kTarget, "DazozAvod database directory {} is not owned by root (uid={})", quoted(dir),
            st->st_uid);
  }
  if (bits != 0700) {
    QV_WARN(kTarget, "DazozAvod database directory {} has mode {:o}, expected 700", quoted(dir),
            bits);
  }
  return {};
}

DazozAvodStorage::DazozAvodStorage(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
DazozAvodStorage::DazozAvodStorage(DazozAvodStorage&&) noexcept = default;
DazozAvodStorage& DazozAvodStorage::operator=(DazozAvodStorage&&) noexcept = default;
DazozAvodStorage::~DazozAvodStorage() = default;

utils::Result<DazozAvodStorage> DazozAvodStorage::open(config::DazozAvodConfig config) {
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  const fs::path& root = impl->config.db_path;
  // The store takes its directories as text.
  if (!utils::utf8_valid(root.native())) {
    return std::unexpected(
        utils::Error{utils::ErrorKind::InvalidData,
                     "DazozAvod database path is not valid UTF-8: " + quoted(root)});
  }

  if (!lstat_of(root)) {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return std::unexpected(os_error("Failed to create " + quoted(root), ec.value()));
    if (::chmod(root.c_str(), 0700) != 0) {
      return std::unexpected(os_error("Failed to set the mode of " + quoted(root), errno));
    }
  }

  // Before anything in the directory is read or changed: another run's stores are its own.
  auto lock = lock_directory(root);
  if (!lock) return std::unexpected(lock.error());
  impl->lock = std::move(*lock);

  const fs::path version = root / "version.txt";
  if (!lstat_of(version)) {
    if (auto w = write_version_file(version); !w) return std::unexpected(w.error());
  }

  const fs::path current = impl->dir("current");
  const fs::path old = impl->dir("old");
  // An update stopped between its two renames (file systems without an atomic exchange)
  // leaves the previous generation under `old`: it is the one to read.
  if (lstat_of(old)) {
    if (!lstat_of(current)) {
      QV_INFO(kTarget, "Restoring the DazozAvod database of an interrupted update");
      if (::rename(old.c_str(), current.c_str()) != 0) {
        return std::unexpected(os_error("Failed to restore " + quoted(old), errno));
      }
    } else if (auto r = remove_tree(old); !r) {
      return std::unexpected(r.error());
    }
  }

  if (const auto st = lstat_of(current); !st) {
    QV_INFO(kTarget, "No existing DazozAvod database, starting fresh");
  } else if (!S_ISDIR(st->st_mode)) {
    QV_WARN(kTarget, "Failed to open current database: {}, starting fresh",
            S_ISLNK(st->st_mode) ? "it is a symbolic link" : "it is not a directory");
  } else {
    QV_DEBUG(kTarget, "Opening current DazozAvod database at {}", quoted(current));
    leveldb::DB* db = nullptr;
    const leveldb::Status s = leveldb::DB::Open(leveldb::Options(), current.native(), &db);
    if (!s.ok()) {
      QV_WARN(kTarget, "Failed to open current database: {}, starting fresh", s.ToString());
    } else {
      impl->current_db.reset(db);
      // Verdicts made under other settings (another mode, no deobfuscation...) do not hold for
      // this run: its files are all scanned again, and this run's generation replaces them.
      const std::string& want = impl->config.detection_settings;
      const auto made_under = read_settings(current);
      if (!made_under) {
        QV_WARN(kTarget,
                "DazozAvod database at {} does not record the detection settings it was made "
                "under (written by an earlier version): it is rebuilt by this run",
                quoted(current));
        impl->current_db.reset();
      } else if (*made_under != want) {
        QV_INFO(kTarget,
                "DazozAvod database was made under other detection settings ({}; now {}), "
                "starting fresh",
                utils::debug_quoted(*made_under), utils::debug_quoted(want));
        impl->current_db.reset();
      }
    }
  }

  const fs::path fresh = impl->dir("new");
  if (lstat_of(fresh)) {
    QV_DEBUG(kTarget, "Removing leftover new/ directory");
    if (auto r = remove_tree(fresh); !r) return std::unexpected(r.error());
  }
  {
    std::error_code ec;
    fs::create_directories(fresh, ec);
    if (ec) return std::unexpected(os_error("Failed to create " + quoted(fresh), ec.value()));
  }
  if (auto w = write_settings(fresh, impl->config.detection_settings); !w) {
    return std::unexpected(w.error());
  }
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* db = nullptr;
  const leveldb::Status s = leveldb::DB::Open(options, fresh.native(), &db);
  if (!s.ok()) return std::unexpected(utils::Error{utils::ErrorKind::Other, s.ToString()});
  impl->new_db.reset(db);
  return DazozAvodStorage(std::move(impl));
}

std::optional<record::DazozAvodRecord> DazozAvodStorage::get_old(std::int64_t key) {
  if (!impl_->current_db) return std::nullopt;
  ++impl_->stats.lookups;
  std::string value;
  const leveldb::Status s =
      impl_->current_db->Get(leveldb::ReadOptions(), key::key_bytes(key), &value);
  if (!s.ok()) {
    if (!s.IsNotFound())
      QV_DEBUG(kTarget, "Failed to read record for key {}: {}", key, s.ToString());
    ++impl_->stats.misses;
    return std::nullopt;
  }
  auto r = record::DazozAvodRecord::deserialize(value);
  if (!r) {
    QV_DEBUG(kTarget, "Failed to deserialize record for key {}: {}", key, r.error().message);
    ++impl_->stats.misses;
    return std::nullopt;
  }
  ++impl_->stats.hits;
  return std::move(*r);
}

utils::Result<void> DazozAvodStorage::put(std::int64_t key, const record::DazozAvodRecord& r) {
  const leveldb::Status s =
      impl_->new_db->Put(leveldb::WriteOptions(), key::key_bytes(key), r.serialize());
  if (!s.ok()) return std::unexpected(utils::Error{utils::ErrorKind::Other, s.ToString()});
  ++impl_->stats.writes;
  return {};
}

utils::Result<StorageStats> DazozAvodStorage::finish() && {
  const std::unique_ptr<Impl> impl = std::move(impl_);
  const auto step = [this](CommitStep s) {
    if (commit_hook_) commit_hook_(s);
  };
  const StorageStats stats = impl->stats;
  impl->current_db.reset();
  impl->new_db.reset();
  const fs::path current = impl->dir("current");
  const fs::path fresh = impl->dir("new");
  sync_store(fresh);
  step(CommitStep::StoresClosed);

  if (!lstat_of(current)) {
    QV_DEBUG(kTarget, "Moving new database to current");
    if (::rename(fresh.c_str(), current.c_str()) != 0) {
      return std::unexpected(os_error("Failed to rename " + quoted(fresh), errno));
    }
    step(CommitStep::Swapped);
  } else {
    // One exchange of the two names: there is never a moment without `current`. The old
    // generation is then under `new`, which the next open would clear anyway.
    QV_DEBUG(kTarget, "Moving new database to current");
    int rc = -1;
    if (exchange_)
      rc = ::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, current.c_str(), RENAME_EXCHANGE);
    fs::path stale = fresh;
    if (rc != 0) {
      const int e = exchange_ ? errno : EINVAL;
      if (e != EINVAL && e != ENOSYS && e != ENOTSUP) {
        return std::unexpected(os_error("Failed to swap " + quoted(fresh), e));
      }
      // No exchange here: set the old generation aside first, so an interruption between
      // the renames leaves it for the next open to restore.
      stale = impl->dir("old");
      if (lstat_of(stale)) {
        if (auto r = remove_tree(stale); !r) return std::unexpected(r.error());
      }
      if (::rename(current.c_str(), stale.c_str()) != 0) {
        return std::unexpected(os_error("Failed to move aside " + quoted(current), errno));
      }
      step(CommitStep::Swapped);
      if (::rename(fresh.c_str(), current.c_str()) != 0) {
        return std::unexpected(os_error("Failed to rename " + quoted(fresh), errno));
      }
    } else {
      step(CommitStep::Swapped);
    }
    QV_DEBUG(kTarget, "Removing old database at {}", quoted(stale));
    if (auto r = remove_tree(stale); !r) return std::unexpected(r.error());
  }
  fsync_path(impl->config.db_path, O_DIRECTORY);
  step(CommitStep::OldRemoved);
  QV_INFO(kTarget, "DazozAvod database updated: {} writes, {} hits, {} misses", stats.writes,
          stats.hits, stats.misses);
  return stats;
}

bool DazozAvodStorage::has_current() const noexcept { return impl_->current_db != nullptr; }
const StorageStats& DazozAvodStorage::stats() const noexcept { return impl_->stats; }
const config::DazozAvodConfig& DazozAvodStorage::config() const noexcept { return impl_->config; }

}  // namespace dazozavod::storage
