#include "scanner/scanner.hpp"

#include <sched.h>
#include <sys/stat.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <utility>

#include "filters/text.hpp"
#include "proc_stats/rss.hpp"
#include "progress/progress.hpp"
#include "scanner/cloud_steps.hpp"
#include "scanner/dazozavod_steps.hpp"
#include "scanner/fast_path.hpp"
#include "scanner/limits.hpp"
#include "scanner/perf_timings.hpp"
#include "shm_progress/shm_progress.hpp"
#include "signatures/loader.hpp"
#include "state_tracker/state_tracker.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "whitelist/whitelist.hpp"

namespace scanner {
namespace {

constexpr const char* kTarget = "quorvane::scanner";
constexpr std::string_view kDefaultHyperscanDir = "/var/halvexia/files/sigs/v1/tesmira/hyperscan";

std::string quoted(const std::filesystem::path& p) { return filters::text::quoted(p.native()); }

std::string errno_text(int e) {
  return std::generic_category().message(e) + fmt::format(" (os error {})", e);
}

// The CPU quota of the process's cgroup (v2 cpu.max), as a whole number of CPUs.
std::optional<std::size_t> cgroup_cpu_quota() {
  std::ifstream cg("/proc/self/cgroup");
  std::string line, rel;
  while (std::getline(cg, line)) {
    if (line.rfind("0::", 0) == 0) rel = line.substr(3);
  }
  if (rel.empty()) return std::nullopt;
  std::ifstream max("/sys/fs/cgroup" + rel + "/cpu.max");
  std::string quota, period;
  if (!(max >> quota >> period) || quota == "max") return std::nullopt;
  const double q = std::atof(quota.c_str()), p = std::atof(period.c_str());
  if (q <= 0 || p <= 0) return std::nullopt;
  return std::max<std::size_t>(1, static_cast<std::size_t>((q + p - 1) / p));
}

std::size_t available_cpus() {
  std::size_t n = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<std::size_t>(CPU_COUNT(&set));
  if (n == 0) n = std::max<long>(1, sysconf(_SC_NPROCESSORS_ONLN));
  if (auto q = cgroup_cpu_quota()) n = std::min(n, *q);
  return std::max<std::size_t>(1, n);
}

// What a worker gathers over its share of a group; joined in group order.
struct Accumulator {
  Detections detections;
  std::vector<result::ScanError> errors;
  PerfTimings timings;
  std::vector<dazozavod_steps::ScannedFile> scanned;  // only with the result cache

  void append(Accumulator&& r) {
    detections.insert(detections.end(), std::make_move_iterator(r.detections.begin()),
                      std::make_move_iterator(r.detections.end()));
    errors.insert(errors.end(), std::make_move_iterator(r.errors.begin()),
                  std::make_move_iterator(r.errors.end()));
    timings.add(r.timings);
    scanned.insert(scanned.end(), std::make_move_iterator(r.scanned.begin()),
                   std::make_move_iterator(r.scanned.end()));
  }
};

void add_timings(result::ScanResult& r, const PerfTimings& t) {
  r.deobfuscate_time += t.deobfuscate;
  r.scan_time_hs += t.scan_hs;
  r.smart_time_hs += t.smart_hs;
  r.scan_time_preg += t.scan_preg;
  r.smart_time_preg += t.smart_preg;
}

// One file's scan; an internal fault while scanning it is that file's error, so the rest
// of the run (and the other workers' results) survive it.
FileScanResult guarded_scan_file(const Scanner& s, const finder::FileEntry& entry,
                                 const config::ScanConfig& cfg) {
  try {
    return s.scan_file(entry, cfg);
  } catch (const std::exception& e) {
    QV_ERROR(kTarget, "Internal error while scanning {}: {}", quoted(entry.path), e.what());
    return std::unexpected(ScannerError{"Internal error while scanning file", e.what()});
  } catch (...) {
    QV_ERROR(kTarget, "Internal error while scanning {}", quoted(entry.path));
    return std::unexpected(ScannerError{"Internal error while scanning file", {}});
  }
}

// Runs `f` on the shared-memory progress writer under its lock, when there is one.
template <typename F>
void with_shm(const config::SharedShmProgress& shm, F&& f) {
  if (!shm) return;
  std::lock_guard lock(shm->mutex);
  if (shm->writer) f(*shm->writer);
}

}  // namespace

void update_shm_progress(const config::SharedShmProgress& shm, const std::filesystem::path& path,
                         std::uint64_t done, std::uint64_t total) {
  with_shm(shm, [&](shm_progress::ShmProgress& w) { w.update_scan(path.native(), done, total); });
}

std::uint8_t ext_order(const std::filesystem::path& path) {
  const std::string& text = path.native();
  const std::size_t slash = text.rfind('/');
  const std::string_view name = slash == std::string::npos
                                    ? std::string_view(text)
                                    : std::string_view(text).substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return 5;
  const std::string_view ext = name.substr(dot + 1);
  if (!filters::text::is_valid_utf8(ext)) return 5;
  const std::string e = filters::text::lower_extension(text);
  if (e == "php" || e == "php5" || e == "php7" || e == "phtml") return 0;
  if (e == "js") return 1;
  if (e == "htm" || e == "html") return 2;
  if (e == "css") return 3;
  return 4;
}

std::size_t batch_size_for(std::size_t total, std::size_t batch_size) {
  return std::max(std::min(total, limits::kMaxBatch), batch_size);
}

std::vector<std::size_t> plan_chunks(std::size_t total, std::size_t batch_size) {
  std::vector<std::size_t> out;
  const std::size_t b = std::max<std::size_t>(1, batch_size_for(total, batch_size));
  for (std::size_t done = 0; done < total; done += b) out.push_back(std::min(b, total - done));
  return out;
}

std::size_t worker_count(const config::ScanConfig& config) {
  if (config.threads) return *config.threads;
  if (config.parallel) return available_cpus();
  return 1;
}

Scanner::Scanner(Scanner&&) noexcept = default;
Scanner& Scanner::operator=(Scanner&&) noexcept = default;
Scanner::~Scanner() = default;

std::expected<Scanner, ScannerError> Scanner::create(config::ScanConfig config) {
  Scanner s;

  // Roots: the walk starts from the configured ones, containment uses canonical ones.
  s.scan_roots_ = config.scan_roots;
  for (const auto& root : config.scan_roots) {
    std::error_code ec;
    auto canon = std::filesystem::canonical(root, ec);
    if (ec) {
      QV_WARN(kTarget, "Failed to canonicalize scan path {}: {}", quoted(root),
              errno_text(ec.value()));
      continue;
    }
    QV_DEBUG(kTarget, "Canonical scan root: {}", quoted(canon));
    s.canonical_roots_.push_back(std::move(canon));
  }
  if (s.canonical_roots_.empty()) {
    QV_WARN(kTarget, "No valid scan paths after canonicalization (from {}), scan will find 0 files",
            quoted(config.scan_path));
    s.canonical_roots_.push_back(config.scan_path);
  }

  state_tracker::start_state("signature_loading");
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
  db.premerge_by_mode(config.mode);

  // Whitelist next to a named database.
  whitelist::OptionalWhitelist wl;
  if (config.avdb_path) {
    const auto candidate = config.avdb_path->parent_path() / "TESMIRA-WHITELIST.db";
    struct stat st;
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

  // File filter and its identical copy for the walk.
  auto ff = filters::FileFilter::new_filter(config.fast);
  ff.max_size = config.max_size;
  ff = std::move(ff)
           .with_skip_extensions(config.skip_extensions)
           .with_ignore_filename_patterns(config.ignore_filenames)
           .with_only_filepath_patterns(config.only_filepaths);
  ff.follow_symlinks = config.follow_symlinks;
  if (config.scan_extensions) ff = std::move(ff).with_extensions(*config.scan_extensions);
  s.walk_filter_ = ff;
  s.file_filter_ = std::move(ff);

  // The combined prefilter is built even when disabled; the pipeline then ignores it.
  auto prefilter = fast_path::build_prefilter(db);
  if (!prefilter) return std::unexpected(ScannerError{prefilter.error(), {}});
  s.prefilter_stage_ = std::move(*prefilter);
  if (config.disable_prefilter) {
    QV_INFO(
        kTarget,
        "AC prefilter DISABLED (--disable-prefilter): all patterns checked with PCRE2 directly");
  }

  state_tracker::start_state("prefilter_building");
  // Hyperscan and, only with it and a named database file, the inline-verify lookup.
  const std::filesystem::path hs_dir =
      config.hyperscan_db ? *config.hyperscan_db : std::filesystem::path(kDefaultHyperscanDir);
  {
    auto hs = fast_path::load_hyperscan(hs_dir, config.avdb_path, config.mode);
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
    s.halvex_filter_ = std::move(hf);
  }

  state_tracker::end_state();

  s.config_ = std::make_shared<const config::ScanConfig>(std::move(config));
  s.signature_db_ = std::make_shared<const signatures::loader::SignatureDatabase>(std::move(db));
  s.whitelist_ = std::make_shared<const whitelist::OptionalWhitelist>(std::move(wl));
  s.ignore_hashes_ = std::make_shared<const whitelist::IgnoreHashList>(std::move(ignore));
  s.inline_verify_stats_ = std::make_shared<InlineVerifyAggregateStats>();
  s.init_content_scanner();
  s.cloud_scanner_ = cloud_steps::make_cloud_scanner(*s.config_);
  return s;
}

std::expected<std::vector<std::filesystem::path>, ScannerError> Scanner::read_listing_file(
    const std::filesystem::path& listing, bool base64) {
  std::ifstream in;
  char buf[limits::kListingBuffer];
  in.rdbuf()->pubsetbuf(buf, sizeof buf);
  errno = 0;
  in.open(listing, std::ios::binary);
  if (!in) {
    const int e = errno ? errno : ENOENT;
    return std::unexpected(
        ScannerError{"Cannot open listing file: " + quoted(listing), errno_text(e)});
  }
  std::vector<std::filesystem::path> out;
  std::string line;
  std::size_t line_no = 0;
  while (std::getline(in, line)) {
    ++line_no;
    if (!filters::text::is_valid_utf8(line)) {
      return std::unexpected(
          ScannerError{fmt::format("Error reading listing file at line {}", line_no),
                       "stream did not contain valid UTF-8"});
    }
    const std::string_view t = utils::trim_unicode_whitespace(line);
    if (t.empty()) continue;
    std::string path_bytes;
    if (base64) {
      std::string decoded, err;
      if (!filters::text::base64_decode(t, decoded, err)) {
        QV_WARN(kTarget, "Skipping invalid base64 on line {}: {}", line_no, err);
        continue;
      }
      path_bytes = filters::text::lossy_utf8(decoded);
    } else {
      path_bytes.assign(t);
    }
    struct stat st;
    if (::stat(path_bytes.c_str(), &st) != 0) {
      QV_DEBUG(kTarget, "Listing file: path does not exist, skipping: {}",
               filters::text::quoted(path_bytes));
      continue;
    }
    out.emplace_back(std::move(path_bytes));
  }
  if (in.bad()) {
    return std::unexpected(ScannerError{
        fmt::format("Error reading listing file at line {}", line_no + 1), "read error"});
  }
  return out;
}

std::expected<result::ScanResult, ScannerError> Scanner::scan() const {
  const auto run_start = std::chrono::steady_clock::now();
  const config::ScanConfig& cfg = *config_;
  result::ScanResult result;
  result.scan_path = filters::text::lossy_utf8(cfg.scan_path.native());
  result.db_version = signature_db_->version;

  state_tracker::start_state("file_discovery");
  with_shm(cfg.shm_progress,
           [](shm_progress::ShmProgress& w) { w.set_stage(shm_progress::Stage::List); });

  // Discovery.
  const auto discovery_start = std::chrono::steady_clock::now();
  std::vector<std::filesystem::path> files;
  if (cfg.listing) {
    QV_INFO(kTarget, "Reading file listing from {}", quoted(*cfg.listing));
    auto listed = read_listing_file(*cfg.listing, cfg.listing_base64);
    if (!listed) {
      QV_WARN(kTarget, "Failed to read listing file: {}", listed.error().message);
      ScannerError failed("Failed to read listing file: " + listed.error().message);
      failed.causes = listed.error().causes;
      return std::unexpected(std::move(failed));
    }
    files = std::move(*listed);
  } else if (scan_roots_.size() == 1) {
    QV_INFO(kTarget, "Discovering files in {}", quoted(scan_roots_.front()));
    files = finder::Finder::find_paths(scan_roots_.front(), walk_filter_);
  } else {
    QV_INFO(kTarget, "Discovering files in {} directories (from glob {})", scan_roots_.size(),
            quoted(cfg.scan_path));
    for (const auto& root : scan_roots_) {
      QV_DEBUG(kTarget, "Walking {}", quoted(root));
      auto part = finder::Finder::find_paths(root, walk_filter_);
      files.insert(files.end(), std::make_move_iterator(part.begin()),
                   std::make_move_iterator(part.end()));
    }
  }
  result.finder_time = std::chrono::steady_clock::now() - discovery_start;
  QV_INFO(kTarget, "Found {} files to scan", files.size());

  if (halvex_filter_) {
    const std::size_t before = files.size();
    std::erase_if(files, [&](const std::filesystem::path& p) {
      return filters::halvex::should_skip(
          halvex_filter_->check(filters::text::lossy_utf8(p.native())));
    });
    if (files.size() != before) {
      QV_INFO(kTarget, "Halvex filter: {} files excluded from scanning", before - files.size());
    }
  }

  const std::size_t total = files.size();
  result.total_files = total;
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return ext_order(a) < ext_order(b); });
  state_tracker::end_state();
  const std::size_t batch = std::max<std::size_t>(1, batch_size_for(total, cfg.batch_size));

  progress::Progress progress(total, cfg.quiet || cfg.detached_scan_id.has_value());
  if (cfg.progress_file) progress.set_progress_file(*cfg.progress_file);
  state_tracker::start_state("file_scanning");
  with_shm(cfg.shm_progress, [&](shm_progress::ShmProgress& w) {
    w.reset_scan_timer();
    w.set_stage(shm_progress::Stage::Scan);
    w.set_files_total(total);
  });

  // Workers.
  const std::size_t workers = worker_count(cfg);
  std::unique_ptr<tbb::global_control> allow;
  std::unique_ptr<tbb::task_arena> pool;
  if (workers >= 2) {
    QV_INFO(kTarget, "Scanning with {} parallel threads", workers);
    try {
      // --jobs may ask for more threads than the machine has CPUs.
      allow = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                    workers);
      pool = std::make_unique<tbb::task_arena>(static_cast<int>(workers));
      pool->initialize();
    } catch (const std::exception& e) {
      QV_WARN(kTarget, "Failed to create thread pool: {}. Falling back to sequential.", e.what());
      pool.reset();
    }
  }

  std::atomic<std::uint64_t> done{0};
  Detections run_detections;
  run_detections.reserve(std::max<std::size_t>(64, total / 100));

  auto cache = dazozavod_steps::CacheRun::open(*this);

  auto scan_one = [&](Accumulator& acc, const finder::FileEntry& entry) {
    const std::uint64_t d_count = done.fetch_add(1, std::memory_order_relaxed) + 1;
    progress.update_scan(entry.path);
    update_shm_progress(cfg.shm_progress, entry.path, d_count, total);
    dazozavod_steps::ScanNote note(cache.has_value());
    auto r = guarded_scan_file(*this, entry, cfg);
    note.keep(entry, r, acc.scanned);
    if (r) {
      if (*r) {
        for (const auto& d : **r) {
          const bool malware = d.kind == detection::DetectionKind::PhpMalware ||
                               d.kind == detection::DetectionKind::JsMalware ||
                               d.kind == detection::DetectionKind::CloudHash;
          (malware ? progress.malware_findings : progress.other_findings)
              .fetch_add(1, std::memory_order_relaxed);
        }
        for (auto& d : **r) acc.detections.push_back(std::move(d));
      }
    } else {
      // The file still counts as done, but the failure is kept: a file that could not be
      // read was not scanned, and the report must say so.
      acc.errors.push_back(
          result::ScanError{filters::text::lossy_utf8(entry.path.native()), r.error().chain()});
    }
  };

  auto scan_group = [&](std::vector<finder::FileEntry>& group) {
    Accumulator acc;
    if (!pool) {
      for (const auto& e : group) scan_one(acc, e);
      acc.timings.add(take_perf_timings());
    } else {
      acc = pool->execute([&] {
        return tbb::parallel_reduce(
            tbb::blocked_range<std::size_t>(0, group.size(), 1), Accumulator{},
            [&](const tbb::blocked_range<std::size_t>& r, Accumulator a) {
              for (std::size_t i = r.begin(); i != r.end(); ++i) {
                scan_one(a, group[i]);
                a.timings.add(take_perf_timings());
              }
              return a;
            },
            [](Accumulator l, Accumulator r) {
              l.append(std::move(r));
              return l;
            });
      });
    }
    add_timings(result, acc.timings);
    result.errors.insert(result.errors.end(), std::make_move_iterator(acc.errors.begin()),
                         std::make_move_iterator(acc.errors.end()));
    if (cache) cache->record_dazozavod_results(acc.scanned);
    run_detections.insert(run_detections.end(), std::make_move_iterator(acc.detections.begin()),
                          std::make_move_iterator(acc.detections.end()));
  };

  if (cloud_scanner_) QV_INFO(kTarget, "Cloud-assisted scanning enabled");
  auto instant_scan = cloud_steps::start_instant_scan(cfg);
  const cloud_steps::PrepassContext prepass{
      result, [this](const std::filesystem::path& p) { return resolve_report_path(p).native(); },
      [&](const finder::FileEntry& e) {
        const std::uint64_t d_count = done.fetch_add(1, std::memory_order_relaxed) + 1;
        progress.update_scan(e.path);
        update_shm_progress(cfg.shm_progress, e.path, d_count, total);
      }};

  // Batch pipeline: stat, (hash check), (cache decision), scan. Each later stage waits for
  // at least `batch` entries, except after the last chunk.
  std::vector<finder::FileEntry> pending, hashed, to_scan;
  pending.reserve(batch);
  std::size_t start = 0;
  for (const std::size_t chunk : plan_chunks(total, cfg.batch_size)) {
    const std::size_t end = start + chunk;
    const bool last = end == total;
    for (std::size_t i = start; i < end; ++i) {
      struct statx st;
      if (const int e = finder::stat_path(files[i], st); e != 0) {
        const std::string msg = errno_text(e);
        QV_DEBUG(kTarget, "Failed to stat file {}: {}", quoted(files[i]), msg);
        result.errors.push_back(
            result::ScanError{filters::text::lossy_utf8(files[i].native()), msg});
        const std::uint64_t d_count = done.fetch_add(1, std::memory_order_relaxed) + 1;
        progress.update_scan(files[i]);
        update_shm_progress(cfg.shm_progress, files[i], d_count, total);
        continue;
      }
      pending.push_back(finder::FileEntry::from_metadata(files[i], st, false));
    }
    if (pending.size() >= batch || last) {
      cloud_steps::hash_prepass(cloud_scanner_, pending, hashed, prepass);
    }
    if (hashed.size() >= batch || last) {
      if (cache) {
        cache->decide(hashed, to_scan, run_detections, [&](const finder::FileEntry& e) {
          const std::uint64_t d_count = done.fetch_add(1, std::memory_order_relaxed) + 1;
          progress.update_scan(e.path);
          update_shm_progress(cfg.shm_progress, e.path, d_count, total);
        });
      } else {
        to_scan.insert(to_scan.end(), std::make_move_iterator(hashed.begin()),
                       std::make_move_iterator(hashed.end()));
      }
      hashed.clear();
    }
    if (to_scan.size() >= batch || last) {
      const std::size_t group_first = run_detections.size();
      scan_group(to_scan);
      cloud_steps::submit_detections_to_cis(instant_scan.get(),
                                            std::span(run_detections).subspan(group_first));
      to_scan.clear();
      to_scan.shrink_to_fit();
    }
    start = end;
  }
  if (cache) std::move(*cache).finish();

  progress.done();
  with_shm(cfg.shm_progress, [](shm_progress::ShmProgress& w) { w.done(); });
  state_tracker::end_state();

  cloud_steps::finish_instant_scan(std::move(instant_scan), run_detections);

  state_tracker::start_state("result_processing");
  for (auto& d : run_detections) result.add_detection(std::move(d));
  result.scan_time = std::chrono::steady_clock::now() - run_start;
  result.scanned_files = done.load();
  result.skipped_size = result.skipped_smart = result.skipped_early_hs = 0;
  if (has_unmerged_lookup_) inline_verify_stats_->report();
  state_tracker::end_state();
  state_tracker::finalize();
  return result;
}

}  // namespace scanner
