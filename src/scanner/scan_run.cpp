// Scanner::scan, one normal scan of the configured target, as the steps of a ScanRun:
// discovery, host-list exclusion, the extension order, then the batch pipeline (stat, hash
// check, cache decision, scan, instant-scan upload) and the summing up. The run lives on the
// calling thread; scan_one runs on the worker threads and touches only the counters, the progress
// outputs and the accumulator it is handed.
//
// A parallel walk with no cloud step streams instead: the scan threads walk the folders and
// scan the files found so far, lowest extension class first, so that scanning starts at once
// and discovery is no longer serial (StreamScheduler decides what each thread does next).
// Batches exist for the hash check and the result cache (one service call per batch, fresh
// metadata for the cache); without them the scheduler keeps their other purpose, a bounded
// amount of work waiting. Findings are put back in class and path order at the end, so the
// reports do not depend on which thread found what first.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "progress/progress.hpp"
#include "scanner/scan_run_internal.hpp"
#include "scanner/scanner.hpp"
#include "scanner/stream_scheduler.hpp"
#include "scanner/worker_pool.hpp"
#include "scanner_cloud_steps/cloud_steps.hpp"
#include "scanner_content/perf_timings.hpp"
#include "scanner_dazozavod_steps/dazozavod_steps.hpp"
#include "scanner_finder/parallel_walk.hpp"
#include "shm_progress/shm_progress.hpp"
#include "signatures/loader.hpp"
#include "state_tracker/state_tracker.hpp"
#include "utils/log.hpp"
#include "utils/mutex.hpp"
#include "utils/text.hpp"

namespace scanner {
namespace {

constexpr const char* kTarget = "quorvane::scanner";
constexpr std::size_t kWorkersPerCpu = 4;
// Stack of each scan thread: the content pipeline and the interpreter's second run live there.
constexpr std::size_t kWorkerStack = 8u << 20;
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

// One streamed file's findings or error, with its place in the scan order.
struct FileFindings {
  std::uint8_t order;
  std::string path;
  Detections detections;
};
struct FileError {
  std::uint8_t order;
  std::string path;
  result::ScanError error;
};

// What one thread of a streamed run gathers.
struct StreamAccumulator {
  std::vector<FileFindings> found;
  std::vector<FileError> errors;
  PerfTimings timings;
  Accumulator scratch;  // one file's, reused
};

void add_timings(result::ScanResult& r, const PerfTimings& t) {
  r.deobfuscate_time += t.deobfuscate;
  r.scan_time_hs += t.scan_hs;
  r.smart_time_hs += t.smart_hs;
  r.scan_time_preg += t.scan_preg;
  r.smart_time_preg += t.smart_preg;
  r.skipped_vm += t.vm_skipped;
}

// Runs `f` on the shared-memory progress writer under its lock, when there is one.
template <typename F>
void with_shm(const config::SharedShmProgress& shm, F&& f) {
  if (!shm) return;
  utils::MutexLock lock(shm->mutex);
  if (shm->writer) f(*shm->writer);
}

}  // namespace

class ScanRun {
 public:
  ScanRun(const Scanner& scanner, const RunOptions& options)
      : scanner_(scanner), cfg_(*scanner.config_), options_(options) {}
  ScanRun(const ScanRun&) = delete;
  ScanRun& operator=(const ScanRun&) = delete;
  ~ScanRun() { abandon(); }

  // Whether a run of `cfg` streams: a walk on two or more threads, no listing, no cloud step
  // (they need batches) and no host exclusion list (its filter comes with the engine).
  static bool streams(const config::ScanConfig& cfg) {
    return !cfg.listing && worker_count(cfg) >= 2 && !cfg.cloud_token && !cfg.dazozavod &&
           !cfg.use_filters;
  }

  // The part of a streamed run that needs no engine, begun while it is being built: the
  // thread pool, the walk and, with `prepare`, the reads of waiting files. Every line is held
  // until run_started, dropped by abandon.
  void start_early(bool prepare) {
    const utils::log::HoldLines hold(held_);
    discovery_start_ = std::chrono::steady_clock::now();
    log_discovery_start();
    start_workers(std::numeric_limits<std::size_t>::max());
    if (!pool_) return;
    begin_stream();
    // A traced file's record starts when the gate starts it.
    stream_->start_early(prepare && !state_tracker::trace_enabled(), options_.prepared_file_limit);
    start_stream();
  }

  // The engine is ready: the held lines are written and the run goes on to its end.
  utils::Result<result::ScanResult> run_started() {
    begin_result();
    held_.release();
    state_tracker::start_state("file_discovery");
    with_shm(cfg_.shm_progress,
             [](shm_progress::ShmProgress& w) { w.set_stage(shm_progress::Stage::List); });
    if (!pool_) {
      auto files = walk_roots_in_order();
      finish_discovery(discovery_start_, files.size());
      return scan_listed(std::move(files), false);
    }
    become_ready();
    end_stream();
    return finish();
  }

  // The engine failed: the threads stop where they are, what they read is dropped and none
  // of their lines is written.
  void abandon() noexcept {
    if (pool_started_) {
      stream_->abort();
      try {
        pool_->wait();
      } catch (...) {
      }
      pool_started_ = false;
    }
    held_.discard();
    if (stream_) stream_->drop_waiting();
  }

  // Waits until every thread of an early start sleeps (nothing more to do before the engine).
  EarlyWork wait_for_early_work() {
    if (!pool_started_) return EarlyWork{};
    return stream_->wait_until_idle();
  }

  utils::Result<result::ScanResult> run() {
    held_.release();
    begin_result();
    state_tracker::start_state("file_discovery");
    with_shm(cfg_.shm_progress,
             [](shm_progress::ShmProgress& w) { w.set_stage(shm_progress::Stage::List); });
    if (!cfg_.listing && worker_count(cfg_) >= 2) return run_parallel_walk();
    auto files = discover_files();
    if (!files) return std::unexpected(std::move(files.error()));
    return scan_listed(std::move(*files), true);
  }

 private:
  // The batch pipeline over a discovered list: host exclusion, the extension order, batches.
  result::ScanResult scan_listed(std::vector<std::filesystem::path> files, bool make_pool) {
    drop_host_excluded(files);
    total_ = files.size();
    total_known_.store(total_);
    result_.total_files = total_;
    sort_by_extension(files, !cfg_.listing);
    state_tracker::end_state();

    if (scanner_.cloud_scanner_) QV_INFO(kTarget, "Cloud-assisted scanning enabled");
    instant_scan_ = cloud_steps::start_instant_scan(cfg_);
    cache_ = dazozavod_steps::CacheRun::open(
        cfg_, *scanner_.signature_db_,
        {[this](const std::filesystem::path& p) {
           return scanner_.resolve_report_path(p).native();
         },
         [this](const finder::FileEntry& e) -> utils::Result<std::string> {
           auto fd = finder::open_selected(scanner_.opener(), e);
           if (!fd) return std::unexpected(std::move(fd.error()));
           return finder::read_selected(fd->get(), e, cfg_.max_size);
         },
         scanner_.opener()});
    start_progress();
    if (make_pool) start_workers(std::max<std::size_t>(1, total_));
    run_batches(files);
    finish_progress();
    cloud_steps::finish_instant_scan(std::move(instant_scan_), run_detections_);
    return finish();
  }

  // The run's start in the result.
  void begin_result() {
    run_start_ = std::chrono::steady_clock::now();
    result_.scan_path = utils::utf8_lossy(cfg_.scan_path.native(), utils::Utf8Repair::kPerByte);
    result_.db_version = scanner_.signature_db_->version;
  }

  // A walk on the scan threads: streamed into the scan when no cloud step needs batches,
  // else gathered whole and then scanned in batches.
  result::ScanResult run_parallel_walk() {
    const auto discovery_start = std::chrono::steady_clock::now();
    log_discovery_start();
    start_workers(std::numeric_limits<std::size_t>::max());
    const bool cloud = scanner_.cloud_scanner_ || cfg_.cloud_token || cfg_.dazozavod;
    if (!pool_) {
      auto files = walk_roots_in_order();
      finish_discovery(discovery_start, files.size());
      return scan_listed(std::move(files), false);
    }
    if (cloud) {
      auto files = gather_in_parallel();
      finish_discovery(discovery_start, files.size());
      return scan_listed(std::move(files), false);
    }
    discovery_start_ = discovery_start;
    begin_stream();
    become_ready();
    start_stream();
    end_stream();
    return finish();
  }

  // The listing file, the one scan root or every root a glob target expanded to.
  utils::Result<std::vector<std::filesystem::path>> discover_files() {
    const auto discovery_start = std::chrono::steady_clock::now();
    std::vector<std::filesystem::path> files;
    if (cfg_.listing) {
      QV_INFO(kTarget, "Reading file listing from {}", quoted(*cfg_.listing));
      auto listed = Scanner::read_listing_file(*cfg_.listing, cfg_.listing_base64);
      if (!listed) {
        QV_WARN(kTarget, "Failed to read listing file: {}", listed.error().message);
        utils::Error failed("Failed to read listing file: " + listed.error().message);
        failed.causes = listed.error().causes;
        return std::unexpected(std::move(failed));
      }
      files = std::move(*listed);
    } else {
      log_discovery_start();
      files = walk_roots_in_order();
    }
    finish_discovery(discovery_start, files.size());
    return files;
  }

  void log_discovery_start() const {
    if (scanner_.scan_roots_.size() == 1) {
      QV_INFO(kTarget, "Discovering files in {}", quoted(scanner_.scan_roots_.front()));
    } else {
      QV_INFO(kTarget, "Discovering files in {} directories (from glob {})",
              scanner_.scan_roots_.size(), quoted(cfg_.scan_path));
    }
  }

  // The serial walk, root after root, in walk order.
  std::vector<std::filesystem::path> walk_roots_in_order() {
    std::vector<std::filesystem::path> files;
    for (const auto& root : scanner_.scan_roots_) {
      if (scanner_.scan_roots_.size() > 1) QV_DEBUG(kTarget, "Walking {}", quoted(root));
      auto part = finder::Finder::find_paths(root, scanner_.walk_filter_, &walk_report_);
      files.insert(files.end(), std::make_move_iterator(part.begin()),
                   std::make_move_iterator(part.end()));
    }
    return files;
  }

  // The walk's errors and size skips into the run, its time and the count found.
  void finish_discovery(std::chrono::steady_clock::time_point discovery_start, std::size_t found) {
    // A folder or file the walk could not look into was not scanned: the report says so.
    for (const auto& [path, e] : walk_report_.unreadable) {
      result_.errors.push_back(
          result::ScanError{utils::utf8_lossy(path.native(), utils::Utf8Repair::kPerByte),
                            "Cannot read: " + utils::errno_text(e)});
    }
    walk_report_.unreadable.clear();
    skipped_size_.fetch_add(std::exchange(walk_report_.skipped_size, 0), std::memory_order_relaxed);
    result_.finder_time = std::chrono::steady_clock::now() - discovery_start;
    QV_INFO(kTarget, "Found {} files to scan", found);
  }

  // Every root walked by the pool's threads (the extension sort then orders the list).
  std::vector<std::filesystem::path> gather_in_parallel() {
    std::vector<std::vector<std::string>> found(pool_->size());
    utils::Mutex mutex;
    utils::CondVar wake;
    std::size_t sleepers = 0;
    finder::ParallelWalk walk(
        scanner_.walk_filter_, pool_->size(),
        [&](std::size_t t, std::vector<std::string>& files) {
          auto& mine = found[t];
          mine.insert(mine.end(), std::make_move_iterator(files.begin()),
                      std::make_move_iterator(files.end()));
        },
        [&] {
          utils::MutexLock lock(mutex);
          if (sleepers != 0) wake.notify_all();
        });
    for (const auto& root : scanner_.scan_roots_) walk.add_root(root);
    pool_->run([&](std::size_t t) {
      while (!walk.finished()) {
        if (walk.step(t)) continue;
        utils::MutexLock lock(mutex);
        ++sleepers;
        wake.wait(lock, [&] { return walk.has_waiting() || walk.finished(); });
        --sleepers;
      }
    });
    take_walk_report(walk.take_report());
    std::vector<std::string> all;
    for (auto& f : found) {
      all.insert(all.end(), std::make_move_iterator(f.begin()), std::make_move_iterator(f.end()));
    }
    std::vector<std::filesystem::path> files;
    files.reserve(all.size());
    for (auto& p : all) files.emplace_back(std::move(p));
    return files;
  }

  // The parallel walk's unreadable folders in path order.
  void take_walk_report(finder::WalkReport r) {
    std::sort(r.unreadable.begin(), r.unreadable.end());
    walk_report_.unreadable.insert(walk_report_.unreadable.end(),
                                   std::make_move_iterator(r.unreadable.begin()),
                                   std::make_move_iterator(r.unreadable.end()));
    walk_report_.skipped_size += r.skipped_size;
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
  // lower-cases the extension). A walk's files are put in path order within a class, so that
  // a run gives the same order whatever the order of the folders on disk or of the threads
  // that listed them (a streamed run orders its findings the same way); a listing keeps the
  // order of its lines within a class.
  static void sort_by_extension(std::vector<std::filesystem::path>& files, bool by_path) {
    std::vector<std::pair<std::uint8_t, std::filesystem::path>> keyed;
    keyed.reserve(files.size());
    for (auto& f : files) keyed.emplace_back(ext_order(f), std::move(f));
    if (by_path) {
      std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second.native() < b.second.native();
      });
    } else {
      std::stable_sort(keyed.begin(), keyed.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
    }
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

  // A thread pool for two or more workers (at most `files`); without one the files are
  // scanned in order here.
  void start_workers(std::size_t files) {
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
    workers = std::min(workers, files);
    if (workers < 2) return;
    QV_INFO(kTarget, "Scanning with {} parallel threads", workers);
    pool_ = std::make_unique<WorkerPool>(workers, kWorkerStack, options_.thread_start_hook);
    const std::size_t made = pool_->size();
    if (made == 0) {
      QV_WARN(kTarget, "Failed to create thread pool: {}. Falling back to sequential.",
              utils::errno_text(pool_->start_error()));
      pool_.reset();
    } else if (made < workers) {
      // The host ran out of threads part way (its process limit, memory for stacks): the
      // threads already running do the work.
      QV_WARN(kTarget, "Could only start {} of {} scan threads: {}. Scanning with {} threads.",
              made, workers, utils::errno_text(pool_->start_error()), made);
    }
  }

  // Batch pipeline: stat, hash check, cache decision, scan. Each later step waits for at
  // least `batch_` entries, except after the last chunk.
  void run_batches(const std::vector<std::filesystem::path>& files) {
    std::vector<finder::FileEntry> pending, hashed, to_scan;
    // A batch size far above the tree asks for room that no chunk will ever fill.
    pending.reserve(std::min(batch_, total_));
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
      if (auto e = stat_entry(files[i], result_.errors)) pending.push_back(std::move(*e));
    }
  }

  // The stat step of one path; a failure is logged, recorded in `errors` and counts the file
  // as done.
  std::optional<finder::FileEntry> stat_entry(const std::filesystem::path& path,
                                              std::vector<result::ScanError>& errors) {
    struct statx st;
    if (const int e = finder::stat_path(path, st); e != 0) {
      const std::string msg = utils::errno_text(e);
      QV_DEBUG(kTarget, "Failed to stat file {}: {}", quoted(path), msg);
      errors.push_back(
          result::ScanError{utils::utf8_lossy(path.native(), utils::Utf8Repair::kPerByte), msg});
      failed_.fetch_add(1, std::memory_order_relaxed);
      count_done(path);
      return std::nullopt;
    }
    return finder::FileEntry::from_metadata(path, st, false);
  }

  // Step 2: the cloud hash check settles the files the service knows; the rest go on to
  // `hashed`.
  void hash_check(std::vector<finder::FileEntry>& pending, std::vector<finder::FileEntry>& hashed) {
    const cloud_steps::PrepassContext prepass{
        result_,
        [this](const std::filesystem::path& p) { return scanner_.resolve_report_path(p).native(); },
        [this](const finder::FileEntry& e) { count_done(e.path); },
        {},
        scanner_.opener()};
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

  // Step 4: the content scan of a group, on the pool when there is one. The group is cut in
  // many more pieces than threads, taken in turn, so that a slow file holds up little; the
  // pieces are joined in group order.
  void scan_batch(std::vector<finder::FileEntry>& group) {
    Accumulator acc;
    if (!pool_) {
      for (const auto& e : group) scan_one(acc, e);
      acc.timings.add(take_perf_timings());
    } else {
      const std::size_t pieces = std::min(group.size(), pool_->size() * 32);
      std::vector<Accumulator> parts(pieces);
      pool_->for_each_index(pieces, [&](std::size_t p) {
        const std::size_t begin = group.size() * p / pieces;
        const std::size_t end = group.size() * (p + 1) / pieces;
        for (std::size_t i = begin; i < end; ++i) {
          scan_one(parts[p], group[i]);
          parts[p].timings.add(take_perf_timings());
        }
      });
      for (auto& part : parts) acc.append(std::move(part));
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
                                          std::span(run_detections_).subspan(group_first), group,
                                          scanner_.opener());
  }

  // f(0) .. f(n - 1), on the pool when there is one.
  void on_workers(std::size_t n, const std::function<void(std::size_t)>& f) {
    if (!pool_) {
      for (std::size_t i = 0; i < n; ++i) f(i);
      return;
    }
    pool_->for_each_index(n, f);
  }

  // One file on a worker thread; `opened` is the file's descriptor from open_for_scan, if any.
  void scan_one(Accumulator& acc, const finder::FileEntry& entry,
                utils::UniqueFd opened = utils::UniqueFd()) {
    count_done(entry.path);
    dazozavod_steps::ScanNote note(cache_.has_value());
    auto r = scanner_.scan_file_guarded(entry, std::move(opened));
    note.keep(entry, r, acc.scanned);
    take_result(acc, entry, std::move(r));
  }

  // One file's outcome from the gate into `acc` and the counters.
  void take_result(Accumulator& acc, const finder::FileEntry& entry, FileScanResult r) {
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

  // The streamed run: the pool's threads walk the roots and scan what the walk has found
  // (StreamScheduler). Its walk, before the threads start.
  void begin_stream() {
    accs_ = std::vector<StreamAccumulator>(pool_->size());
    StreamScheduler::Hooks hooks;
    hooks.scan_file = [this](std::size_t t, std::string&& path) {
      scan_streamed(accs_[t], std::move(path));
    };
    hooks.scan_prepared = [this](std::size_t t, Scanner::PreparedFile&& file) {
      scan_prepared(accs_[t], std::move(file));
    };
    hooks.queued = [this](std::uint64_t count, bool ready) {
      const std::uint64_t known = total_known_.fetch_add(count) + count;
      // Before the engine is ready the progress has not started; it starts with this total.
      if (ready) progress_->set_total(known);
    };
    hooks.walk_ended = [this](std::uint64_t found, std::uint64_t excluded) {
      end_walk(found, excluded);
    };
    stream_ = std::make_unique<StreamScheduler>(scanner_, pool_->size(), std::move(hooks));
    stream_job_ = [this](std::size_t t) {
      // Lines of an early start wait for the engine's; once released they pass through.
      const utils::log::HoldLines hold(held_);
      // Each streaming thread works on its own copy of the descriptor table. With one table
      // shared by all threads the kernel serialises every open and close on that table's
      // lock, the largest single cost of many threads on small files. A streamed file is
      // opened, read and closed on the thread that took it, and a folder on the thread that
      // lists it, so no descriptor made here is needed elsewhere; those open before (roots,
      // outputs) are in every copy. Without the copy (the call refused) the shared table serves.
      ::unshare(CLONE_FILES);
      stream_->work(t);
    };
  }

  void start_stream() {
    pool_->start(stream_job_);
    pool_started_ = true;
  }

  // The engine is ready: progress starts, with the files known so far, and the threads scan.
  void become_ready() {
    state_tracker::end_state();
    stream_->become_ready([this] {
      start_progress();
      progress_->set_total(total_known_.load());
    });
  }

  // The threads' end, then the walk's report and the findings in order.
  void end_stream() {
    pool_started_ = false;
    pool_->wait();

    take_walk_report(stream_->take_walk_report());
    for (const auto& [path, e] : walk_report_.unreadable) {
      result_.errors.push_back(
          result::ScanError{utils::utf8_lossy(path.native(), utils::Utf8Repair::kPerByte),
                            "Cannot read: " + utils::errno_text(e)});
    }
    skipped_size_.fetch_add(walk_report_.skipped_size, std::memory_order_relaxed);
    total_ = total_known_.load();
    result_.total_files = total_;
    progress_->set_total(total_);
    with_shm(cfg_.shm_progress, [&](shm_progress::ShmProgress& w) { w.set_files_total(total_); });

    // Findings and errors in scan order (class, then path), whichever thread had the file.
    std::vector<FileFindings> found;
    std::vector<FileError> errors;
    for (auto& acc : accs_) {
      add_timings(result_, acc.timings);
      std::move(acc.found.begin(), acc.found.end(), std::back_inserter(found));
      std::move(acc.errors.begin(), acc.errors.end(), std::back_inserter(errors));
    }
    const auto by_order = [](const auto& a, const auto& b) {
      return a.order != b.order ? a.order < b.order : a.path < b.path;
    };
    std::stable_sort(found.begin(), found.end(), by_order);
    std::stable_sort(errors.begin(), errors.end(), by_order);
    for (auto& f : found) {
      run_detections_.insert(run_detections_.end(), std::make_move_iterator(f.detections.begin()),
                             std::make_move_iterator(f.detections.end()));
    }
    for (auto& e : errors) result_.errors.push_back(std::move(e.error));
    finish_progress();
  }

  // The walk is over: its time and the count found (once, from the scheduler).
  void end_walk(std::uint64_t found, std::uint64_t excluded) {
    result_.finder_time = std::chrono::steady_clock::now() - discovery_start_;
    QV_INFO(kTarget, "Found {} files to scan", found);
    if (excluded != 0) QV_INFO(kTarget, "Halvex filter: {} files excluded from scanning", excluded);
  }

  // The scan of a file read ahead: the gate's steps after the read.
  void scan_prepared(StreamAccumulator& acc, Scanner::PreparedFile&& p) {
    Accumulator& one = acc.scratch;
    one.detections.clear();
    one.errors.clear();
    const std::uint8_t order = ext_order(p.entry.path.native());
    count_done(p.entry.path);
    dazozavod_steps::ScanNote note(cache_.has_value());
    auto r = scanner_.scan_prepared_guarded(p.entry, p.content);
    note.keep(p.entry, r, one.scanned);
    p.content = std::string();
    take_result(one, p.entry, std::move(r));
    keep_streamed(acc, order, p.entry.path.native());
  }

  // The stat step and the scan of one streamed file. The file is opened first as the gate
  // would open it, and its metadata taken from that descriptor: as fresh as a stat by path,
  // without a second lookup of the whole path. When that open fails (a vanished file, a link,
  // a path the kernel refused) the stat step by path and the gate's own open decide, so such
  // a file ends with the same lines and records as before.
  void scan_streamed(StreamAccumulator& acc, std::string&& path_text) {
    Accumulator& one = acc.scratch;
    one.detections.clear();
    one.errors.clear();
    const std::uint8_t order = ext_order(path_text);
    utils::UniqueFd fd(scanner_.open_for_scan(path_text));
    struct statx st;
    if (fd && finder::stat_fd(fd.get(), st) == 0) {
      const auto entry =
          finder::FileEntry::from_metadata(std::filesystem::path(std::move(path_text)), st, false);
      scan_one(one, entry, std::move(fd));
      keep_streamed(acc, order, entry.path.native());
      return;
    }
    fd = utils::UniqueFd();
    const std::filesystem::path path(std::move(path_text));
    if (auto entry = stat_entry(path, one.errors)) scan_one(one, *entry);
    keep_streamed(acc, order, path.native());
  }

  // One streamed file's findings and errors (in acc.scratch) into the thread's lists.
  void keep_streamed(StreamAccumulator& acc, std::uint8_t order, const std::string& path) {
    Accumulator& one = acc.scratch;
    acc.timings.add(take_perf_timings());
    if (one.detections.empty() && one.errors.empty()) return;
    if (!one.detections.empty()) {
      acc.found.push_back(FileFindings{order, path, std::move(one.detections)});
      one.detections = {};
    }
    for (auto& e : one.errors) acc.errors.push_back(FileError{order, path, std::move(e)});
  }

  // Counts a file as done (scanned, settled or failed) on both progress outputs.
  void count_done(const std::filesystem::path& path) {
    const std::uint64_t d_count = done_.fetch_add(1, std::memory_order_relaxed) + 1;
    progress_->update_scan(path);
    update_shm_progress(cfg_.shm_progress, path, d_count,
                        total_known_.load(std::memory_order_relaxed));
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
  const RunOptions options_;
  std::chrono::steady_clock::time_point run_start_;
  result::ScanResult result_;
  std::size_t total_ = 0;
  std::size_t batch_ = 1;
  std::optional<progress::Progress> progress_;
  std::atomic<std::uint64_t> done_{0};
  std::atomic<std::uint64_t> failed_{0};
  std::atomic<std::uint64_t> skipped_size_{0};
  finder::WalkReport walk_report_;
  Detections run_detections_;
  std::unique_ptr<WorkerPool> pool_;
  // Files known so far: the total while the walk goes on, then the final one.
  std::atomic<std::uint64_t> total_known_{0};
  std::chrono::steady_clock::time_point discovery_start_;
  // The streamed run: its scheduler, each thread's findings and the threads' job.
  std::unique_ptr<StreamScheduler> stream_;
  std::vector<StreamAccumulator> accs_;
  std::function<void(std::size_t)> stream_job_;
  bool pool_started_ = false;
  // Lines of an early start, held until the engine is ready.
  utils::log::HeldLines held_;
  std::optional<dazozavod_steps::CacheRun> cache_;
  std::unique_ptr<cis::client::CisClient> instant_scan_;
};

utils::Result<result::ScanResult> Scanner::scan(const RunOptions& options) const {
  return ScanRun(*this, options).run();
}

StartedScan::StartedScan(const Scanner& scanner, std::unique_ptr<ScanRun> run,
                         RunOptions options) noexcept
    : scanner_(&scanner), run_(std::move(run)), options_(options) {}
StartedScan::StartedScan(StartedScan&&) noexcept = default;
StartedScan& StartedScan::operator=(StartedScan&&) noexcept = default;
StartedScan::~StartedScan() { abandon(); }

utils::Result<result::ScanResult> StartedScan::scan() {
  const std::unique_ptr<ScanRun> run = std::move(run_);
  if (!run) return scanner_->scan(options_);
  return run->run_started();
}

void StartedScan::abandon() noexcept {
  if (run_) run_->abandon();
  run_.reset();
}

StartedScan Scanner::start_scan(bool prepare, const RunOptions& options) const {
  if (!ScanRun::streams(*config_)) return StartedScan(*this, nullptr, options);
  auto run = std::make_unique<ScanRun>(*this, options);
  run->start_early(prepare);
  return StartedScan(*this, std::move(run), options);
}

EarlyWork wait_for_early_work(StartedScan& started) {
  if (!started.run_) return EarlyWork{};
  return started.run_->wait_for_early_work();
}

}  // namespace scanner
