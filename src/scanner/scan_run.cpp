// Scanner::scan, one normal scan of the configured target, as the steps of a ScanRun:
// discovery, host-list exclusion, the extension order, then the batch pipeline (stat, hash
// check, cache decision, scan, instant-scan upload) and the summing up. The run lives on the
// calling thread; scan_one runs on the worker threads and touches only the counters, the progress
// outputs and the accumulator it is handed.
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "progress/progress.hpp"
#include "scanner/cloud_steps.hpp"
#include "scanner/dazozavod_steps.hpp"
#include "scanner/perf_timings.hpp"
#include "scanner/scan_run_internal.hpp"
#include "scanner/scanner.hpp"
#include "shm_progress/shm_progress.hpp"
#include "signatures/loader.hpp"
#include "state_tracker/state_tracker.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace scanner {
namespace {

constexpr const char* kTarget = "quorvane::scanner";
constexpr std::size_t kWorkersPerCpu = 4;

std::string quoted(const std::filesystem::path& p) { return utils::debug_quoted(p.native()); }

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

// Runs `f` on the shared-memory progress writer under its lock, when there is one.
template <typename F>
void with_shm(const config::SharedShmProgress& shm, F&& f) {
  if (!shm) return;
  std::lock_guard lock(shm->mutex);
  if (shm->writer) f(*shm->writer);
}

}  // namespace

class ScanRun {
 public:
  explicit ScanRun(const Scanner& scanner)
      : scanner_(scanner), cfg_(*scanner.config_), run_start_(std::chrono::steady_clock::now()) {
    result_.scan_path = utils::utf8_lossy(cfg_.scan_path.native(), utils::Utf8Repair::kPerByte);
    result_.db_version = scanner.signature_db_->version;
  }

  std::expected<result::ScanResult, ScannerError> run() {
    state_tracker::start_state("file_discovery");
    with_shm(cfg_.shm_progress,
             [](shm_progress::ShmProgress& w) { w.set_stage(shm_progress::Stage::List); });
    auto files = discover_files();
    if (!files) return std::unexpected(std::move(files.error()));
    drop_host_excluded(*files);
    total_ = files->size();
    result_.total_files = total_;
    sort_by_extension(*files);
    state_tracker::end_state();

    if (scanner_.cloud_scanner_) QV_INFO(kTarget, "Cloud-assisted scanning enabled");
    instant_scan_ = cloud_steps::start_instant_scan(cfg_);
    cache_ = dazozavod_steps::CacheRun::open(scanner_);
    start_progress();
    start_workers();
    run_batches(*files);
    finish_progress();
    cloud_steps::finish_instant_scan(std::move(instant_scan_), run_detections_);
    return finish();
  }

 private:
  // The listing file, the one scan root or every root a glob target expanded to.
  std::expected<std::vector<std::filesystem::path>, ScannerError> discover_files() {
    const auto discovery_start = std::chrono::steady_clock::now();
    std::vector<std::filesystem::path> files;
    if (cfg_.listing) {
      QV_INFO(kTarget, "Reading file listing from {}", quoted(*cfg_.listing));
      auto listed = Scanner::read_listing_file(*cfg_.listing, cfg_.listing_base64);
      if (!listed) {
        QV_WARN(kTarget, "Failed to read listing file: {}", listed.error().message);
        ScannerError failed("Failed to read listing file: " + listed.error().message);
        failed.causes = listed.error().causes;
        return std::unexpected(std::move(failed));
      }
      files = std::move(*listed);
    } else if (scanner_.scan_roots_.size() == 1) {
      QV_INFO(kTarget, "Discovering files in {}", quoted(scanner_.scan_roots_.front()));
      files = finder::Finder::find_paths(scanner_.scan_roots_.front(), scanner_.walk_filter_,
                                         &walk_report_);
    } else {
      QV_INFO(kTarget, "Discovering files in {} directories (from glob {})",
              scanner_.scan_roots_.size(), quoted(cfg_.scan_path));
      for (const auto& root : scanner_.scan_roots_) {
        QV_DEBUG(kTarget, "Walking {}", quoted(root));
        auto part = finder::Finder::find_paths(root, scanner_.walk_filter_, &walk_report_);
        files.insert(files.end(), std::make_move_iterator(part.begin()),
                     std::make_move_iterator(part.end()));
      }
    }
    // A folder or file the walk could not look into was not scanned: the report says so.
    for (const auto& [path, e] : walk_report_.unreadable) {
      result_.errors.push_back(
          result::ScanError{utils::utf8_lossy(path.native(), utils::Utf8Repair::kPerByte),
                            "Cannot read: " + utils::errno_text(e)});
    }
    skipped_size_.fetch_add(walk_report_.skipped_size, std::memory_order_relaxed);
    result_.finder_time = std::chrono::steady_clock::now() - discovery_start;
    QV_INFO(kTarget, "Found {} files to scan", files.size());
    return files;
  }

  // The host product's exclusion list (halvex), when one is loaded.
  void drop_host_excluded(std::vector<std::filesystem::path>& files) const {
    if (!scanner_.halvex_filter_) return;
    const std::size_t before = files.size();
    std::erase_if(files, [&](const std::filesystem::path& p) {
      return filters::halvex::should_skip(scanner_.halvex_filter_->check(
          utils::utf8_lossy(p.native(), utils::Utf8Repair::kPerByte)));
    });
    if (files.size() != before) {
      QV_INFO(kTarget, "Halvex filter: {} files excluded from scanning", before - files.size());
    }
  }

  // PHP first, then JavaScript, HTML, CSS, the rest. The key is computed once per file (it
  // lower-cases the extension); the sort compares keys only, so it orders exactly as a sort on
  // ext_order itself would.
  static void sort_by_extension(std::vector<std::filesystem::path>& files) {
    std::vector<std::pair<std::uint8_t, std::filesystem::path>> keyed;
    keyed.reserve(files.size());
    for (auto& f : files) keyed.emplace_back(ext_order(f), std::move(f));
    std::sort(keyed.begin(), keyed.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < files.size(); ++i) files[i] = std::move(keyed[i].second);
  }

  void start_progress() {
    batch_ = std::max<std::size_t>(1, batch_size_for(total_, cfg_.batch_size));
    progress_.emplace(total_, cfg_.quiet || cfg_.detached_scan_id.has_value());
    if (cfg_.progress_file) progress_->set_progress_file(*cfg_.progress_file);
    state_tracker::start_state("file_scanning");
    with_shm(cfg_.shm_progress, [&](shm_progress::ShmProgress& w) {
      w.reset_scan_timer();
      w.set_stage(shm_progress::Stage::Scan);
      w.set_files_total(total_);
    });
    run_detections_.reserve(std::max<std::size_t>(64, total_ / 100));
  }

  // A thread pool for two or more workers; without one the files are scanned in order here.
  void start_workers() {
    std::size_t workers = worker_count(cfg_);
    // Threads past a small multiple of the CPUs only cost memory, and enough of them make
    // thread creation fail mid-run; more threads than files do nothing.
    const std::size_t cpus = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t cap = cpus * kWorkersPerCpu;
    if (workers > cap) {
      QV_WARN(kTarget, "--jobs {} is more than this machine can use; scanning with {} threads",
              workers, cap);
      workers = cap;
    }
    workers = std::min(workers, std::max<std::size_t>(1, total_));
    if (workers < 2) return;
    QV_INFO(kTarget, "Scanning with {} parallel threads", workers);
    try {
      // --jobs may ask for more threads than the machine has CPUs.
      allow_ = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                     workers);
      pool_ = std::make_unique<tbb::task_arena>(static_cast<int>(workers));
      pool_->initialize();
    } catch (const std::exception& e) {
      QV_WARN(kTarget, "Failed to create thread pool: {}. Falling back to sequential.", e.what());
      pool_.reset();
    }
  }

  // Batch pipeline: stat, hash check, cache decision, scan. Each later step waits for at
  // least `batch_` entries, except after the last chunk.
  void run_batches(const std::vector<std::filesystem::path>& files) {
    std::vector<finder::FileEntry> pending, hashed, to_scan;
    pending.reserve(batch_);
    std::size_t start = 0;
    for (const std::size_t chunk : plan_chunks(total_, cfg_.batch_size)) {
      const std::size_t end = start + chunk;
      const bool last = end == total_;
      stat_files(files, start, end, pending);
      if (pending.size() >= batch_ || last) hash_check(pending, hashed);
      if (hashed.size() >= batch_ || last) cache_decision(hashed, to_scan);
      if (to_scan.size() >= batch_ || last) {
        const std::size_t group_first = run_detections_.size();
        scan_batch(to_scan);
        submit_for_instant_scan(group_first, to_scan);
        to_scan.clear();
        to_scan.shrink_to_fit();
      }
      start = end;
    }
  }

  // Step 1: metadata of files[start, end) into `pending`; a file that cannot be stat'ed is
  // done, with its error.
  void stat_files(const std::vector<std::filesystem::path>& files, std::size_t start,
                  std::size_t end, std::vector<finder::FileEntry>& pending) {
    for (std::size_t i = start; i < end; ++i) {
      struct statx st;
      if (const int e = finder::stat_path(files[i], st); e != 0) {
        const std::string msg = utils::errno_text(e);
        QV_DEBUG(kTarget, "Failed to stat file {}: {}", quoted(files[i]), msg);
        result_.errors.push_back(result::ScanError{
            utils::utf8_lossy(files[i].native(), utils::Utf8Repair::kPerByte), msg});
        failed_.fetch_add(1, std::memory_order_relaxed);
        count_done(files[i]);
        continue;
      }
      pending.push_back(finder::FileEntry::from_metadata(files[i], st, false));
    }
  }

  // Step 2: the cloud hash check settles the files the service knows; the rest go on to
  // `hashed`.
  void hash_check(std::vector<finder::FileEntry>& pending, std::vector<finder::FileEntry>& hashed) {
    const cloud_steps::PrepassContext prepass{
        result_,
        [this](const std::filesystem::path& p) { return scanner_.resolve_report_path(p).native(); },
        [this](const finder::FileEntry& e) { count_done(e.path); }};
    cloud_steps::hash_prepass(scanner_.cloud_scanner_, pending, hashed, prepass);
  }

  // Step 3: the result cache skips unchanged files (their findings replayed); without a cache
  // every file is scanned.
  void cache_decision(std::vector<finder::FileEntry>& hashed,
                      std::vector<finder::FileEntry>& to_scan) {
    if (cache_) {
      cache_->decide(
          hashed, to_scan, run_detections_,
          [this](const finder::FileEntry& e) { count_done(e.path); },
          [this](std::size_t n, const std::function<void(std::size_t)>& f) { on_workers(n, f); });
    } else {
      to_scan.insert(to_scan.end(), std::make_move_iterator(hashed.begin()),
                     std::make_move_iterator(hashed.end()));
    }
    hashed.clear();
  }

  // Step 4: the content scan of a group, on the pool when there is one.
  void scan_batch(std::vector<finder::FileEntry>& group) {
    Accumulator acc;
    if (!pool_) {
      for (const auto& e : group) scan_one(acc, e);
      acc.timings.add(take_perf_timings());
    } else {
      acc = pool_->execute([&] {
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
    add_timings(result_, acc.timings);
    result_.errors.insert(result_.errors.end(), std::make_move_iterator(acc.errors.begin()),
                          std::make_move_iterator(acc.errors.end()));
    if (cache_) cache_->record_dazozavod_results(acc.scanned);
    run_detections_.insert(run_detections_.end(), std::make_move_iterator(acc.detections.begin()),
                           std::make_move_iterator(acc.detections.end()));
  }

  // Step 5: the suspicious files of the group just scanned go to the instant scan, when on.
  void submit_for_instant_scan(std::size_t group_first,
                               const std::vector<finder::FileEntry>& group) {
    cloud_steps::submit_detections_to_cis(instant_scan_.get(),
                                          std::span(run_detections_).subspan(group_first), group);
  }

  // f(0) .. f(n - 1), on the pool when there is one.
  void on_workers(std::size_t n, const std::function<void(std::size_t)>& f) {
    if (!pool_) {
      for (std::size_t i = 0; i < n; ++i) f(i);
      return;
    }
    pool_->execute([&] { tbb::parallel_for(std::size_t{0}, n, f); });
  }

  // One file on a worker thread.
  void scan_one(Accumulator& acc, const finder::FileEntry& entry) {
    count_done(entry.path);
    dazozavod_steps::ScanNote note(cache_.has_value());
    auto r = scanner_.scan_file_guarded(entry, cfg_);
    note.keep(entry, r, acc.scanned);
    if (!r) {
      // The file still counts as done, but the failure is kept: a file that could not be
      // read was not scanned, and the report must say so.
      QV_WARN(kTarget, "Failed to scan {}: {}", quoted(entry.path), r.error().chain());
      failed_.fetch_add(1, std::memory_order_relaxed);
      acc.errors.push_back(result::ScanError{
          utils::utf8_lossy(entry.path.native(), utils::Utf8Repair::kPerByte), r.error().chain()});
      return;
    }
    if (!*r) {
      if (entry.size > cfg_.max_size) skipped_size_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    for (const auto& d : **r) {
      (detection::is_malware(d.kind) ? progress_->malware_findings : progress_->other_findings)
          .fetch_add(1, std::memory_order_relaxed);
    }
    for (auto& d : **r) acc.detections.push_back(std::move(d));
  }

  // Counts a file as done (scanned, settled or failed) on both progress outputs.
  void count_done(const std::filesystem::path& path) {
    const std::uint64_t d_count = done_.fetch_add(1, std::memory_order_relaxed) + 1;
    progress_->update_scan(path);
    update_shm_progress(cfg_.shm_progress, path, d_count, total_);
  }

  void finish_progress() {
    progress_->done();
    with_shm(cfg_.shm_progress, [](shm_progress::ShmProgress& w) { w.done(); });
    state_tracker::end_state();
  }

  result::ScanResult finish() {
    state_tracker::start_state("result_processing");
    for (auto& d : run_detections_) result_.add_detection(std::move(d));
    result_.scan_time = std::chrono::steady_clock::now() - run_start_;
    // Files that failed were not scanned, whatever the progress counted.
    const std::uint64_t done = done_.load(), failed = failed_.load();
    result_.scanned_files = done > failed ? done - failed : 0;
    if (const std::uint64_t big = skipped_size_.load(); big != 0) {
      QV_INFO(kTarget, "Skipped {} files larger than the size limit ({} bytes)", big,
              cfg_.max_size);
    }
    result_.skipped_size = result_.skipped_smart = result_.skipped_early_hs = 0;
    // The new cache generation replaces the old one only once every result of the run, the
    // instant-scan verdicts included, is in.
    if (cache_) std::move(*cache_).finish();
    if (scanner_.has_unmerged_lookup_) scanner_.inline_verify_stats_->report();
    state_tracker::end_state();
    state_tracker::finalize();
    return std::move(result_);
  }

  const Scanner& scanner_;
  const config::ScanConfig& cfg_;
  const std::chrono::steady_clock::time_point run_start_;
  result::ScanResult result_;
  std::size_t total_ = 0;
  std::size_t batch_ = 1;
  std::optional<progress::Progress> progress_;
  std::atomic<std::uint64_t> done_{0};
  std::atomic<std::uint64_t> failed_{0};
  std::atomic<std::uint64_t> skipped_size_{0};
  finder::WalkReport walk_report_;
  Detections run_detections_;
  std::unique_ptr<tbb::global_control> allow_;
  std::unique_ptr<tbb::task_arena> pool_;
  std::optional<dazozavod_steps::CacheRun> cache_;
  std::unique_ptr<cis::client::CisClient> instant_scan_;
};

std::expected<result::ScanResult, ScannerError> Scanner::scan() const {
  return ScanRun(*this).run();
}

}  // namespace scanner
