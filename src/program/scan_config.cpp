#include "program/scan_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli.hpp"
#include "cloudscan/config.hpp"
#include "scanner_finder/finder.hpp"
#include "utils/glob.hpp"
#include "utils/log.hpp"
#include "utils/size.hpp"
#include "utils/text.hpp"

namespace program::scan_config {
namespace {

using scanner::config::ElfHeuristicsMode;
using scanner::config::ScanConfig;

// More files than one list of entries can hold in this address space: a batch size above it
// is no count of files at all.
constexpr std::uint64_t kMaxBatchSize =
    static_cast<std::uint64_t>(PTRDIFF_MAX) / sizeof(scanner::finder::FileEntry);

// The configuration's own log target, whichever module builds it.
constexpr const char* kLog = "quorvane::scanner::config";

std::string dbg(const std::filesystem::path& p) {
  return utils::debug_quoted(p.native(), {.escape_c1 = true});
}

utils::Result<uint64_t> size_option(const std::string& text, const char* message) {
  auto v = utils::parse_size(text);
  if (!v) return std::unexpected(utils::Error{message, std::string(utils::to_string(v.error()))});
  return *v;
}

bool stat_ok(const std::filesystem::path& p, struct stat& st) {
  return ::stat(p.c_str(), &st) == 0;
}

// A target past PATH_MAX is there only when it resolves: the scan's containment compares
// canonical paths, which such a path has only without links below its leading folders.
bool target_exists(const std::filesystem::path& p) {
  struct stat st {};
  if (stat_ok(p, st)) return true;
  return errno == ENAMETOOLONG && scanner::finder::canonical_any_length(p.native()).has_value();
}

// Only a refusal of access counts: a root that cannot be judged here (a path past PATH_MAX,
// a race with its removal, something neither folder nor file) is left to the walk, which
// reports it in any case. Asked without opening, so a device named as a root is not touched.
bool root_refused(const std::filesystem::path& p) {
  struct stat st {};
  if (!stat_ok(p, st) || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) return false;
  const int mode = S_ISDIR(st.st_mode) ? R_OK | X_OK : R_OK;
  return ::faccessat(AT_FDCWD, p.c_str(), mode, AT_EACCESS) != 0 &&
         (errno == EACCES || errno == EPERM);
}

// What a target that exists but is neither a directory nor a regular file is (links
// followed); nullptr for those two and for a path that cannot be judged here.
const char* special_file_kind(const std::filesystem::path& p) {
  struct stat st {};
  if (!stat_ok(p, st) || S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) return nullptr;
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISCHR(st.st_mode)) return "a character device";
  if (S_ISBLK(st.st_mode)) return "a block device";
  return "a special file";
}

}  // namespace

Settings read_settings(const cli::Cli& cli) {
  Settings s;
  ScanConfig& c = s.config;
  // The first refusal is kept; every option is still read, so nothing depends on what
  // happens to be refused.
  const auto refuse = [&s](utils::Error e, bool before_token = false) {
    if (s.refused) return;
    s.refused = std::move(e);
    s.refused_before_token = before_token;
  };
  const auto size = [&](const std::string& text, const char* message, bool before_token = false) {
    auto v = size_option(text, message);
    if (!v) refuse(std::move(v.error()), before_token);
    return v.value_or(0);
  };

  c.max_size = size(cli.max_size, "Invalid max size format", true);
  if (auto memory = size_option(cli.memory, "Invalid memory limit format")) {
    s.memory = *memory;
  } else {
    refuse(std::move(memory.error()), true);
  }

  if (cli.use_heuristics) {
    c.elf_mode = ElfHeuristicsMode::Malicious;
  } else if (cli.use_heuristics_suspicious) {
    c.elf_mode = ElfHeuristicsMode::Suspicious;
  } else if (cli.use_heuristics_ignore) {
    c.elf_mode = ElfHeuristicsMode::Ignore;
  }
  c.smart = cli.smart || cli.use_filters;

  c.cloudscan_size = size(cli.cloudscan_size, "Invalid cloudscan-size format");
  c.cloudscan_max_elf_size =
      size(cli.cloudscan_max_elf_size, "Invalid cloudscan-max-elf-size format");
  // Nothing reads this size, but a text that is no size is still refused.
  size(cli.max_decompress_size, "Invalid max-decompress-size format");

  c.dazozavod = cli.dazozavod;
  // An unknown cache mode is not worth failing a scan over: the default applies.
  auto mode = dazozavod::config::RescanMode::from_str(cli.dazozavod_type);
  c.rescan_mode = mode ? *mode : dazozavod::config::RescanMode::SUSPICIOUS;
  c.dazozavod_rescan_frequency = cli.dazozavod_rescan_frequency;

  c.scan_path = "/";
  c.scan_roots = {"/"};

  c.skip_extensions = cli.parse_skip_extensions();
  c.ignore_filenames = cli.parse_ignore_filenames();
  c.only_filepaths = cli.parse_only_filepaths();
  c.scan_extensions = cli.parse_scan_extensions();
  c.avdb_path = cli.avdb ? cli.avdb : cli.signatures;
  c.hyperscan_db = cli.hyperscan_db;
  c.cloud_instant_scan = cli.cloud_instant_scan;
  c.detached_scan_id = cli.detached;
  c.progress_file = cli.progress_file;
  // Zero threads or zero-file batches would scan nothing; say so instead of guessing.
  if (cli.jobs && *cli.jobs == 0) {
    refuse(utils::Error{"Invalid --jobs value: 0", "at least 1 thread is needed"});
  }
  if (cli.batch_size == 0) {
    refuse(utils::Error{"Invalid --batch-size value: 0", "at least 1 file per batch is needed"});
  }
  if (cli.batch_size > kMaxBatchSize) {
    refuse(utils::Error{fmt::format("Invalid --batch-size value: {}", cli.batch_size),
                        fmt::format("at most {} files fit in one batch", kMaxBatchSize)});
  }
  const std::uint64_t archive_max_size =
      size(cli.archive_max_size, "Invalid archive-max-size format");
  if (cli.scan_archive) {
    c.archive_max_size = archive_max_size;
    s.archives = ArchiveLimits{archive_max_size, cli.max_num_files_in_archive,
                               cli.archive_max_folders_count};
  }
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
  return s;
}

utils::Result<ScanConfig> from_cli_with_path(const cli::Cli& cli, const Settings& settings,
                                             std::filesystem::path path) {
  // The token is looked up (and logged) where the options before it all passed.
  if (settings.refused && settings.refused_before_token) {
    return std::unexpected(*settings.refused);
  }
  ScanConfig c = settings.config;
  c.cloud_token = cloudscan::config::CloudScanConfig::resolve_token(cli.cloud_assist);
  if (settings.refused) return std::unexpected(*settings.refused);
  c.scan_path = path;
  c.scan_roots = {std::move(path)};
  return c;
}

utils::Result<ScanConfig> from_cli_for_resident(const cli::Cli& cli, const Settings& settings) {
  auto c = from_cli_with_path(cli, settings, "/");
  if (!c) return c;
  c->canonical_report_paths = true;
  return c;
}

utils::Result<ScanConfig> from_cli(const cli::Cli& cli, const Settings& settings) {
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
    auto c = from_cli_with_path(cli, settings, "/");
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
  const char* not_scannable = nullptr;
  if (utils::glob::has_wildcard(target_text)) {
    auto resolved = ScanConfig::resolve_scan_paths(target_text);
    if (!resolved) return std::unexpected(resolved.error());
    roots = std::move(*resolved);
  } else if (target_exists(*target)) {
    roots.push_back(*target);
    // The walk keeps only regular files: a FIFO, socket or device named as the target would
    // otherwise give a run that found nothing and passes for clean.
    not_scannable = special_file_kind(*target);
    if (not_scannable != nullptr) {
      QV_WARN(kLog, "Scan target {} is {}, not a file or directory: not scanned", dbg(*target),
              not_scannable);
    }
  }

  const bool no_root = roots.empty();
  if (no_root) {
    QV_WARN(kLog, "Scan path does not exist or pattern matched no directories: {}", dbg(*target));
    roots.push_back(*target);
  }
  if (!(roots.size() == 1 && scanner::config::compare_paths(roots[0], *target) == 0)) {
    QV_INFO(kLog, "Expanded glob path {} to {} directories", dbg(*target), roots.size());
    for (const auto& r : roots) QV_DEBUG(kLog, "  scan root: {}", dbg(r));
  }

  auto c = from_cli_with_path(cli, settings, *target);
  if (!c) return c;
  c->no_root_readable = !no_root && std::all_of(roots.begin(), roots.end(), root_refused);
  c->scan_roots = std::move(roots);
  c->no_root_exists = no_root;
  c->no_root_scannable = not_scannable != nullptr;
  c->listing_base64 = cli.encode_b64_filenames;
  return c;
}

}  // namespace program::scan_config
