// The scheduler of a streamed run (scan_run.cpp): the walk of the scan roots shared by the run's
// threads, the files it found waiting by extension class, the files read before the engine was
// ready, and the choice each thread makes between listing a folder, reading ahead, scanning and
// sleeping. What the scan of one file does, and where its findings go, is the run's: it hands
// the scheduler its hooks.
//
// So that scanning starts at once and discovery is no longer serial, a thread walks ahead only
// while fewer than kWalkAhead files of the first classes wait (and fewer than kMaxWaiting in
// all): a folder full of other files does not hold back the discovery of the PHP files, and
// the work waiting stays bounded, as batches bound it in a run that has them.
//
// Thread-safety: work() runs on every thread of the run's pool at once; the other calls are
// made by the run's own thread, as their comments say.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "scanner/scan_run_internal.hpp"
#include "scanner/scanner.hpp"
#include "scanner_finder/parallel_walk.hpp"
#include "utils/mutex.hpp"

namespace scanner {

class StreamScheduler {
 public:
  // Extension classes (ext_order) of the queues.
  static constexpr std::size_t kClasses = 6;

  // What the run does with the files. scan_file and scan_prepared run on the thread `t` that
  // took the file; queued runs under the queue lock on the thread that queued; walk_ended runs
  // once, on the thread that saw the walk end (the run's own when it ends in the constructor).
  struct Hooks {
    // Scans a waiting file (its path as the walk gave it).
    std::function<void(std::size_t t, std::string&& path)> scan_file;
    // Scans a file read ahead.
    std::function<void(std::size_t t, Scanner::PreparedFile&& file)> scan_prepared;
    // `count` more files wait; `ready`: the engine is ready (become_ready has run).
    std::function<void(std::uint64_t count, bool ready)> queued;
    // The walk is over: the files it found and those the host lists excluded of them.
    std::function<void(std::uint64_t found, std::uint64_t excluded)> walk_ended;
  };

  // Queues the engine's scan roots for `threads` threads (work(0) .. work(threads - 1)).
  StreamScheduler(const Scanner& scanner, std::size_t threads, Hooks hooks);
  StreamScheduler(const StreamScheduler&) = delete;
  StreamScheduler& operator=(const StreamScheduler&) = delete;

  // Before the threads start, for a run begun before its engine: how many threads work ahead
  // (the others wait for the engine, whose build takes a CPU or two), and, with `prepare`,
  // reads ahead of at most `file_limit` files within a share of the memory budget left.
  void start_early(bool prepare, std::size_t file_limit);

  // The whole work of thread `t`: before the engine is ready it walks and reads ahead; then it
  // scans what was read ahead first, and walks while few files wait, else scans; it sleeps when
  // there is neither a folder nor a file to take. Returns when the walk is over and nothing
  // waits, or when the run was aborted before the engine was ready.
  void work(std::size_t t);

  // The engine is ready: `at_ready` runs under the queue lock (so that it sees no file queued
  // before it as queued after it), the files left to the gate while reading ahead wait again
  // before those found since, and the threads go on to scan. Run's thread.
  void become_ready(const std::function<void()>& at_ready);

  // The engine failed: the threads stop where they are. Run's thread; the run then waits for
  // its pool and calls drop_waiting.
  void abort() noexcept;
  // Drops what waits (files read ahead, files left to the gate). Run's thread, with no thread
  // working.
  void drop_waiting() noexcept;

  // Waits until every thread of an early start sleeps (nothing more to do before the engine),
  // and tells what they did. Run's thread.
  EarlyWork wait_until_idle();

  // What the walk could not look into and left out for size. Run's thread, once the threads
  // have returned.
  finder::WalkReport take_walk_report() { return walk_->take_report(); }

 private:
  void enqueue(std::vector<std::string>& files);
  void end_walk();
  void wake_idle();
  bool work_ahead(std::size_t t);
  bool take_waiting(std::vector<std::string>& mine);
  bool take_prepared(std::vector<Scanner::PreparedFile>& mine);
  void read_ahead(std::vector<std::string>& taken, std::vector<Scanner::PreparedFile>& read);
  bool walk_ahead() const;
  bool may_read_ahead() const;
  std::size_t share_of(std::size_t waiting) const;
  bool queues_counted() const QV_REQUIRES(mutex_);
  bool prepared_counted() const QV_REQUIRES(prepared_mutex_);

  const Scanner& scanner_;
  const std::size_t threads_;
  Hooks hooks_;
  std::optional<finder::ParallelWalk> walk_;
  std::atomic<std::uint64_t> walk_found_{0};
  std::atomic<std::uint64_t> host_excluded_{0};
  std::atomic<bool> walk_ended_{false};

  // The waiting files by extension class, and the idle threads' wake-up. The counters change
  // only with the queues, under the lock, and are read without it.
  utils::Mutex mutex_;
  utils::CondVar wake_;
  std::array<std::deque<std::string>, kClasses> waiting_ QV_GUARDED_BY(mutex_);
  std::atomic<std::size_t> waiting_count_{0};
  std::atomic<std::size_t> waiting_first_{0};  // of them, in the first classes
  std::size_t sleepers_ QV_GUARDED_BY(mutex_) = 0;

  // An early start: the engine's readiness, or the end of a run whose engine failed.
  std::atomic<bool> ready_{false};
  std::atomic<bool> aborted_{false};
  utils::CondVar early_idle_;  // a thread of an early start went to sleep; under mutex_
  // Files read ahead, by class, and the files left to the gate meanwhile (only their paths).
  bool may_prepare_ = false;
  std::size_t early_threads_ = 0;  // threads that work before the engine is ready
  std::size_t prepared_bound_files_ = 0;
  std::uint64_t prepared_bound_bytes_ = 0;
  utils::Mutex prepared_mutex_;
  std::array<std::deque<Scanner::PreparedFile>, kClasses> prepared_ QV_GUARDED_BY(prepared_mutex_);
  std::atomic<std::size_t> prepared_count_{0};  // waiting in prepared_
  std::atomic<std::size_t> prepared_files_{0};  // read ahead in all
  std::atomic<std::uint64_t> prepared_bytes_{0};
  std::array<std::deque<std::string>, kClasses> deferred_ QV_GUARDED_BY(mutex_);
  std::atomic<std::size_t> deferred_count_{0};
  // Each thread's files taken and not yet scanned or read.
  std::vector<std::vector<std::string>> taken_;
  std::vector<std::vector<Scanner::PreparedFile>> taken_prepared_;
};

}  // namespace scanner
