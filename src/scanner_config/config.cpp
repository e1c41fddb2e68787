/*
 * Turns a glob target into directory roots and orders paths by component. resolve_scan_paths trims
 * the pattern, expands it together with its immediate children, keeps the directories and
 * canonicalises them. Both of its sorting steps go through compare_paths, which splits paths with
 * parts_of, so ordering and duplicate removal agree on what counts as equal. No state is kept
 * between calls; with_shm_progress merely swaps a handle in a configuration passed by value.
 */
#include "scanner_config/config.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "utils/glob.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace scanner::config {
namespace {

constexpr const char* kLog = "quorvane::scanner::config";

std::string dbg(const std::filesystem::path& p) {
  return utils::debug_quoted(p.native(), {.escape_c1 = true});
}
std::string dbg_text(std::string_view s) { return utils::debug_quoted(s, {.escape_c1 = true}); }

// One component of a path for ordering: the root sorts first, then ".", "..", names.
struct Part {
  // Compared before the name, so ".." sorts ahead of "-x" although '.' is the greater byte.
  int rank;
  std::string_view name;
};

// The names are views into `s`, which must outlive the result.
std::vector<Part> parts_of(std::string_view s) {
  std::vector<Part> out;
  size_t i = 0;
  if (!s.empty() && s[0] == '/') {
    out.push_back({0, {}});
    i = 1;
  }
  bool first = true;
  while (i <= s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    const std::string_view name = s.substr(i, j - i);
    if (!name.empty()) {
      if (name == ".") {
        // A "." counts only at the start of a relative path: "./a" keeps it, while "/./a" and
        // "a/./b" drop it.
        if (first && out.empty()) out.push_back({1, name});
      } else if (name == "..") {
        out.push_back({2, name});
      } else {
        out.push_back({3, name});
      }
      first = false;
    }
    i = j + 1;
  }
  return out;
}

void sort_unique(std::vector<std::filesystem::path>& v) {
  std::sort(v.begin(), v.end(),
            [](const auto& a, const auto& b) { return compare_paths(a, b) < 0; });
  // std::unique removes only neighbours, so it needs the sort above with the same comparison.
  v.erase(std::unique(v.begin(), v.end(),
                      [](const auto& a, const auto& b) { return compare_paths(a, b) == 0; }),
          v.end());
}

}  // namespace

int compare_paths(const std::filesystem::path& a, const std::filesystem::path& b) noexcept {
  const auto pa = parts_of(a.native());
  const auto pb = parts_of(b.native());
  const size_t n = std::min(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    if (pa[i].rank != pb[i].rank) return pa[i].rank < pb[i].rank ? -1 : 1;
    const int c = pa[i].name.compare(pb[i].name);  // char_traits<char> compares as unsigned
    if (c != 0) return c < 0 ? -1 : 1;
  }
  // All shared components matched, so the shorter path sorts first and a directory precedes its
  // contents.
  if (pa.size() == pb.size()) return 0;
  return pa.size() < pb.size() ? -1 : 1;
}

ScanConfig ScanConfig::with_shm_progress(ScanConfig config, SharedShmProgress progress) {
  config.shm_progress = std::move(progress);
  return config;
}

utils::Result<std::vector<std::filesystem::path>> ScanConfig::resolve_scan_paths(
    std::string_view pattern) {
  // "/home/*/public_html/*/" and "/home/*/public_html" name the same roots: the expansion
  // below adds the immediate subdirectories anyway.
  std::string stripped(pattern);
  for (;;) {
    if (stripped.size() >= 2 && stripped.ends_with("/*")) {
      stripped.resize(stripped.size() - 2);
    } else if (!stripped.empty() && stripped.back() == '/') {
      stripped.pop_back();
    } else {
      break;
    }
  }

  std::vector<std::filesystem::path> found;
  for (const std::string& p : {stripped, stripped + "/*"}) {
    auto expansion = utils::glob::expand(p);
    if (!expansion) {
      return std::unexpected(utils::Error{fmt::format("Invalid glob pattern: {}", dbg_text(p)),
                                          expansion.error().message});
    }
    for (const auto& e : expansion->errors) {
      QV_WARN(kLog, "Glob entry error for {}: {}", dbg_text(p), e.message);
    }
    for (auto& path : expansion->paths) {
      struct stat st {};
      // stat follows symbolic links, so a link to a directory is kept and resolved below.
      if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        found.emplace_back(std::move(path));
    }
  }
  sort_unique(found);

  std::vector<std::filesystem::path> roots;
  roots.reserve(found.size());
  for (const auto& p : found) {
    char* resolved = ::realpath(p.c_str(), nullptr);
    if (resolved == nullptr) {
      // Saved first, as logging may overwrite errno.
      const int err = errno;
      QV_WARN(kLog, "Cannot resolve path {}: {}", dbg(p), std::strerror(err));
      continue;
    }
    roots.emplace_back(resolved);
    std::free(resolved);
  }
  // Needed again because different links can resolve to one directory, and resolving can change
  // the order.
  sort_unique(roots);
  return roots;
}

}  // namespace scanner::config
