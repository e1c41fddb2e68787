#include "scanner/vm_dispatch.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "php_vm/splice.hpp"
#include "scanner/content_limits.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace scanner::vm_dispatch {
namespace {

constexpr std::string_view kTarget = "quorvane::scanner";
namespace lim = scanner::content_limits;
using Clock = std::chrono::steady_clock;

std::atomic<uint64_t> VM_PENDING{0};

void log_fields(utils::log::Level level, std::string_view message, const std::string& fields) {
  if (utils::log::enabled(level, kTarget)) utils::log::emit(level, kTarget, message, fields);
}

bool debug_on() { return utils::log::enabled(utils::log::Level::Debug, kTarget); }
bool info_on() { return utils::log::enabled(utils::log::Level::Info, kTarget); }

// The process-wide pool. Created once and never destroyed: its workers block on the queue
// for the life of the process and are never joined, so exit cannot meet a joinable thread.
class VmThreadPool {
 public:
  // Throws std::runtime_error("Failed to build VM thread pool") when a worker cannot start.
  static VmThreadPool& instance() {
    static VmThreadPool* pool = [] {
      auto* p = new VmThreadPool();
      p->start();
      // Registered after the statics the jobs use were built, so it runs before they are
      // destroyed: a job still running at exit finishes first instead of touching them.
      std::atexit(&VmThreadPool::wait_for_running_jobs);
      return p;
    }();
    return *pool;
  }

  void spawn(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(job));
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

  // Bounded: a job ends by its own deadline, so waiting longer than the largest budget
  // would only mean a job that cannot stop.
  static void wait_for_running_jobs() {
    const auto until = Clock::now() + std::chrono::milliseconds(lim::kVmExitWaitMs);
    while (VM_PENDING.load(std::memory_order_acquire) != 0 && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  static void* worker_main(void* raw) {
    std::unique_ptr<WorkerArg> arg(static_cast<WorkerArg*>(raw));
    const std::string name = fmt::format("php-vm-worker-{}", arg->index);
    pthread_setname_np(pthread_self(), name.c_str());
    VmThreadPool* pool = arg->pool;
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(pool->mu_);
        pool->cv_.wait(lock, [pool] { return !pool->queue_.empty(); });
        job = std::move(pool->queue_.front());
        pool->queue_.pop_front();
      }
      // Jobs absorb their own faults; this only guards the worker itself.
      try {
        job();
      } catch (...) {
      }
    }
    return nullptr;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

// One-message hand-off between a job and its waiter. The waiter may have gone when the job
// sends; the slot is shared so the late answer lands in it and is dropped with it.
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Answer> answer;
  bool closed = false;

  void close(std::optional<Answer> a) {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      answer = std::move(a);
      closed = true;
    }
    cv.notify_all();
  }

  // The answer, or nothing after `timeout` or when the job closed without one.
  std::optional<Answer> wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, timeout, [this] { return closed; })) return std::nullopt;
    return std::move(answer);
  }
};

// Whatever way the job leaves (answer, no answer, exception), its slot is closed and its
// in-flight count released, in that order.
class JobGuard {
 public:
  explicit JobGuard(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  JobGuard(const JobGuard&) = delete;
  JobGuard& operator=(const JobGuard&) = delete;
  ~JobGuard() {
    slot_->close(std::move(answer_));
    VM_PENDING.fetch_sub(1, std::memory_order_acq_rel);
  }
  void set(std::optional<Answer> a) { answer_ = std::move(a); }

 private:
  std::shared_ptr<Slot> slot_;
  std::optional<Answer> answer_;
};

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

}  // namespace

Budget choose_budget(std::string_view raw) noexcept {
  if (raw.find("PHPJiaMi") != std::string_view::npos) {
    return {lim::kVmEncodedMs, lim::kVmEncodedSteps};
  }
  if (raw.size() <= lim::kVmSmallContent) return {lim::kVmSmallMs, lim::kVmSmallSteps};
  return {lim::kVmLargeMs, lim::kVmLargeSteps};
}

std::optional<std::string> payload_text(std::span<const std::string> eval_captures) {
  const std::string* longest = nullptr;
  for (const std::string& c : eval_captures) {
    if (longest == nullptr || c.size() >= longest->size()) longest = &c;
  }
  if (longest == nullptr || longest->size() <= lim::kVmPayloadMinExclusive) return std::nullopt;
  std::string_view p = *longest;
  if (p.starts_with("?>")) p.remove_prefix(2);
  std::string out;
  if (!p.starts_with("<?")) out = "<?php ";
  out.append(p);
  return out;
}

std::optional<Answer> take_answer(
    const php_vm::RunCaptures& run, std::string_view code, RunKind kind,
    const std::function<std::optional<std::string>()>& resolve_inline) {
  std::optional<std::string> source = php_vm::reconstruct_source(run, code);
  const std::optional<std::string_view> best = php_vm::best_deobfuscation_result(run);
  if (!source && best) source = std::string(*best);
  if (!source && kind == RunKind::PoolJob && resolve_inline) source = resolve_inline();
  if (!source) return std::nullopt;

  Answer answer{std::move(*source), payload_text(run.eval_captures)};
  if (kind == RunKind::PoolJob && !run.eval_captures.empty()) {
    // A large capture that the chosen result left out entirely still has to be matched.
    const std::string* longest = nullptr;
    for (const std::string& c : run.eval_captures) {
      if (longest == nullptr || c.size() >= longest->size()) longest = &c;
    }
    const size_t b = best ? best->size() : 0;
    if (longest->size() >= lim::kVmCompletionMinCapture &&
        longest->size() > lim::kVmCompletionFactor * b) {
      const std::string_view probe = std::string_view(*longest).substr(0, lim::kVmCompletionProbe);
      if (answer.source.find(probe) == std::string::npos) {
        answer.source.append("\n<?php\n");
        answer.source.append(*longest);
      }
    }
  }
  return answer;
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

uint64_t vm_pending() noexcept { return VM_PENDING.load(std::memory_order_acquire); }

VmDispatch::VmDispatch(RunFn run, BudgetFn budget)
    : run_(std::move(run)), budget_(std::move(budget)) {}

content::InterpreterResult VmDispatch::run(std::string_view raw, std::string_view path) const {
  if (VM_PENDING.load(std::memory_order_acquire) > lim::kVmMaxPending) {
    if (debug_on()) {
      log_fields(utils::log::Level::Debug, "VM skipped (too many pending threads)",
                 fmt::format("path={}", utils::debug_quoted(path)));
    }
    return {};
  }
  if (debug_on()) {
    log_fields(utils::log::Level::Debug, "VM triggered",
               fmt::format("path={} content_len={}", utils::debug_quoted(path), raw.size()));
  }
  const Clock::time_point started = Clock::now();
  const Budget budget = budget_(raw);

  auto slot = std::make_shared<Slot>();
  VmThreadPool& pool = VmThreadPool::instance();
  VM_PENDING.fetch_add(1, std::memory_order_acq_rel);
  try {
    pool.spawn([slot, code = std::string(raw), budget, run = run_] {
      JobGuard guard(slot);
      guard.set(run_guarded(run, code, budget, RunKind::PoolJob));
    });
  } catch (...) {
    // The job never reached the queue, so nothing else will release its count.
    VM_PENDING.fetch_sub(1, std::memory_order_acq_rel);
    return {};
  }

  std::optional<Answer> first =
      slot->wait(std::chrono::milliseconds(budget.ms + lim::kVmWaitGraceMs));
  const uint64_t vm_ms = elapsed_ms(started);
  if (!first || first->source.size() < 21 || first->source == raw) {
    if (debug_on()) {
      log_fields(utils::log::Level::Debug, "VM no useful result",
                 fmt::format("path={} vm_ms={}", utils::debug_quoted(path), vm_ms));
    }
    return {};
  }
  if (info_on()) {
    log_fields(utils::log::Level::Info, "VM deobfuscation produced content",
               fmt::format("path={} vm_result_len={} vm_ms={}", utils::debug_quoted(path),
                           first->source.size(), vm_ms));
  }

  if (wants_second_pass(first->source, vm_ms, budget.ms)) {
    if (debug_on()) {
      log_fields(utils::log::Level::Debug, "VM iterative pass 2",
                 fmt::format("path={}", utils::debug_quoted(path)));
    }
    std::optional<Answer> second = run_guarded(run_, first->source, budget, RunKind::SecondPass);
    if (second && second->source.size() > 20 && second->source != first->source) {
      if (info_on()) {
        log_fields(
            utils::log::Level::Info, "VM pass 2 produced content",
            fmt::format("path={} r2_len={}", utils::debug_quoted(path), second->source.size()));
      }
      first->source = std::move(second->source);
      if (second->payload) first->payload = std::move(second->payload);
    }
  }
  return {std::move(first->source), std::move(first->payload)};
}

}  // namespace scanner::vm_dispatch
