/*
 * Turns parsed command-line options into a ScanConfig and works out where the scan starts.
 * from_cli takes one of two routes: a listing file, which must be a regular file and is scanned
 * from the root "/", or a target, which is expanded as a glob when it holds a wildcard and used as
 * given otherwise. Both routes and the resident entry point go through from_cli_with_path, which
 * copies the options and stops at the first invalid value; from_cli then overwrites fields such as
 * listing and scan_roots. A target that yields no root is not an error: it stays as the only root
 * and is flagged.
 */
#include "scanner/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "cli/cli.hpp"
#include "cloudscan/config.hpp"
#include "scanner/finder.hpp"
#include "utils/glob.hpp"
#include "utils/log.hpp"
#include "utils/size.hpp"
#include "utils/text.hpp"

namespace scanner::config {
namespace {

constexpr const char* kLog = "quorvane::scanner::config";

std::string dbg(const std::filesystem::path& p) {
  return utils::debug_quoted(p.native(), {.escape_c1 = true});
}
std::string dbg_text(std::string_view s) { return utils::debug_quoted(s, {.escape_c1 = true}); }

// The caller's message names the option and the parser's own reason travels along as the detail.
utils::Result<uint64_t> size_option(const std::string& text, const char* message) {
  auto v = utils::parse_size(text);
  if (!v) return std::unexpected(utils::Error{message, std::string(utils::to_string(v.error()))});
  return *v;
}

// One component of a path for ordering: the root sorts first, then ".", "..", names.
struct Part {
  // 0 is the root, 1 a leading ".", 2 "..", 3 a name. Rank is compared before text, so ".." sorts
  // ahead of a folder called "!a" although "!" is the smaller byte.
  int rank;
  std::string_view name;
};

// Works on the text alone and resolves nothing. Empty components drop out, so "/a//b/" and "/a/b"
// give the same parts, while "./a" keeps its leading "." and "a/./b" loses the inner one. The
// names point into `s`, which must outlive the result.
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
        // With a root already in `out` the dot adds nothing, so "/./a" equals "/a".
        if (first && out.empty()) out.push_back({1, name});
      } else if (name == "..") {
        out.push_back({2, name});
      } else {
        out.push_back({3, name});
      }
      first = false;
    }
    // After the last component j is s.size(), so i moves past the size and the loop ends.
    i = j + 1;
  }
  return out;
}

// One ordering serves both steps, so spellings such as "/a/" and "/a" become neighbours and a
// single one survives.
void sort_unique(std::vector<std::filesystem::path>& v) {
  std::sort(v.begin(), v.end(),
            [](const auto& a, const auto& b) { return compare_paths(a, b) < 0; });
  v.erase(std::unique(v.begin(), v.end(),
                      [](const auto& a, const auto& b) { return compare_paths(a, b) == 0; }),
          v.end());
}

// Follows symlinks, so a dangling link counts as missing. On failure errno is left for the caller
// to read.
bool stat_ok(const std::filesystem::path& p, struct stat& st) {
  return ::stat(p.c_str(), &st) == 0;
}

// A target past PATH_MAX is there only when it resolves: the scan's containment compares
// canonical paths, which such a path has only without links below its leading folders.
bool target_exists(const std::filesystem::path& p) {
  struct stat st {};
  if (stat_ok(p, st)) return true;
  return errno == ENAMETOOLONG && finder::canonical_any_length(p.native()).has_value();
}

// Only a refusal of access counts: a root that cannot be judged here (a path past PATH_MAX,
// a race with its removal, something neither folder nor file) is left to the walk, which
// reports it in any case. Asked without opening, so a device named as a root is not touched.
bool root_refused(const std::filesystem::path& p) {
  struct stat st {};
  if (!stat_ok(p, st) || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) return false;
  // Walking a folder takes read permission to list it and search permission to reach its entries;
  // a file needs read alone.
  const int mode = S_ISDIR(st.st_mode) ? R_OK | X_OK : R_OK;
  // AT_EACCESS asks for the effective ids, which also govern a later open; the default would test
  // the real ids.
  return ::faccessat(AT_FDCWD, p.c_str(), mode, AT_EACCESS) != 0 &&
         (errno == EACCES || errno == EPERM);
}

}  // namespace

// Compares component by component, and a path that is a prefix of another comes first. "/a/b"
// therefore sorts before "/a-b", although as plain bytes "-" is smaller than "/", and a folder
// stays next to what lies beneath it.
int compare_paths(const std::filesystem::path& a, const std::filesystem::path& b) noexcept {
  const auto pa = parts_of(a.native());
  const auto pb = parts_of(b.native());
  const size_t n = std::min(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    if (pa[i].rank != pb[i].rank) return pa[i].rank < pb[i].rank ? -1 : 1;
    const int c = pa[i].name.compare(pb[i].name);  // char_traits<char> compares as unsigned
    if (c != 0) return c < 0 ? -1 : 1;
  }
  if (pa.size() == pb.size()) return 0;
  return pa.size() < pb.size() ? -1 : 1;
}

// No partly filled configuration gets out: the first bad value returns its error. Options that
// were not given leave the ScanConfig default in place, as with elf_mode without a heuristics flag
// or threads without a job count.
utils::Result<ScanConfig> ScanConfig::from_cli_with_path(const cli::Cli& cli,
                                                         std::filesystem::path path) {
  ScanConfig c;
  auto max_size = size_option(cli.max_size, "Invalid max size format");
  if (!max_size) return std::unexpected(max_size.error());
  c.max_size = *max_size;
  auto memory = size_option(cli.memory, "Invalid memory limit format");
  if (!memory) return std::unexpected(memory.error());
  c.memory = *memory;

  // If several of these flags are set, the first in this order wins.
  if (cli.use_heuristics) {
    c.elf_mode = ElfHeuristicsMode::Malicious;
  } else if (cli.use_heuristics_suspicious) {
    c.elf_mode = ElfHeuristicsMode::Suspicious;
  } else if (cli.use_heuristics_ignore) {
    c.elf_mode = ElfHeuristicsMode::Ignore;
  }
  c.smart = cli.smart || cli.use_filters;

  c.cloud_token = cloudscan::config::CloudScanConfig::resolve_token(cli.cloud_assist);

  auto cloud_size = size_option(cli.cloudscan_size, "Invalid cloudscan-size format");
  if (!cloud_size) return std::unexpected(cloud_size.error());
  c.cloudscan_size = *cloud_size;
  auto elf_size = size_option(cli.cloudscan_max_elf_size, "Invalid cloudscan-max-elf-size format");
  if (!elf_size) return std::unexpected(elf_size.error());
  c.cloudscan_max_elf_size = *elf_size;
  auto decompress = size_option(cli.max_decompress_size, "Invalid max-decompress-size format");
  if (!decompress) return std::unexpected(decompress.error());
  c.max_decompress_size = *decompress;

  c.dazozavod = cli.dazozavod;
  // An unknown cache mode is not worth failing a scan over: the default applies.
  auto mode = dazozavod::config::RescanMode::from_str(cli.dazozavod_type);
  c.rescan_mode = mode ? *mode : dazozavod::config::RescanMode::SUSPICIOUS;
  c.dazozavod_rescan_frequency = cli.dazozavod_rescan_frequency;

  // Copy first, move second: the other way round scan_path would receive a moved-from path.
  c.scan_path = path;
  c.scan_roots = {std::move(path)};

  c.skip_extensions = cli.parse_skip_extensions();
  c.ignore_filenames = cli.parse_ignore_filenames();
  c.only_filepaths = cli.parse_only_filepaths();
  c.scan_extensions = cli.parse_scan_extensions();
  // avdb wins when both are given.
  c.avdb_path = cli.avdb ? cli.avdb : cli.signatures;
  c.hyperscan_db = cli.hyperscan_db;
  c.cloud_instant_scan = cli.cloud_instant_scan;
  c.detached_scan_id = cli.detached;
  c.progress_file = cli.progress_file;
  c.json_report = cli.json_report;
  c.csv_report = cli.csv_report;
  // Zero threads or zero-file batches would scan nothing; say so instead of guessing.
  if (cli.jobs && *cli.jobs == 0) {
    return std::unexpected(utils::Error{"Invalid --jobs value: 0", "at least 1 thread is needed"});
  }
  if (cli.batch_size == 0) {
    return std::unexpected(
        utils::Error{"Invalid --batch-size value: 0", "at least 1 file per batch is needed"});
  }
  // Parsed even when archives are not scanned, so a malformed size is rejected either way; it
  // takes effect only with scan_archive.
  auto archive_max_size = size_option(cli.archive_max_size, "Invalid archive-max-size format");
  if (!archive_max_size) return std::unexpected(archive_max_size.error());
  if (cli.scan_archive) c.archive_max_size = *archive_max_size;
  if (cli.jobs) c.threads = static_cast<size_t>(*cli.jobs);
  c.batch_size = static_cast<size_t>(cli.batch_size);

  c.deobfuscate = cli.deobfuscate;
  c.with_suspicious = cli.with_suspicious;
  c.fast = cli.fast;
  c.use_filters = cli.use_filters;
  c.detect_admin_tools = cli.detect_admin_tools;
  c.follow_symlinks = cli.follow_symlinks;
  c.parallel = cli.parallel;
  c.quiet = cli.quiet;
  c.disable_prefilter = cli.disable_prefilter;
  c.mode = signatures::ScanMode{cli.mode};

  c.listing.reset();
  c.shm_progress.reset();
  c.listing_base64 = false;
  c.canonical_report_paths = cli.detached.has_value();
  return c;
}

// The usual conversion rooted at "/", with canonical report paths switched on even when there is
// no detached id.
utils::Result<ScanConfig> ScanConfig::from_cli_for_resident(const cli::Cli& cli) {
  auto c = from_cli_with_path(cli, "/");
  if (!c) return c;
  c->canonical_report_paths = true;
  return c;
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
    // An entry that cannot be read costs only itself; the paths found beside it are still used.
    for (const auto& e : expansion->errors) {
      QV_WARN(kLog, "Glob entry error for {}: {}", dbg_text(p), e.message);
    }
    for (auto& path : expansion->paths) {
      struct stat st {};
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
      // Saved before logging, which may itself change errno.
      const int err = errno;
      QV_WARN(kLog, "Cannot resolve path {}: {}", dbg(p), std::strerror(err));
      continue;
    }
    roots.emplace_back(resolved);
    // realpath allocates the buffer when given null, so it has to be freed here.
    std::free(resolved);
  }
  // Needed again: links with different names can resolve to one folder, and resolving may change
  // the order.
  sort_unique(roots);
  return roots;
}

utils::Result<ScanConfig> ScanConfig::from_cli(const cli::Cli& cli) {
  // Looked at first, so a path or file target given along with a listing is not consulted.
  if (cli.listing) {
    const std::filesystem::path& listing = *cli.listing;
    struct stat st {};
    if (!stat_ok(listing, st)) {
      const int err = errno;
      return std::unexpected(utils::Error{
          fmt::format("Listing file does not exist: {}", dbg(listing)), std::strerror(err)});
    }
    if (!S_ISREG(st.st_mode)) {
      return std::unexpected(
          utils::Error{fmt::format("Listing path is not a file: {}", dbg(listing)), {}});
    }
    auto c = from_cli_with_path(cli, "/");
    if (!c) return c;
    c->listing = listing;
    c->listing_base64 = cli.encode_b64_filenames;
    return c;
  }

  const auto target = cli.scan_target();
  if (!target) {
    return std::unexpected(
        utils::Error{"No scan target specified. Use --path, --file, or --listing", {}});
  }
  const std::string target_text = utils::utf8_lossy(target->native());

  std::vector<std::filesystem::path> roots;
  if (utils::glob::has_wildcard(target_text)) {
    auto resolved = resolve_scan_paths(target_text);
    if (!resolved) return std::unexpected(resolved.error());
    roots = std::move(*resolved);
  } else {
    // Uses the target's own bytes, not the lossy text, so a name that is not valid UTF-8 still
    // works. Unlike a glob match, it may be a file.
    if (target_exists(*target)) roots.push_back(*target);
  }

  const bool no_root = roots.empty();
  // Keeps scan_roots from ever being empty; no_root_exists marks the case.
  if (no_root) {
    QV_WARN(kLog, "Scan path does not exist or pattern matched no directories: {}", dbg(*target));
    roots.push_back(*target);
  }
  // Compared by component, so a trailing slash alone does not count as an expansion.
  if (!(roots.size() == 1 && compare_paths(roots[0], *target) == 0)) {
    QV_INFO(kLog, "Expanded glob path {} to {} directories", dbg(*target), roots.size());
    for (const auto& r : roots) QV_DEBUG(kLog, "  scan root: {}", dbg(r));
  }

  // scan_path keeps the target as typed, wildcard included, while scan_roots gets the expanded
  // list.
  auto c = from_cli_with_path(cli, *target);
  if (!c) return c;
  // One root that is readable, or cannot be judged, makes this false. It has to be worked out
  // before the roots are moved away on the next line.
  c->no_root_readable = !no_root && std::all_of(roots.begin(), roots.end(), root_refused);
  c->scan_roots = std::move(roots);
  c->no_root_exists = no_root;
  c->listing_base64 = cli.encode_b64_filenames;
  return c;
}

}  // namespace scanner::config
