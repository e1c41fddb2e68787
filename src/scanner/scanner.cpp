/*
 * Builds the scan engine in two steps and supplies the small planning helpers that scan runs use.
 * create_targets resolves the roots and makes the file filters, then takes over the configuration;
 * build_engine reads that stored configuration, loads signatures, whitelist and matching stages,
 * and ends by building the content pipeline over them, so the order of the two is fixed. Log lines
 * made in the first step are held in target_lines_ until the second writes or drops them. The free
 * functions decide progress updates, extension ranks, batch sizes and thread counts without
 * touching the engine, and read_listing_file turns a list of paths into scan input.
 */
#include "scanner/scanner.hpp"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <utility>

#include "proc_stats/rss.hpp"
#include "scanner/limits.hpp"
#include "scanner/scan_run_internal.hpp"
#include "scanner_cloud_steps/cloud_steps.hpp"
#include "scanner_fast_path/fast_path.hpp"
#include "shm_progress/shm_progress.hpp"
#include "signatures/loader.hpp"
#include "state_tracker/state_tracker.hpp"
#include "utils/base64.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "whitelist/whitelist.hpp"

namespace scanner {
namespace {

constexpr const char* kTarget = "quorvane::scanner";
constexpr std::string_view kDefaultHyperscanDir = "/var/halvexia/files/sigs/v1/tesmira/hyperscan";

std::string quoted(const std::filesystem::path& p) { return utils::debug_quoted(p.native()); }

// The CPU quota of the process's cgroup (v2 cpu.max), as a whole number of CPUs.
std::optional<std::size_t> cgroup_cpu_quota() {
  std::ifstream cg("/proc/self/cgroup");
  std::string line, rel;
  while (std::getline(cg, line)) {
    // The v2 hierarchy is the entry that starts with "0::"; cutting those three characters leaves
    // a path with its leading slash, ready to append to the mount point. Without such an entry
    // there is no quota to report.
    if (line.rfind("0::", 0) == 0) rel = line.substr(3);
  }
  if (rel.empty()) return std::nullopt;
  std::ifstream max("/sys/fs/cgroup" + rel + "/cpu.max");
  std::string quota, period;
  // cpu.max holds two fields, quota and period, and the word "max" as quota means unlimited.
  if (!(max >> quota >> period) || quota == "max") return std::nullopt;
  const double q = std::atof(quota.c_str()), p = std::atof(period.c_str());
  if (q <= 0 || p <= 0) return std::nullopt;
  // Rounds up, so a partial CPU still counts: quota 150000 with period 100000 gives 249999 /
  // 100000, cut to 2, and quota 50000 gives 1.
  return std::max<std::size_t>(1, static_cast<std::size_t>((q + p - 1) / p));
}

// Starts from the affinity mask, which can be smaller than the machine, and lets the cgroup quota
// lower the count further but never raise it. The result is at least 1.
std::size_t available_cpus() {
  std::size_t n = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<std::size_t>(CPU_COUNT(&set));
  // Reached when the affinity call fails, for instance because the kernel's mask does not fit
  // cpu_set_t. sysconf may answer -1, which the signed max turns into 1 before the conversion to
  // an unsigned type.
  if (n == 0) n = std::max<long>(1, sysconf(_SC_NPROCESSORS_ONLN));
  if (auto q = cgroup_cpu_quota()) n = std::min(n, *q);
  return std::max<std::size_t>(1, n);
}

}  // namespace

void update_shm_progress(const config::SharedShmProgress& shm, const std::filesystem::path& path,
                         std::uint64_t done, std::uint64_t total) {
  if (!shm) return;
  // A rewrite serialises the record and the whole segment under one lock shared by every
  // worker: per file it cost more than scanning a small file. Readers poll the segment, so a
  // few updates a second say as much; the last file is always written, so the record the
  // run leaves names it.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  std::int64_t due = shm->next_file_update.load(std::memory_order_relaxed);
  // Also true when total is 0. The last file skips the time check and leaves the deadline as it
  // is.
  const bool last = done >= total;
  if (!last) {
    if (now < due) return;
    const std::int64_t next =
        now + std::chrono::duration_cast<std::chrono::nanoseconds>(kShmFileUpdateInterval).count();
    // One of the workers that find it due takes the update.
    if (!shm->next_file_update.compare_exchange_strong(due, next, std::memory_order_relaxed)) {
      return;
    }
  }
  utils::MutexLock lock(shm->mutex);
  if (shm->writer) shm->writer->update_scan(path.native(), done, total);
}

// Ranks a path by its extension, from 0 for PHP to 4 for other extensions and 5 for none. Only the
// last path component is searched for the dot, so "/a/b.d/README" gets 5 and not the rank of a
// "d/README" extension.
std::uint8_t ext_order(std::string_view text) {
  const std::size_t slash = text.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A leading dot alone marks a hidden file, not an extension: ".htaccess" gets 5, while ".a.js"
  // goes on to rank 1.
  if (dot == std::string_view::npos || dot == 0) return 5;
  const std::string_view ext = name.substr(dot + 1);
  if (!utils::utf8_valid(ext)) return 5;
  const std::string e = utils::lower_extension(text);
  if (e == "php" || e == "php5" || e == "php7" || e == "phtml") return 0;
  if (e == "js") return 1;
  if (e == "htm" || e == "html") return 2;
  if (e == "css") return 3;
  return 4;
}

// kMaxBatch caps only the size derived from total; a larger batch_size overrides both. With total
// 10 and batch_size 50 the answer is 50, so callers must still clip to the files they have.
std::size_t batch_size_for(std::size_t total, std::size_t batch_size) {
  return std::max(std::min(total, limits::kMaxBatch), batch_size);
}

std::vector<std::size_t> plan_chunks(std::size_t total, std::size_t batch_size) {
  std::vector<std::size_t> out;
  // The lower bound of 1 keeps the loop's step from being zero, which would never reach total.
  const std::size_t b = std::max<std::size_t>(1, batch_size_for(total, batch_size));
  // The sizes add up to total and only the last chunk can be shorter: a step of 4 over 10 files
  // gives 4, 4, 2. A total of 0 gives no chunks.
  for (std::size_t done = 0; done < total; done += b) out.push_back(std::min(b, total - done));
  return out;
}

// An explicit thread count wins over the parallel flag and is returned as given, without being
// limited to the CPUs available.
std::size_t worker_count(const config::ScanConfig& config) {
  if (config.threads) return *config.threads;
  if (config.parallel) return available_cpus();
  return 1;
}

// These are defaulted here and not in the header because the header only forward-declares
// HeldLines, and the unique_ptr to it needs the complete type to destroy it.
Scanner::Scanner(Scanner&&) noexcept = default;
Scanner& Scanner::operator=(Scanner&&) noexcept = default;
Scanner::~Scanner() = default;

// The scanner stays in the same local object through both steps and is moved out only once the
// engine is built.
utils::Result<Scanner> Scanner::create(config::ScanConfig config) {
  Scanner s = create_targets(std::move(config));
  if (auto built = s.build_engine(); !built) return std::unexpected(std::move(built.error()));
  return s;
}

Scanner Scanner::create_targets(config::ScanConfig config) {
  Scanner s;

  // Roots: the walk starts from the configured ones, containment uses canonical ones.
  s.scan_roots_ = config.scan_roots;
  for (const auto& root : config.scan_roots) {
    std::error_code ec;
    auto canon = std::filesystem::canonical(root, ec);
    // canonical() can fail on paths beyond the system's length limit, so those get a second
    // resolver. If that one fails too, ec stays set and the root is skipped below like any other
    // failure.
    if (ec == std::errc::filename_too_long) {
      if (auto whole = finder::canonical_any_length(root.native())) {
        canon = std::move(*whole);
        ec.clear();
      }
    }
    if (ec) {
      QV_WARN(kTarget, "Failed to canonicalize scan path {}: {}", quoted(root),
              utils::errno_text(ec.value()));
      continue;
    }
    QV_DEBUG(kTarget, "Canonical scan root: {}", quoted(canon));
    // Records the root both as configured and as resolved, so this must come before canon is moved
    // into the list.
    s.root_dirs_.add(root.native(), canon.native());
    s.canonical_roots_.push_back(std::move(canon));
  }
  if (s.canonical_roots_.empty()) {
    QV_WARN(kTarget, "No valid scan paths after canonicalization (from {}), scan will find 0 files",
            quoted(config.scan_path));
    // Keeps canonical_roots_ from being empty. The path goes in unresolved, and root_dirs_ gets no
    // entry for it.
    s.canonical_roots_.push_back(config.scan_path);
  }

  // File filter and its identical copy for the walk. They were always made after the
  // signature database, and so come their lines: held until then.
  s.target_lines_ = std::make_unique<utils::log::HeldLines>();
  {
    const utils::log::HoldLines hold(*s.target_lines_);
    auto ff = filters::FileFilter::new_filter(config.fast);
    ff.max_size = config.max_size;
    ff.archive_max_size = config.archive_max_size;
    ff = std::move(ff)
             .with_skip_extensions(config.skip_extensions)
             .with_ignore_filename_patterns(config.ignore_filenames)
             .with_only_filepath_patterns(config.only_filepaths);
    ff.follow_symlinks = config.follow_symlinks;
    if (config.scan_extensions) ff = std::move(ff).with_extensions(*config.scan_extensions);
    // The copy has to be taken before the next line moves the filter away.
    s.walk_filter_ = ff;
    s.file_filter_ = std::move(ff);
  }
  // Comes last because the steps above still read config; from here on it is shared and const.
  s.config_ = std::make_shared<const config::ScanConfig>(std::move(config));
  return s;
}

utils::Result<void> Scanner::build_engine() {
  Scanner& s = *this;
  const config::ScanConfig& config = *config_;
  // An engine that fails ends the run before the filters' lines had their turn.
  struct DropHeld {
    // A reference to the member, so the destructor sees its state at exit. An early return finds
    // the lines still held and discards them; after a normal pass the pointer is already null and
    // nothing happens.
    std::unique_ptr<utils::log::HeldLines>& lines;
    ~DropHeld() {
      if (lines) lines->discard();
      lines.reset();
    }
  } drop_held{target_lines_};

  state_tracker::start_state("signature_loading");
  // Hyperscan and, only with it and a named database file, the inline-verify lookup: they
  // depend on nothing built below, so they load meanwhile; their lines come at their turn.
  const std::filesystem::path hs_dir =
      config.hyperscan_db ? *config.hyperscan_db : std::filesystem::path(kDefaultHyperscanDir);
  fast_path::HyperscanLoading hyperscan(hs_dir, config.avdb_path, config.mode);

  // Signature database.
  signatures::loader::SignatureDatabase db;
  if (config.avdb_path) {
    QV_INFO(kTarget, "Loading external signature database from {}", quoted(*config.avdb_path));
    auto loaded = signatures::loader::SignatureDatabase::load_from_file(*config.avdb_path);
    if (!loaded) {
      return std::unexpected(loaded.error().wrap("Failed to load signature database from " +
                                                 quoted(*config.avdb_path)));
    }
    db = std::move(*loaded);
  } else {
    QV_INFO(kTarget, "Using built-in signatures");
    db = signatures::loader::SignatureDatabase::builtin();
  }
  QV_INFO(kTarget, "Malware signatures: {} (compiled: {})", db.raw_malware_total(),
          db.compiled_malware_total());
  proc_stats::log_rss("after signature loading");
  // Must run before the prefilter is built from db and before db is put behind a pointer to const.
  db.premerge_by_mode(config.mode);

  // Whitelist next to a named database.
  whitelist::OptionalWhitelist wl;
  if (config.avdb_path) {
    // For a database given as a bare file name parent_path() is empty, so the whitelist is looked
    // for in the working directory.
    const auto candidate = config.avdb_path->parent_path() / "TESMIRA-WHITELIST.db";
    struct stat st;
    // A failed stat for whatever reason counts as no whitelist: wl stays empty and the engine is
    // still built.
    if (::stat(candidate.c_str(), &st) != 0) {
      QV_DEBUG(kTarget, "Whitelist not found at {}", quoted(candidate));
    } else {
      wl = whitelist::OptionalWhitelist::load_if_exists(candidate);
      if (wl.has_value()) {
        QV_INFO(kTarget, "Whitelist loaded with {} known files", wl.get()->record_count());
      }
    }
  }
  auto ignore = whitelist::IgnoreHashList::load_default();
  if (!ignore.empty()) {
    QV_INFO(kTarget, "Ignore-hash list loaded with {} SHA256 hashes", ignore.size());
  }

  // The file filters' lines (made with the roots).
  s.target_lines_->release();
  s.target_lines_.reset();

  // The combined prefilter is built even when disabled; the pipeline then ignores it.
  auto prefilter = fast_path::build_prefilter(db);
  if (!prefilter) return std::unexpected(std::move(prefilter.error()));
  s.prefilter_stage_ = std::move(*prefilter);
  if (config.disable_prefilter) {
    QV_INFO(
        kTarget,
        "AC prefilter DISABLED (--disable-prefilter): all patterns checked with PCRE2 directly");
  }

  state_tracker::start_state("prefilter_building");
  {
    // Collects the load begun at the top of this method. The stage has to be in place before
    // init_content_scanner builds the pipeline.
    auto hs = hyperscan.finish();
    s.hyperscan_stage_ = std::move(hs.stage);
    s.has_unmerged_lookup_ = hs.inline_verify;
  }

  if (config.smart) QV_INFO(kTarget, "Smart mode enabled: will skip non-critical files");

  if (config.use_filters) {
    auto hf = filters::halvex::HalvexFilter::new_filter();
    if (!hf.enabled()) {
      QV_DEBUG(kTarget, "Halvex filter disabled: no filter config files found");
    } else {
      QV_INFO(kTarget, "Halvex filter enabled: will skip .log, .ini, and other internal patterns");
    }
    // Stored even when the filter found no configuration, so a non-null halvex_filter() does not
    // mean it is enabled.
    s.halvex_filter_ = std::move(hf);
  }

  state_tracker::end_state();

  // db is moved only now because the prefilter build above still takes it by name.
  s.signature_db_ = std::make_shared<const signatures::loader::SignatureDatabase>(std::move(db));
  s.whitelist_ = std::make_shared<const whitelist::OptionalWhitelist>(std::move(wl));
  s.ignore_hashes_ = std::make_shared<const whitelist::IgnoreHashList>(std::move(ignore));
  s.inline_verify_stats_ = std::make_shared<InlineVerifyAggregateStats>();
  // Needs the members assigned above, so a new component of the pipeline must be set before this
  // call.
  s.init_content_scanner();
  s.cloud_scanner_ = cloud_steps::make_cloud_scanner(*s.config_);
  return {};
}

// Keeps the order of the listing. A bad base64 line, a NUL byte or a path that cannot be examined
// costs only that line, while invalid UTF-8 or a read error fails the whole call and drops the
// paths gathered so far.
utils::Result<std::vector<std::filesystem::path>> Scanner::read_listing_file(
    const std::filesystem::path& listing, bool base64) {
  std::ifstream in;
  char buf[limits::kListingBuffer];
  // The buffer is set before open() because a file stream may ignore one given after it has been
  // opened.
  in.rdbuf()->pubsetbuf(buf, sizeof buf);
  // Cleared so that an old value is not reported as the reason; if the open fails without setting
  // errno, ENOENT is used.
  errno = 0;
  in.open(listing, std::ios::binary);
  if (!in) {
    const int e = errno ? errno : ENOENT;
    return std::unexpected(
        utils::Error{"Cannot open listing file: " + quoted(listing), utils::errno_text(e)});
  }
  std::vector<std::filesystem::path> out;
  std::unordered_set<std::string> seen;
  std::string line;
  std::size_t line_no = 0;
  while (std::getline(in, line)) {
    ++line_no;
    // Checked on the raw line, so it applies to base64 listings as well, before any decoding.
    if (!utils::utf8_valid(line)) {
      return std::unexpected(
          utils::Error{fmt::format("Error reading listing file at line {}", line_no),
                       "stream did not contain valid UTF-8"});
    }
    // Trimming also strips whitespace that belongs to a plain path; the base64 form can carry such
    // names intact.
    const std::string_view t = utils::trim_unicode_whitespace(line);
    if (t.empty()) continue;
    std::string path_bytes;
    if (base64) {
      auto decoded = utils::base64::decode_strict(t);
      if (!decoded) {
        QV_WARN(kTarget, "Skipping invalid base64 on line {}: {}", line_no,
                utils::base64::describe(decoded.error()));
        continue;
      }
      // The raw bytes: the base64 form exists for names that are not UTF-8.
      path_bytes = std::move(*decoded);
    } else {
      path_bytes.assign(t);
    }
    // A NUL byte would cut the path short and name a different file.
    if (path_bytes.find('\0') != std::string::npos) {
      QV_WARN(kTarget, "Skipping listing line {}: the path contains a NUL byte", line_no);
      continue;
    }
    struct stat st;
    if (finder::stat_any_length(path_bytes, st, true) != 0) {
      QV_DEBUG(kTarget, "Listing file: path does not exist, skipping: {}",
               utils::debug_quoted(path_bytes));
      continue;
    }
    // Compares bytes, not files: "/a/b" and "/a//b" both stay. The set keeps its own copy, which
    // is why path_bytes can be moved on the next line.
    if (!seen.insert(path_bytes).second) continue;  // listed before: scanned once
    out.emplace_back(std::move(path_bytes));
  }
  if (in.bad()) {
    return std::unexpected(utils::Error{
        fmt::format("Error reading listing file at line {}", line_no + 1), "read error"});
  }
  return out;
}

}  // namespace scanner
