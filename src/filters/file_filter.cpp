/*
 * Decides from a path and a size whether a file is scanned. new_filter sets up the fixed ignored
 * directories and, in fast mode, an extension allow set. The with_ calls then run on a temporary,
 * each adjusting one set and moving the filter on, and should_scan tests one path against the
 * result. Apart from the fixed directories, an empty set places no restriction.
 */
#include "filters/file_filter.hpp"

#include "utils/log.hpp"
#include "utils/text.hpp"

namespace filters {
namespace {

constexpr const char* kFastExtensions[] = {
    "php",  "php3", "php4",  "php5",  "php7",  "php8", "pht",  "phtml", "phps", "phar",
    "html", "htm",  "shtml", "khtml", "xhtml", "tpl",  "inc",  "ico",   "txt",  "htaccess",
    "js",   "jsx",  "cgi",   "pl",    "py",    "asp",  "aspx", "css"};

constexpr const char* kPhpExtensions[] = {"php",  "pht",  "inc",  "php3", "php4", "php5",
                                          "php7", "php8", "phps", "phar", "phtml"};

}  // namespace

utils::glob::GlobSet FileFilter::build_glob_set(const std::vector<std::string>& patterns) {
  utils::glob::GlobSet set;
  for (const auto& p : patterns) {
    // A pattern that does not compile is dropped, so the set can be smaller than the list, or
    // empty.
    if (auto g = utils::glob::Glob::compile(p, utils::glob::kWholePath)) set.add(std::move(*g));
  }
  return set;
}

FileFilter FileFilter::new_filter(bool fast) {
  FileFilter f;
  f.fast_ = fast;
  f.ignore_globs_ = build_glob_set({"**/halvexia/**", "**/.git/**", "**/.svn/**"});
  if (fast) {
    for (const char* e : kFastExtensions) f.extensions_.insert(e);
  }
  return f;
}

FileFilter FileFilter::with_extensions(std::vector<std::string> exts) && {
  // Replaces the fast list instead of adding to it: {"jpg"} after new_filter(true) admits jpg
  // alone, and {} admits every extension. Entries are stored as given but looked up in lower case,
  // so "PHP" would never match.
  extensions_ = {exts.begin(), exts.end()};
  return std::move(*this);
}

FileFilter FileFilter::with_skip_extensions(std::vector<std::string> exts) && {
  skip_extensions_ = {exts.begin(), exts.end()};
  return std::move(*this);
}

FileFilter FileFilter::with_ignore_filename_patterns(const std::vector<std::string>& p) && {
  if (!p.empty()) ignore_filename_globs_ = build_glob_set(p);
  return std::move(*this);
}

FileFilter FileFilter::with_only_filepath_patterns(const std::vector<std::string>& p) && {
  // An unusable pattern is left out (none left lifts the restriction), but not silently.
  for (const auto& pattern : p) {
    // This compile serves only the warning; build_glob_set compiles the pattern again for the set.
    if (!utils::glob::Glob::compile(pattern, utils::glob::kWholePath)) {
      QV_WARN("quorvane::filters", "Invalid --only-filepaths pattern ignored: {}",
              utils::debug_quoted(pattern));
    }
  }
  if (!p.empty()) only_filepath_globs_ = build_glob_set(p);
  return std::move(*this);
}

bool FileFilter::should_scan(std::string_view path, std::uint64_t size) const {
  // The upper bound is inclusive: with the default limit 1048576 bytes pass and 1048577 do not.
  if (size < 1 || size > max_size) return false;
  if (ignore_globs_.matches(path)) return false;
  if (!ignore_filename_globs_.empty() && ignore_filename_globs_.matches(path)) return false;
  if (!only_filepath_globs_.empty() && !only_filepath_globs_.matches(path)) return false;
  const std::string ext = utils::lower_extension(path);
  // Tested before the allow set, so an extension in both sets is refused.
  if (!skip_extensions_.empty() && skip_extensions_.contains(ext)) return false;
  return extensions_.empty() || extensions_.contains(ext);
}

// The prefixes match at any depth, so "/home/u/etc/cron.d/x" counts through its second half, while
// "/crontab" counts only at the very end.
bool FileFilter::is_cron_file(std::string_view p) {
  // Every name starts with a slash: one pass over the slashes instead of a search per name.
  for (size_t at = p.find('/'); at != std::string_view::npos; at = p.find('/', at + 1)) {
    const std::string_view rest = p.substr(at);
    if (rest.starts_with("/etc/cron") || rest.starts_with("/var/spool/cron") ||
        rest.starts_with("/crontabs/")) {
      return true;
    }
  }
  return p.ends_with("/crontab");
}

// Compares exactly, so the caller must pass the extension in lower case and without a dot.
bool FileFilter::is_php_ext(std::string_view ext) {
  for (const char* e : kPhpExtensions) {
    if (ext == e) return true;
  }
  return false;
}

}  // namespace filters
