#include "scanner_vm_dispatch/vm_dispatch.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "php_vm_evaluator/php_vm.hpp"
#include "scanner_vm_dispatch/limits.hpp"
#include "utils/budget_allocator.hpp"
#include "utils/log.hpp"
#include "utils/mutex.hpp"
#include "utils/text.hpp"

namespace scanner::vm_dispatch {
namespace {

constexpr std::string_view kTarget = "quorvane::scanner";
namespace lim = scanner::vm_dispatch::limits;
using Clock = std::chrono::steady_clock;

// Set once the process is about to exit: no run starts any more. Read by queued jobs without
// the lock of RunSlots.
std::atomic<bool> VM_STOPPING{false};

// How many interpreter runs are under way, by where they run, under one lock: pool workers
// taken (by a job running or abandoned by its waiter; never above kVmWorkers, so no job waits
// in the queue behind another) and runs on scanning threads (first passes the busy pool left
// to them, and second passes). Together they stay within max_runs(), which the memory budget
// sets, so the memory runs hold stays bounded whatever the number of scanning threads.
class RunSlots {
 public:
  enum class Where { None, Pool, Local };

  static RunSlots& process() {
    static RunSlots* slots = new RunSlots();  // never destroyed: jobs use it up to the end
    return *slots;
  }

  // The most runs at once: as many as their reservations fit in the budget, and never fewer
  // than the pool's workers. (A run still waits for its reservation itself; the slots keep
  // the files beyond it queued here rather than each holding a thread in the wait.)
  static uint64_t max_runs() noexcept {
    const uint64_t limit = utils::ALLOCATOR.limit();
    if (limit == utils::BudgetAllocator::kUnlimited) return UINT64_MAX;
    return std::max<uint64_t>(lim::kVmWorkers, limit / run_reservation());
  }

  // A slot for a run: with `pool_first`, a free pool worker when there is one, else the
  // calling thread. Waits at most `bound` while the process already holds max_runs() runs.
  // None once the process is stopping, or when no slot came in time.
  Where take(bool pool_first, Clock::duration bound) {
    utils::MutexLock lock(mu_);
    const bool free = cv_.wait_for(
        lock, bound, [&]() QV_REQUIRES(mu_) { return stopping_ || pool_ + local_ < max_runs(); });
    if (!free || stopping_) return Where::None;
    if (pool_first && pool_ < lim::kVmWorkers) {
      ++pool_;
      pool_seen_.store(pool_, std::memory_order_release);
      return Where::Pool;
    }
    ++local_;
    return Where::Local;
  }

  void give_back(Where where) {
    if (where == Where::None) return;
    {
      utils::MutexLock lock(mu_);
      if (where == Where::Pool) {
        assert(pool_ > 0);
        --pool_;
        pool_seen_.store(pool_, std::memory_order_release);
      } else {
        assert(local_ > 0);
        --local_;
      }
    }
    cv_.notify_all();
  }

  uint64_t pool_taken() const noexcept { return pool_seen_.load(std::memory_order_acquire); }

  // Refuses every later take and waits at most `bound` for the runs under way to end.
  bool stop_and_wait(Clock::duration bound) {
    utils::MutexLock lock(mu_);
    stopping_ = true;
    VM_STOPPING.store(true, std::memory_order_release);
    cv_.notify_all();
    return cv_.wait_for(lock, bound, [&]() QV_REQUIRES(mu_) { return pool_ == 0 && local_ == 0; });
  }

 private:
  RunSlots() = default;

  utils::Mutex mu_;
  utils::CondVar cv_;
  uint64_t pool_ QV_GUARDED_BY(mu_) = 0;  // never above kVmWorkers
  uint64_t local_ QV_GUARDED_BY(mu_) = 0;
  bool stopping_ QV_GUARDED_BY(mu_) = false;
  std::atomic<uint64_t> pool_seen_{0};
};

// A slot taken for the calling scope, given back on every path.
class HeldSlot {
 public:
  explicit HeldSlot(RunSlots::Where where) noexcept : where_(where) {}
  ~HeldSlot() { RunSlots::process().give_back(where_); }
  HeldSlot(const HeldSlot&) = delete;
  HeldSlot& operator=(const HeldSlot&) = delete;
  RunSlots::Where where() const noexcept { return where_; }
  // Hands the slot on (to the pool job that now gives it back).
  RunSlots::Where release() noexcept { return std::exchange(where_, RunSlots::Where::None); }

 private:
  RunSlots::Where where_;
};

void log_fields(utils::log::Level level, std::string_view message, const std::string& fields) {
  if (utils::log::enabled(level, kTarget)) utils::log::emit(level, kTarget, message, fields);
}

bool debug_on() { return utils::log::enabled(utils::log::Level::Debug, kTarget); }
bool info_on() { return utils::log::enabled(utils::log::Level::Info, kTarget); }

// The process-wide pool. Created once and never destroyed: its workers block on the queue
// for the life of the process and are never joined, so exit cannot meet a joinable thread.
// What stops their runs before the process ends is stop_runs_before_exit, called by the
// process's exit path.
class VmThreadPool {
 public:
  // Throws std::runtime_error("Failed to build VM thread pool") when a worker cannot start.
  static VmThreadPool& instance() {
    static VmThreadPool* pool = [] {
      auto* p = new VmThreadPool();
      p->start();
      // Only a fallback for an exit that bypasses the exit path: statics built after this
      // registration are already gone when it runs.
      std::atexit(&VmThreadPool::stop_at_exit);
      return p;
    }();
    return *pool;
  }

  void spawn(std::function<void()> job) {
    {
      utils::MutexLock lock(mu_);
      queue_.push_back(std::move(job));
      // Each queued job holds one of the pool's slots, so none waits behind another.
      assert(queue_.size() <= lim::kVmWorkers);
    }
    cv_.notify_one();
  }

 private:
  struct WorkerArg {
    VmThreadPool* pool;
    unsigned index;
  };

  void start() {
    for (unsigned i = 0; i < lim::kVmWorkers; ++i) {
      pthread_attr_t attr;
      bool ok = pthread_attr_init(&attr) == 0;
      ok = ok && pthread_attr_setstacksize(&attr, lim::kVmWorkerStack) == 0;
      ok = ok && pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0;
      auto* arg = new WorkerArg{this, i};
      pthread_t thread;
      ok = ok && pthread_create(&thread, &attr, &VmThreadPool::worker_main, arg) == 0;
      pthread_attr_destroy(&attr);
      if (!ok) {
        delete arg;
        throw std::runtime_error("Failed to build VM thread pool");
      }
    }
  }

  static void stop_at_exit() { (void)stop_all_runs(std::chrono::milliseconds(lim::kVmExitWaitMs)); }

  static void* worker_main(void* raw) {
    std::unique_ptr<WorkerArg> arg(static_cast<WorkerArg*>(raw));
    const std::string name = fmt::format("php-vm-worker-{}", arg->index);
    pthread_setname_np(pthread_self(), name.c_str());
    VmThreadPool* pool = arg->pool;
    for (;;) {
      std::function<void()> job;
      {
        utils::MutexLock lock(pool->mu_);
        pool->cv_.wait(lock, [pool]() QV_REQUIRES(pool->mu_) { return !pool->queue_.empty(); });
        job = std::move(pool->queue_.front());
        pool->queue_.pop_front();
      }
      // Jobs absorb their own faults; this only guards the worker itself.
      try {
        job();
      } catch (...) {
      }
      // The job and what it holds are gone before the worker counts as free, so an exit
      // that waited for the count finds nothing of it still running.
      job = nullptr;
      RunSlots::process().give_back(RunSlots::Where::Pool);
    }
    return nullptr;
  }

  utils::Mutex mu_;
  utils::CondVar cv_;
  std::deque<std::function<void()>> queue_ QV_GUARDED_BY(mu_);
};

// One-message hand-off between a job and its waiter. The waiter may have gone when the job
// sends; the slot is shared so the late answer lands in it and is dropped with it.
struct Slot {
  utils::Mutex mu;
  utils::CondVar cv;
  std::optional<Answer> answer QV_GUARDED_BY(mu);
  bool closed QV_GUARDED_BY(mu) = false;

  void close(std::optional<Answer> a) {
    {
      utils::MutexLock lock(mu);
      if (closed) return;
      answer = std::move(a);
      closed = true;
    }
    cv.notify_all();
  }

  // The answer, or nothing after `timeout` or when the job closed without one.
  std::optional<Answer> wait(std::chrono::milliseconds timeout) {
    utils::MutexLock lock(mu);
    if (!cv.wait_for(lock, timeout, [this]() QV_REQUIRES(mu) { return closed; })) {
      return std::nullopt;
    }
    return std::move(answer);
  }
};

// Whatever way the job leaves (answer, no answer, exception), its slot is closed. The worker
// releases the job's count after it.
class JobGuard {
 public:
  explicit JobGuard(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  JobGuard(const JobGuard&) = delete;
  JobGuard& operator=(const JobGuard&) = delete;
  ~JobGuard() { slot_->close(std::move(answer_)); }
  void set(std::optional<Answer> a) { answer_ = std::move(a); }

 private:
  std::shared_ptr<Slot> slot_;
  std::optional<Answer> answer_;
};

// A file that was due an interpreter run and did not get one: visible, and marked skipped in the
// stage's result for the run's summary.
void skipped(std::string_view path, std::chrono::milliseconds waited) {
  log_fields(utils::log::Level::Warn, "VM skipped (no interpreter slot free)",
             fmt::format("path={} waited_ms={}", utils::debug_quoted(path), waited.count()));
}

void skipped_without_room(std::string_view path) {
  log_fields(utils::log::Level::Warn, "VM skipped (no memory room for an interpreter run)",
             fmt::format("path={}", utils::debug_quoted(path)));
}

uint64_t elapsed_ms(Clock::time_point since) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// A finished run's answer, or nothing when the run faulted.
std::optional<Answer> run_guarded(const RunFn& run, std::string_view code, Budget budget,
                                  RunKind kind) {
  try {
    return run(code, budget, kind);
  } catch (const std::exception& e) {
    if (debug_on()) {
      log_fields(utils::log::Level::Debug, "VM run failed",
                 fmt::format("error={}", utils::debug_quoted(e.what())));
    }
  } catch (...) {
    log_fields(utils::log::Level::Debug, "VM run failed", "error=\"unknown\"");
  }
  return std::nullopt;
}

// Appends the passes' other captures to the chosen programs of `result`, largest first, within
// the bounds of one answer.
void add_other_captures(InterpreterResult& result, std::vector<std::string> captures) {
  uint64_t held =
      (result.source ? result.source->size() : 0) + (result.payload ? result.payload->size() : 0);
  for (const std::string& p : result.programs) held += p.size();
  const std::vector<std::string_view> items(captures.begin(), captures.end());
  const std::vector<std::string_view> taken(result.programs.begin(), result.programs.end());
  const std::vector<std::string_view> kept = largest_captures(items, taken, captures_room(held));
  for (const std::string_view p : kept) result.programs.emplace_back(p);
}

}  // namespace

Budget choose_budget(std::string_view raw) noexcept {
  if (raw.find("PHPJiaMi") != std::string_view::npos) {
    return {lim::kVmEncodedMs, lim::kVmEncodedSteps};
  }
  if (raw.size() <= lim::kVmSmallContent) return {lim::kVmSmallMs, lim::kVmSmallSteps};
  return {lim::kVmLargeMs, lim::kVmLargeSteps};
}

bool wants_second_pass(std::string_view s, uint64_t vm_ms, uint64_t budget_ms) noexcept {
  bool top_level_eval = false;
  int64_t depth = 0;
  for (size_t i = 0; i + 6 <= s.size(); ++i) {
    const char c = s[i];
    if (c == 'e' && depth <= 0 && s.substr(i, 5) == "eval(") {
      top_level_eval = true;
      break;
    }
    if (c == '{') ++depth;
    if (c == '}') --depth;
  }
  return top_level_eval && s.size() < lim::kVmSecondPassMaxSource && vm_ms < budget_ms / 2;
}

uint64_t vm_pending() noexcept { return RunSlots::process().pool_taken(); }

bool stop_all_runs(std::chrono::milliseconds bound) {
  php_vm::STOP_ALL_RUNS.store(true, std::memory_order_release);
  return RunSlots::process().stop_and_wait(bound);
}

void stop_runs_before_exit(int status) {
  if (stop_all_runs(std::chrono::milliseconds(lim::kVmExitWaitMs))) return;
  // A run that did not stop may still use what static destructors would free: the process
  // ends without them, once what it wrote is out.
  QV_WARN(kTarget, "Interpreter runs still going at exit: ending without cleanup");
  std::fflush(nullptr);
  std::_Exit(status);
}

const std::chrono::milliseconds VmDispatch::kDefaultSlotWait{lim::kVmSlotWaitMs};

VmDispatch::VmDispatch(RunFn run, BudgetFn budget, std::chrono::milliseconds slot_wait)
    : run_(std::move(run)), budget_(std::move(budget)), slot_wait_(slot_wait) {}

std::optional<Answer> VmDispatch::first_pass(std::string_view raw, std::string_view path,
                                             Budget budget, bool& was_skipped) const {
  HeldSlot slot(RunSlots::process().take(true, slot_wait_));
  if (slot.where() == RunSlots::Where::None) {
    if (!VM_STOPPING.load(std::memory_order_acquire)) {
      skipped(path, slot_wait_);
      was_skipped = true;
    }
    return std::nullopt;
  }
  if (slot.where() == RunSlots::Where::Pool) {
    auto answer = std::make_shared<Slot>();
    try {
      VmThreadPool& pool = VmThreadPool::instance();
      pool.spawn([answer, code = std::string(raw), budget, run = run_] {
        JobGuard guard(answer);
        if (!VM_STOPPING.load(std::memory_order_acquire)) {
          guard.set(run_guarded(run, code, budget, RunKind::PoolJob));
        }
      });
    } catch (const std::runtime_error&) {
      throw;  // the pool cannot be built: fatal for the scan
    } catch (...) {
      // The job never reached the queue: the slot is still this thread's, and so is the run.
      return run_guarded(run_, raw, budget, RunKind::PoolJob);
    }
    slot.release();  // the worker gives it back when the job is done
    return answer->wait(std::chrono::milliseconds(budget.ms + lim::kVmWaitGraceMs));
  }
  // Every worker is taken: the run is this thread's, with the same budget and deadline.
  if (debug_on()) {
    log_fields(utils::log::Level::Debug, "VM pool busy: first pass on the scanning thread",
               fmt::format("path={}", utils::debug_quoted(path)));
  }
  return run_guarded(run_, raw, budget, RunKind::PoolJob);
}

InterpreterResult VmDispatch::run(std::string_view raw, std::string_view path) const {
  if (debug_on()) {
    log_fields(utils::log::Level::Debug, "VM triggered",
               fmt::format("path={} content_len={}", utils::debug_quoted(path), raw.size()));
  }
  const Clock::time_point started = Clock::now();
  const Budget budget = budget_(raw);

  InterpreterResult result;
  std::optional<Answer> first = first_pass(raw, path, budget, result.skipped);
  const uint64_t vm_ms = elapsed_ms(started);
  if (first && first->not_run) {
    skipped_without_room(path);
    result.skipped = true;
    return result;
  }
  if (!first || first->source.size() < 21 || first->source == raw) {
    if (debug_on()) {
      log_fields(utils::log::Level::Debug, "VM no useful result",
                 fmt::format("path={} vm_ms={}", utils::debug_quoted(path), vm_ms));
    }
    // The source is no use, but the code the run captured is matched on its own all the same.
    if (first) {
      if (first->program) result.programs.push_back(std::move(*first->program));
      add_other_captures(result, std::move(first->captures));
    }
    return result;
  }
  if (info_on()) {
    log_fields(utils::log::Level::Info, "VM deobfuscation produced content",
               fmt::format("path={} vm_result_len={} vm_ms={}", utils::debug_quoted(path),
                           first->source.size(), vm_ms));
  }

  std::optional<std::string> taken_second_program;
  std::vector<std::string> captures = std::move(first->captures);
  if (wants_second_pass(first->source, vm_ms, budget.ms)) {
    if (debug_on()) {
      log_fields(utils::log::Level::Debug, "VM iterative pass 2",
                 fmt::format("path={}", utils::debug_quoted(path)));
    }
    std::optional<Answer> second;
    HeldSlot slot(RunSlots::process().take(false, slot_wait_));
    if (slot.where() != RunSlots::Where::None) {
      second = run_guarded(run_, first->source, budget, RunKind::SecondPass);
      if (second && second->not_run) {
        skipped_without_room(path);
        result.skipped = true;
        second.reset();
      }
    } else if (!VM_STOPPING.load(std::memory_order_acquire)) {
      skipped(path, slot_wait_);
      result.skipped = true;
    }
    if (second && second->source.size() > 20 && second->source != first->source) {
      if (info_on()) {
        log_fields(
            utils::log::Level::Info, "VM pass 2 produced content",
            fmt::format("path={} r2_len={}", utils::debug_quoted(path), second->source.size()));
      }
      first->source = std::move(second->source);
      if (second->payload) first->payload = std::move(second->payload);
      if (second->program && second->program != first->program) {
        taken_second_program = std::move(second->program);
      }
      captures.insert(captures.end(), std::make_move_iterator(second->captures.begin()),
                      std::make_move_iterator(second->captures.end()));
    }
  }
  result.source = std::move(first->source);
  result.payload = std::move(first->payload);
  if (first->program) result.programs.push_back(std::move(*first->program));
  if (taken_second_program) result.programs.push_back(std::move(*taken_second_program));
  add_other_captures(result, std::move(captures));
  return result;
}

}  // namespace scanner::vm_dispatch
