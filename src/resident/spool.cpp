#include "resident/spool.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "utils/text.hpp"

namespace resident::spool {

utils::Result<void> make_dirs(const std::filesystem::path& dir, mode_t mode) {
  std::filesystem::path cur;
  const std::filesystem::path leaf = dir.lexically_normal();
  for (const auto& part : dir) {
    cur /= part;
    // Only the spool's own directory is private; folders above it (a fresh /var/... tree) are
    // shared with the rest of the host product and get the usual mode.
    const mode_t m = cur.lexically_normal() == leaf ? mode : mode_t{0755};
    struct stat st {};
    if (::stat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        return std::unexpected(
            utils::Error(utils::debug_quoted(cur.native()) + " is not a directory"));
      }
      continue;
    }
    if (::mkdir(cur.c_str(), m) != 0 && errno != EEXIST) {
      return std::unexpected(utils::Error(utils::errno_text(errno)));
    }
  }
  return {};
}

utils::Result<void> prepare_dir(const std::filesystem::path& dir, mode_t mode) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(utils::Error(utils::errno_text(errno)));
    if (auto made = make_dirs(dir, mode); !made) return made;
    // The umask may have taken bits the group needs (out) or left ones it should not.
    if (::chmod(dir.c_str(), mode) != 0) {
      return std::unexpected(utils::Error(utils::errno_text(errno)));
    }
    if (::lstat(dir.c_str(), &st) != 0) {
      return std::unexpected(utils::Error(utils::errno_text(errno)));
    }
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(utils::Error("is a symbolic link"));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(utils::Error("is not a directory"));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(utils::Error("is writable by group or others"));
  }
  return {};
}

std::filesystem::path move_aside(const std::filesystem::path& job,
                                 const std::filesystem::path& rejected_dir) {
  std::filesystem::path target = rejected_dir / job.filename();
  for (int i = 1; i < 1000 && ::access(target.c_str(), F_OK) == 0; ++i) {
    target = rejected_dir / (job.filename().string() + "." + std::to_string(i));
  }
  if (::rename(job.c_str(), target.c_str()) == 0) return target;
  ::unlink(job.c_str());
  return {};
}

}  // namespace resident::spool
