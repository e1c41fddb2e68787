#include "scanner/stream_scheduler.hpp"

#include <algorithm>
#include <cassert>
#include <iterator>
#include <thread>
#include <utility>

#include "filters/halvex.hpp"
#include "utils/budget_allocator.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace scanner {
namespace {

constexpr const char* kTarget = "quorvane::scanner";
// Files of the first classes (PHP, JavaScript, HTML, CSS) waiting to be scanned past which a
// streaming thread scans rather than walks on; and the most files of any class that may wait.
constexpr std::size_t kWalkAhead = 4096;
constexpr std::size_t kMaxWaiting = 65536;
// Classes below this one count against kWalkAhead.
constexpr std::uint8_t kFirstClasses = 4;
constexpr std::size_t kClasses = StreamScheduler::kClasses;
// Most files a streaming thread takes from the queue at once.
constexpr std::size_t kTakeAtOnce = 16;
// Files read while the engine is being built, at most: the run's prepared_file_limit, and this
// share of the memory budget left (and never more than kPreparedBytes).
constexpr std::uint64_t kPreparedBytes = 16u << 20;
constexpr std::uint64_t kPreparedShare = 8;
// Room in the read-ahead bound below which no more files are read ahead.
constexpr std::uint64_t kReadAheadRoom = 64u << 10;
// CPUs left to the engine's build while a streamed run works ahead.
constexpr std::size_t kEngineCpus = 2;

std::string quoted(const std::filesystem::path& p) { return utils::debug_quoted(p.native()); }

// Up to `want` items from the fronts of the lowest classes of `queues` into `mine` (emptied
// before), reversed, since the callers take from the back and so work in queue order; returns
// how many came from the first classes.
template <typename T>
std::size_t take_lowest_classes(std::array<std::deque<T>, kClasses>& queues, std::size_t want,
                                std::vector<T>& mine) {
  std::size_t first = 0;
  for (std::size_t c = 0; c < kClasses && mine.size() < want; ++c) {
    auto& q = queues[c];
    while (!q.empty() && mine.size() < want) {
      mine.push_back(std::move(q.front()));
      q.pop_front();
      first += c < kFirstClasses ? 1 : 0;
    }
  }
  std::reverse(mine.begin(), mine.end());
  return first;
}

}  // namespace

StreamScheduler::StreamScheduler(const Scanner& scanner, std::size_t threads, Hooks hooks)
    : scanner_(scanner),
      threads_(threads),
      hooks_(std::move(hooks)),
      taken_(threads),
      taken_prepared_(threads) {
  walk_.emplace(
      scanner_.walk_filter_, threads_,
      [this](std::size_t, std::vector<std::string>& files) { enqueue(files); },
      [this] {
        if (walk_->finished()) end_walk();
        wake_idle();
      });
  for (const auto& root : scanner_.scan_roots_) {
    if (scanner_.scan_roots_.size() > 1) QV_DEBUG(kTarget, "Walking {}", quoted(root));
    walk_->add_root(root);
  }
  if (walk_->finished()) end_walk();
}

void StreamScheduler::start_early(bool prepare, std::size_t file_limit) {
  may_prepare_ = prepare;
  prepared_bound_files_ = file_limit;
  // The engine's build takes a CPU or two (a side thread loads the Hyperscan images); threads
  // beyond the rest would only slow it down.
  const std::size_t cpus = std::max(1u, std::thread::hardware_concurrency());
  early_threads_ =
      std::clamp<std::size_t>(cpus > kEngineCpus ? cpus - kEngineCpus : 1, 1, threads_);
  prepared_bound_bytes_ =
      std::min<std::uint64_t>(kPreparedBytes, utils::ALLOCATOR.remaining() / kPreparedShare);
}

void StreamScheduler::work(std::size_t t) {
  if (!ready_.load(std::memory_order_acquire) && !work_ahead(t)) return;
  finder::ParallelWalk& walk = *walk_;
  std::vector<Scanner::PreparedFile>& prepared = taken_prepared_[t];
  std::vector<std::string>& taken = taken_[t];
  for (;;) {
    if (take_prepared(prepared)) {
      while (!prepared.empty()) {
        hooks_.scan_prepared(t, std::move(prepared.back()));
        prepared.pop_back();
      }
      continue;
    }
    if (walk_ahead() && walk.step(t)) continue;
    if (take_waiting(taken)) {
      while (!taken.empty()) {
        hooks_.scan_file(t, std::move(taken.back()));
        taken.pop_back();
      }
      continue;
    }
    if (walk.step(t)) continue;
    utils::MutexLock lock(mutex_);
    const auto ready = [&] {
      return waiting_count_.load(std::memory_order_relaxed) != 0 ||
             prepared_count_.load(std::memory_order_relaxed) != 0 || walk.has_waiting() ||
             walk.finished();
    };
    if (!ready()) {
      ++sleepers_;
      wake_.wait(lock, ready);
      --sleepers_;
    }
    if (waiting_count_.load(std::memory_order_relaxed) == 0 &&
        prepared_count_.load(std::memory_order_relaxed) == 0 && walk.finished()) {
      return;
    }
  }
}

// Before the engine is ready: walks while few files wait, else reads waiting files ahead;
// sleeps when neither is allowed or there. False when the run was abandoned.
bool StreamScheduler::work_ahead(std::size_t t) {
  finder::ParallelWalk& walk = *walk_;
  // The engine is being built meanwhile: a thread past the CPUs it leaves only waits.
  const bool wait_only = t >= early_threads_;
  for (;;) {
    if (aborted_.load(std::memory_order_relaxed)) return false;
    if (ready_.load(std::memory_order_acquire)) return true;
    if (wait_only) {
      utils::MutexLock lock(mutex_);
      const auto wanted = [&] {
        return ready_.load(std::memory_order_relaxed) || aborted_.load(std::memory_order_relaxed);
      };
      if (!wanted()) {
        ++sleepers_;
        early_idle_.notify_all();
        wake_.wait(lock, wanted);
        --sleepers_;
      }
      continue;
    }
    if (walk_ahead() && walk.step(t)) continue;
    if (may_read_ahead() && take_waiting(taken_[t])) {
      read_ahead(taken_[t], taken_prepared_[t]);
      continue;
    }
    utils::MutexLock lock(mutex_);
    const auto wanted = [&] {
      return ready_.load(std::memory_order_relaxed) || aborted_.load(std::memory_order_relaxed) ||
             (walk_ahead() && walk.has_waiting()) ||
             (may_read_ahead() && waiting_count_.load(std::memory_order_relaxed) != 0);
    };
    if (!wanted()) {
      ++sleepers_;
      early_idle_.notify_all();
      wake_.wait(lock, wanted);
      --sleepers_;
    }
  }
}

void StreamScheduler::become_ready(const std::function<void()>& at_ready) {
  utils::MutexLock lock(mutex_);
  at_ready();
  // Files that were not read ahead wait again in their class, before those found since.
  for (std::size_t c = 0; c < kClasses; ++c) {
    auto& d = deferred_[c];
    waiting_count_.fetch_add(d.size(), std::memory_order_relaxed);
    if (c < kFirstClasses) waiting_first_.fetch_add(d.size(), std::memory_order_relaxed);
    waiting_[c].insert(waiting_[c].begin(), std::make_move_iterator(d.begin()),
                       std::make_move_iterator(d.end()));
    d.clear();
  }
  assert(queues_counted());
  ready_.store(true, std::memory_order_release);
  wake_.notify_all();
}

void StreamScheduler::abort() noexcept {
  utils::MutexLock lock(mutex_);
  aborted_.store(true);
  wake_.notify_all();
}

void StreamScheduler::drop_waiting() noexcept {
  {
    utils::MutexLock lock(prepared_mutex_);
    for (auto& q : prepared_) q.clear();
  }
  utils::MutexLock lock(mutex_);
  for (auto& q : deferred_) q.clear();
}

EarlyWork StreamScheduler::wait_until_idle() {
  utils::MutexLock lock(mutex_);
  early_idle_.wait(lock, [&]() QV_REQUIRES(mutex_) { return sleepers_ == threads_; });
  std::size_t prepared = 0, deferred = 0;
  const utils::MutexLock prepared_lock(prepared_mutex_);
  for (const auto& q : prepared_) prepared += q.size();
  for (const auto& q : deferred_) deferred += q.size();
  return EarlyWork{true, prepared, deferred};
}

void StreamScheduler::end_walk() {
  if (walk_ended_.exchange(true)) return;
  hooks_.walk_ended(walk_found_.load(), host_excluded_.load());
}

void StreamScheduler::wake_idle() {
  utils::MutexLock lock(mutex_);
  if (sleepers_ != 0) wake_.notify_all();
}

// Files handed over by the walk: the host list's exclusions dropped, the rest queued by
// extension class.
void StreamScheduler::enqueue(std::vector<std::string>& files) {
  walk_found_.fetch_add(files.size(), std::memory_order_relaxed);
  if (scanner_.halvex_filter_) {
    const std::size_t before = files.size();
    std::erase_if(files, [&](const std::string& p) {
      return filters::halvex::should_skip(
          scanner_.halvex_filter_->check(utils::utf8_lossy(p, utils::Utf8Repair::kPerByte)));
    });
    host_excluded_.fetch_add(before - files.size(), std::memory_order_relaxed);
  }
  if (files.empty()) return;
  std::vector<std::uint8_t> order(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) order[i] = ext_order(files[i]);
  utils::MutexLock lock(mutex_);
  std::size_t first = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    waiting_[order[i]].push_back(std::move(files[i]));
    first += order[i] < kFirstClasses ? 1 : 0;
  }
  waiting_count_.fetch_add(files.size(), std::memory_order_relaxed);
  waiting_first_.fetch_add(first, std::memory_order_relaxed);
  assert(queues_counted());
  hooks_.queued(files.size(), ready_.load(std::memory_order_relaxed));
  if (sleepers_ != 0) wake_.notify_all();
}

// A few waiting files of the lowest classes into `mine` (emptied before), so that the lock
// is taken once for several files; each thread takes a small share of what waits, which
// keeps the others supplied. False when nothing waits.
bool StreamScheduler::take_waiting(std::vector<std::string>& mine) {
  mine.clear();
  const std::size_t waiting = waiting_count_.load(std::memory_order_relaxed);
  if (waiting == 0) return false;
  utils::MutexLock lock(mutex_);
  const std::size_t first = take_lowest_classes(waiting_, share_of(waiting), mine);
  waiting_count_.fetch_sub(mine.size(), std::memory_order_relaxed);
  waiting_first_.fetch_sub(first, std::memory_order_relaxed);
  assert(queues_counted());
  return !mine.empty();
}

// The waiting files' counters, read without the lock, match the queues they count. They
// change only with the queues, under the lock.
bool StreamScheduler::queues_counted() const {
  std::size_t all = 0, first = 0;
  for (std::size_t c = 0; c < kClasses; ++c) {
    all += waiting_[c].size();
    if (c < kFirstClasses) first += waiting_[c].size();
  }
  return all == waiting_count_.load(std::memory_order_relaxed) &&
         first == waiting_first_.load(std::memory_order_relaxed);
}

// How many of `waiting` queued items one thread takes at once.
std::size_t StreamScheduler::share_of(std::size_t waiting) const {
  return std::clamp<std::size_t>(waiting / (4 * threads_), 1, kTakeAtOnce);
}

// Whether waiting files may still be taken to be read ahead: fewer than the bound are read,
// the byte bound has room left and fewer than kMaxWaiting were left for the gate. (A file
// past the byte bound is opened, found not to fit and opened again by the gate: on a tree
// of larger files that doubled the opens of every file found before the engine was ready.)
bool StreamScheduler::may_read_ahead() const {
  return may_prepare_ && prepared_files_.load(std::memory_order_relaxed) < prepared_bound_files_ &&
         prepared_bytes_.load(std::memory_order_relaxed) + kReadAheadRoom <=
             prepared_bound_bytes_ &&
         deferred_count_.load(std::memory_order_relaxed) < kMaxWaiting;
}

// Reads the files taken ahead, or leaves them (only their paths) to the gate; `read` is
// scratch. The queues are locked once for all of them.
void StreamScheduler::read_ahead(std::vector<std::string>& taken,
                                 std::vector<Scanner::PreparedFile>& read) {
  read.clear();
  for (auto& path : taken) {
    if (prepared_files_.fetch_add(1, std::memory_order_relaxed) < prepared_bound_files_) {
      try {
        if (auto p = scanner_.prepare_file(path, prepared_bytes_, prepared_bound_bytes_)) {
          read.push_back(std::move(*p));
          path.clear();  // moved into the entry; marks the file as read
          continue;
        }
      } catch (...) {
        // Not expected (an allocation refused ends the process); the gate reads it at its turn.
      }
    }
    prepared_files_.fetch_sub(1, std::memory_order_relaxed);
  }
  std::array<std::uint8_t, kTakeAtOnce> orders;
  for (std::size_t i = 0; i < read.size(); ++i) orders[i] = ext_order(read[i].entry.path.native());
  if (!read.empty()) {
    utils::MutexLock lock(prepared_mutex_);
    for (std::size_t i = 0; i < read.size(); ++i)
      prepared_[orders[i]].push_back(std::move(read[i]));
    prepared_count_.fetch_add(read.size(), std::memory_order_relaxed);
    assert(prepared_counted());
  }
  std::erase_if(taken, [](const std::string& path) { return path.empty(); });
  if (taken.empty()) {
    read.clear();
    return;
  }
  for (std::size_t i = 0; i < taken.size(); ++i) orders[i] = ext_order(taken[i]);
  utils::MutexLock lock(mutex_);
  const bool ready = ready_.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < taken.size(); ++i) {
    auto& path = taken[i];
    const std::uint8_t order = orders[i];
    if (ready) {
      // The files left to the gate went back to the queue already.
      waiting_[order].push_back(std::move(path));
      waiting_count_.fetch_add(1, std::memory_order_relaxed);
      if (order < kFirstClasses) waiting_first_.fetch_add(1, std::memory_order_relaxed);
    } else {
      deferred_[order].push_back(std::move(path));
      deferred_count_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  assert(queues_counted());
  taken.clear();
  read.clear();
  if (ready && sleepers_ != 0) wake_.notify_all();
}

// A few files read ahead, lowest classes first, as take_waiting takes waiting files.
bool StreamScheduler::take_prepared(std::vector<Scanner::PreparedFile>& mine) {
  mine.clear();
  const std::size_t waiting = prepared_count_.load(std::memory_order_relaxed);
  if (waiting == 0) return false;
  utils::MutexLock lock(prepared_mutex_);
  take_lowest_classes(prepared_, share_of(waiting), mine);
  prepared_count_.fetch_sub(mine.size(), std::memory_order_relaxed);
  assert(prepared_counted());
  return !mine.empty();
}

// The read-ahead files' counter matches their queues, as queues_counted() for the waiting.
bool StreamScheduler::prepared_counted() const {
  std::size_t all = 0;
  for (const auto& q : prepared_) all += q.size();
  return all == prepared_count_.load(std::memory_order_relaxed);
}

// Whether a streaming thread lists a folder before it scans.
bool StreamScheduler::walk_ahead() const {
  return waiting_first_.load(std::memory_order_relaxed) < kWalkAhead &&
         waiting_count_.load(std::memory_order_relaxed) < kMaxWaiting;
}

}  // namespace scanner
