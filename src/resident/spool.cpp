#include "resident/spool.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "resident/limits.hpp"
#include "utils/owner.hpp"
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
  // Its owner could swap a subdirectory for a link and steer the daemon's writes anywhere.
  if (!utils::trusted_owner(st.st_uid)) {
    return std::unexpected(utils::Error("is owned by uid " + std::to_string(st.st_uid) +
                                        ", neither root nor the daemon's user"));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(utils::Error("is writable by group or others"));
  }
  return {};
}

std::filesystem::path move_aside(const std::filesystem::path& job,
                                 const std::filesystem::path& rejected_dir,
                                 const std::filesystem::path& name) {
  const std::filesystem::path base = name.empty() ? job.filename() : name.filename();
  std::filesystem::path target = rejected_dir / base;
  for (int i = 1; i < 1000 && ::access(target.c_str(), F_OK) == 0; ++i) {
    target = rejected_dir / (base.string() + "." + std::to_string(i));
  }
  if (::rename(job.c_str(), target.c_str()) == 0) return target;
  ::unlink(job.c_str());
  return {};
}

}  // namespace resident::spool

namespace resident::spool {
namespace {

constexpr std::string_view kTaken = ".taken";
// Most digits of a start count in a held name; the count never comes near it.
constexpr std::size_t kMaxCountDigits = 9;

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Renames `from` to the first free ".NAME.N.taken<tail>" beside it, never over another file:
// the same name may be read again before the first job under it finished.
std::filesystem::path rename_free(const std::filesystem::path& from, const std::string& name,
                                  const std::string& tail) {
  for (int i = 0; i < limits::kMaxTakenNames; ++i) {
    const auto to = from.parent_path() / fmt::format(".{}.{}{}{}", name, i, kTaken, tail);
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return to;
    if (errno != EEXIST) return {};
  }
  errno = EEXIST;
  return {};
}

}  // namespace

std::filesystem::path take_out(const std::filesystem::path& job) {
  return rename_free(job, job.filename().string(), "");
}

std::filesystem::path mark_started(const std::filesystem::path& held, const std::string& name,
                                   unsigned starts) {
  return rename_free(held, name, starts == 0 ? std::string() : fmt::format(".{}", starts));
}

std::optional<Held> parse_held(const std::string& held) {
  if (held.empty() || held[0] != '.') return std::nullopt;
  std::string_view rest(held);
  rest.remove_prefix(1);
  Held out;
  if (!rest.ends_with(kTaken)) {
    const auto dot = rest.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view count = rest.substr(dot + 1);
    if (!all_digits(count) || count.size() > kMaxCountDigits) return std::nullopt;
    out.starts = static_cast<unsigned>(std::stoul(std::string(count)));
    rest = rest.substr(0, dot);
    if (!rest.ends_with(kTaken)) return std::nullopt;
  }
  rest.remove_suffix(kTaken.size());
  const auto dot = rest.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || !all_digits(rest.substr(dot + 1))) {
    return std::nullopt;
  }
  out.name = std::string(rest.substr(0, dot));
  return out;
}

std::string taken_name(const std::string& held) {
  auto h = parse_held(held);
  return h ? std::move(h->name) : std::string();
}

std::vector<std::filesystem::path> find_taken(const std::filesystem::path& dir,
                                              std::string_view suffix) {
  std::vector<std::filesystem::path> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    if (taken_name(e->d_name).ends_with(suffix)) out.push_back(dir / e->d_name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.filename().native() < b.filename().native();
  });
  return out;
}

}  // namespace resident::spool
