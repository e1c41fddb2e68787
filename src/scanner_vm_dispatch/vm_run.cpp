// The interpreter run behind the dispatch: the calling thread's own PhpVm, reset and limited
// for every run, inside a reservation of the process budget.
#include "scanner_vm_dispatch/vm_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <unordered_set>

#include "php_vm/splice.hpp"
#include "php_vm_builtins/registry.hpp"
#include "php_vm_evaluator/php_vm.hpp"
#include "scanner_memory/memory_reservation.hpp"
#include "scanner_vm_dispatch/limits.hpp"
#include "utils/budget_allocator.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace scanner::vm_dispatch {
namespace {

namespace lim = scanner::vm_dispatch::limits;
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

// What a program adds to captured code at most: "<?php" and a line feed.
constexpr uint64_t kProgramOpening = 6;

// Whether `part` is a view into `whole`'s bytes (the result choice borrows what it returns).
bool borrowed_from(std::string_view part, std::string_view whole) noexcept {
  const std::less_equal<const char*> le;
  return !whole.empty() && le(whole.data(), part.data()) &&
         le(part.data() + part.size(), whole.data() + whole.size());
}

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

std::optional<std::string> standalone_program(std::string_view code) {
  if (std::all_of(code.begin(), code.end(), utils::is_blank)) return std::nullopt;
  if (code.starts_with("?>")) return std::string(code.substr(2));
  if (code.starts_with("<?")) return std::string(code);
  std::string out = "<?php\n";
  out.append(code);
  return out;
}

std::vector<std::string_view> largest_captures(std::span<const std::string_view> items,
                                               std::span<const std::string_view> taken,
                                               uint64_t room) {
  std::vector<size_t> order(items.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return items[a].size() > items[b].size(); });
  std::unordered_set<std::string_view> seen(taken.begin(), taken.end());
  std::vector<std::string_view> out;
  for (const size_t i : order) {
    if (out.size() == lim::kVmCapturedPrograms || room <= kProgramOpening) break;
    const std::string_view item = items[i];
    const uint64_t cost = item.size() + kProgramOpening;
    if (cost > room || std::all_of(item.begin(), item.end(), utils::is_blank)) continue;
    if (!seen.insert(item).second) continue;
    room -= cost;
    out.push_back(item);
  }
  return out;
}

uint64_t captures_room(uint64_t held) noexcept {
  if (held >= lim::kVmRunAnswerBytes) return 0;
  return std::min(lim::kVmCapturedProgramBytes, lim::kVmRunAnswerBytes - held);
}

namespace {

// The chosen code can miss what another capture holds: the eval'd layer that still carries
// its create_function body encoded, a long wrapper beside the short code it decoded, the
// first of two evals. Every capture but `chosen` is kept to be matched on its own too, in
// what the answer's share leaves beside the `held` bytes.
std::vector<std::string> other_captures(const php_vm::RunCaptures& run,
                                        std::optional<std::string_view> chosen, uint64_t held) {
  std::vector<std::string_view> codes;
  codes.reserve(run.eval_captures.size() + run.create_function_bodies.size());
  codes.insert(codes.end(), run.eval_captures.begin(), run.eval_captures.end());
  codes.insert(codes.end(), run.create_function_bodies.begin(), run.create_function_bodies.end());
  std::vector<std::string_view> taken;
  if (chosen) taken.push_back(*chosen);
  std::vector<std::string> out;
  for (const std::string_view code : largest_captures(codes, taken, captures_room(held))) {
    std::optional<std::string> program = standalone_program(code);
    if (program && !program->empty()) out.push_back(std::move(*program));
  }
  return out;
}

}  // namespace

std::optional<Answer> take_answer(
    const php_vm::RunCaptures& run, std::string_view code, RunKind kind,
    const std::function<std::optional<std::string>()>& resolve_inline) {
  std::optional<std::string> source = php_vm::reconstruct_source(run, code);
  const std::optional<std::string_view> best = php_vm::best_deobfuscation_result(run);
  if (!source && best) source = std::string(*best);
  if (!source && kind == RunKind::PoolJob && resolve_inline) source = resolve_inline();
  if (!source) {
    // Code too short for the result choice (a create_function body that closes the function
    // around it in a few bytes) still came from the run: it is matched on its own all the same.
    Answer bare;
    bare.captures = other_captures(run, std::nullopt, 0);
    if (bare.captures.empty()) return std::nullopt;
    return bare;
  }

  Answer answer{std::move(*source), payload_text(run.eval_captures)};
  // The printed output is no code the program handed over to be run.
  if (best && !borrowed_from(*best, run.output)) answer.program = standalone_program(*best);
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
  const uint64_t held = answer.source.size() + (answer.payload ? answer.payload->size() : 0) +
                        (answer.program ? answer.program->size() : 0);
  answer.captures = other_captures(run, answer.program ? best : std::nullopt, held);
  return answer;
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

InterpreterResult MemoryCheckedStage::run(std::string_view raw, std::string_view path) const {
  if (!run_fits_alone()) {
    if (utils::log::enabled(utils::log::Level::Warn, kTarget)) {
      utils::log::emit(
          utils::log::Level::Warn, kTarget,
          "VM skipped (memory budget too small for an interpreter run)",
          fmt::format("path={} need={}", utils::debug_quoted(path), run_reservation()));
    }
    InterpreterResult skipped;
    skipped.skipped = true;
    return skipped;
  }
  return inner_->run(raw, path);
}

void install_builtin_library() noexcept { php_vm::builtins::install_builtin_library(); }

}  // namespace scanner::vm_dispatch
