// The interpreter run behind the dispatch: the calling thread's own PhpVm, reset and limited
// for every run, inside a reservation of the process budget.
#include "scanner_content/vm_run.hpp"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>

#include "php_vm_evaluator/php_vm.hpp"
#include "scanner_content/content_limits.hpp"
#include "scanner_content/memory_reservation.hpp"
#include "scanner_content/perf_timings.hpp"
#include "scanner_content/vm_dispatch.hpp"
#include "utils/budget_allocator.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace scanner::vm_dispatch {
namespace {

namespace lim = scanner::content_limits;
constexpr std::string_view kTarget = "quorvane::scanner";

// One interpreter per pool worker and one per scanning thread for the second pass, created
// on first use and reused (reset, not rebuilt) so that compiled patterns survive across files.
php_vm::PhpVm& thread_vm(RunKind kind) {
  thread_local std::unique_ptr<php_vm::PhpVm> vm;
  thread_local std::unique_ptr<php_vm::PhpVm> vm2;
  std::unique_ptr<php_vm::PhpVm>& slot = kind == RunKind::PoolJob ? vm : vm2;
  if (!slot) slot = std::make_unique<php_vm::PhpVm>();
  return *slot;
}

// The run's reservation, held on the thread that runs it until the run's answer is built. A
// pool job holds it for as long as the job runs, also after its waiter has given up. A
// scanning thread that already holds a reservation for the file it scans grows that one
// instead of nesting a second: a file waiting for room then holds nothing anyone else waits
// for, as the reservation rules require.
//
// A pool job waits for room no longer than its own deadline: its waiter has given up by then,
// and a job must end within its budget so that the process can wait for it at exit.
class RunRoom {
 public:
  explicit RunRoom(std::optional<php_vm::PhpVm::Clock::time_point> until) {
    const auto cover = [&](FileReservation& r, uint64_t need) {
      return until ? r.cover_until(need, *until) : r.cover(need);
    };
    outer_ = FileReservation::current();
    if (outer_ == nullptr) {
      own_.emplace();
      granted_ = cover(*own_, run_reservation());
      return;
    }
    before_ = outer_->held();
    granted_ = cover(*outer_, before_ + run_reservation());
    if (!granted_) (void)outer_->cover(before_);
  }
  ~RunRoom() {
    if (outer_ != nullptr && granted_) (void)outer_->cover(before_);
  }
  RunRoom(const RunRoom&) = delete;
  RunRoom& operator=(const RunRoom&) = delete;

  bool granted() const noexcept { return granted_; }

 private:
  FileReservation* outer_ = nullptr;
  std::optional<FileReservation> own_;
  uint64_t before_ = 0;
  bool granted_ = false;
};

}  // namespace

uint64_t run_reservation() noexcept {
  return php_vm::value::limits::run_heap_limit(lim::kVmMemoryLimit) + lim::kVmRunStepSlack +
         lim::kVmRunAnswerBytes;
}

bool run_fits_alone() noexcept {
  // The test cover() makes for "alone": the need within the free budget plus what the others
  // hold. What this thread holds for its file stays held while the run waits (a second pass
  // grows it, and a pool job is waited for while it is held), so it counts in the need.
  const FileReservation* own = FileReservation::current();
  const uint64_t held = own != nullptr ? own->held() : 0;
  const uint64_t reserved = MemoryReservations::process().reserved();
  const uint64_t others = reserved > held ? reserved - held : 0;
  const uint64_t room = utils::ALLOCATOR.remaining() + others;
  return held <= room && run_reservation() <= room - held;
}

void prepare_run(php_vm::PhpVm& vm, Budget budget) {
  vm.reset();
  vm.instruction_limit = budget.steps;
  vm.max_string_size = lim::kVmMaxStringSize;
  vm.max_array_size = lim::kVmMaxArraySize;
  vm.memory_limit = lim::kVmMemoryLimit;
  vm.max_eval_depth = lim::kVmMaxEvalDepth;
  vm.deadline = php_vm::PhpVm::Clock::now() + std::chrono::milliseconds(budget.ms);
}

std::optional<Answer> run_php_vm(std::string_view code, Budget budget, RunKind kind) {
  // A pool job's time counts from the moment its worker starts it, waiting for room included;
  // the second pass waits for room as long as it takes and then has its whole budget.
  std::optional<php_vm::PhpVm::Clock::time_point> until;
  if (kind == RunKind::PoolJob) {
    until = php_vm::PhpVm::Clock::now() + std::chrono::milliseconds(budget.ms);
  }
  const RunRoom room(until);
  if (!room.granted()) {
    if (utils::log::enabled(utils::log::Level::Debug, kTarget)) {
      utils::log::emit(utils::log::Level::Debug, kTarget, "VM run found no memory room",
                       fmt::format("need={}", run_reservation()));
    }
    Answer none;
    none.not_run = true;
    return none;
  }
  php_vm::PhpVm& vm = thread_vm(kind);
  prepare_run(vm, budget);
  if (until) vm.deadline = until;
  (void)vm.execute(code);
  const php_vm::RunCaptures run{vm.eval_captures, vm.create_function_bodies, vm.output};
  auto answer = take_answer(run, code, kind, [&] { return vm.resolve_inline_source(code); });
  // Nothing of this file stays in the thread's interpreter until its next run.
  vm.reset();
  return answer;
}

content::InterpreterResult MemoryCheckedStage::run(std::string_view raw,
                                                   std::string_view path) const {
  if (!run_fits_alone()) {
    ++perf_timings().vm_skipped;
    if (utils::log::enabled(utils::log::Level::Warn, kTarget)) {
      utils::log::emit(
          utils::log::Level::Warn, kTarget,
          "VM skipped (memory budget too small for an interpreter run)",
          fmt::format("path={} need={}", utils::debug_quoted(path), run_reservation()));
    }
    return {};
  }
  return inner_->run(raw, path);
}

}  // namespace scanner::vm_dispatch
