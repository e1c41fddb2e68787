// Discovery-time file selection from the path and the size alone: the fixed ignored
// directories, the user's exclude and restrict globs over the whole path, the extension
// allow and skip sets, and the size limit. Immutable once built; read without locks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "utils/glob.hpp"

namespace filters {

inline constexpr std::uint64_t kDefaultMaxSize = 1048576;

class FileFilter {
 public:
  static FileFilter new_filter(bool fast);

  FileFilter with_extensions(std::vector<std::string> exts) &&;
  FileFilter with_skip_extensions(std::vector<std::string> exts) &&;
  FileFilter with_ignore_filename_patterns(const std::vector<std::string>& patterns) &&;
  FileFilter with_only_filepath_patterns(const std::vector<std::string>& patterns) &&;

  // Whole-path globs ('*' crosses '/', "**" spans components, [..], {a,b}, '\'); the
  // patterns that do not compile are left out.
  static utils::glob::GlobSet build_glob_set(const std::vector<std::string>& patterns);

  // Requires: `path` as the walk produced it (root joined with the names below it).
  bool should_scan(std::string_view path, std::uint64_t size) const;
  // The fixed ignored directories (.git, .svn, halvexia) and nothing else.
  bool is_ignored_path(std::string_view path) const { return ignore_globs_.matches(path); }

  static bool is_cron_file(std::string_view path_text);
  static bool is_php_ext(std::string_view ext);

  std::uint64_t max_size = kDefaultMaxSize;
  // Files past max_size but not past this that start as ZIP archives are still walked to, for
  // the archive reader (0: archives are not opened).
  std::uint64_t archive_max_size = 0;
  bool follow_symlinks = false;
  bool fast() const { return fast_; }

 private:
  utils::glob::GlobSet ignore_globs_;
  utils::glob::GlobSet ignore_filename_globs_;
  utils::glob::GlobSet only_filepath_globs_;
  std::unordered_set<std::string> extensions_;
  std::unordered_set<std::string> skip_extensions_;
  bool fast_ = false;
};

}  // namespace filters
