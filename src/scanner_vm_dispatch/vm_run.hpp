// The interpreter run behind the dispatch and its share of the process's memory budget.
//
// Every run reserves a fixed share of the budget (memory_reservation.hpp) for as long as it
// runs, so that however many runs are in flight (pool workers, abandoned jobs, second passes
// on the scanning threads) their total stays within the budget: a run's real heap is bounded
// by its interpreter's limits, and a run that finds no room waits for it. A run that could not
// fit even with every other reservation returned is not started: MemoryCheckedStage skips the
// interpreter for the file with a WARN that names it, and the scan goes on.
//
// Thread-safety: the functions may be called from any thread; MemoryCheckedStage is
// immutable.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "php_vm/inline_source.hpp"
#include "php_vm/result_choice.hpp"
#include "scanner_vm_dispatch/stage.hpp"

namespace php_vm {
class PhpVm;
}

namespace scanner::vm_dispatch {

// Milliseconds and interpreter steps of one run.
struct Budget {
  uint64_t ms = 0;
  uint64_t steps = 0;
  bool operator==(const Budget&) const = default;
};

// What one run hands back: the unwrapped source and, separately, the longest captured payload.
struct Answer {
  std::string source;
  std::optional<std::string> payload;
  // The run was never started: no memory room came for it in time. The file went without its
  // interpreter run, which the dispatch makes visible (a WARN and the summary's count).
  bool not_run = false;
  // The captured code the result choice chose (an eval capture or a create_function body, not
  // the printed output), for matching as a program of its own.
  std::optional<std::string> program{};
  // Every other capture of the run (eval and assert code, create_function bodies) as a program
  // of its own, largest first (captured_programs), for when the chosen one gives no finding.
  std::vector<std::string> captures{};
};

// The first pass (PoolJob, on a pool worker or, with the pool busy, on the scanning thread)
// falls back to inline resolution and completes the source with a lost large capture; the
// second pass does neither. Each kind has its own interpreter on every thread.
enum class RunKind { PoolJob, SecondPass };

// The answer of a finished run from what it captured. `resolve_inline` is asked only by the
// pool job, when neither the splice nor the result choice gave a source. A run that gave no
// source answers with its captures alone (an empty source), and nothing when it has none.
std::optional<Answer> take_answer(
    const php_vm::RunCaptures& run, std::string_view code, RunKind kind,
    const std::function<std::optional<std::string>()>& resolve_inline);

// The longest capture (the last of equal length) when over 100 bytes, opened as PHP.
std::optional<std::string> payload_text(std::span<const std::string> eval_captures);

// Captured code as the whole text of a file of its own: PHP code is opened with "<?php" and a
// line feed, so that its first statement starts a line; code that leaves PHP ("?>" first) is
// the markup after it; code that opens its own tag stays as it is. Nothing for blank code.
std::optional<std::string> standalone_program(std::string_view code);

// Of `items` (captured code or programs), the distinct non-blank ones to match as programs of
// their own, largest first (in the given order among equal lengths): none equal to one of
// `taken`, at most kVmCapturedPrograms, together at most `room` bytes, each counted with the
// opening a program adds. One that does not fit is passed over for the smaller ones after it:
// a wrapper is longer than the code it unwraps. Views of `items`.
std::vector<std::string_view> largest_captures(std::span<const std::string_view> items,
                                               std::span<const std::string_view> taken,
                                               uint64_t room);

// Bytes left for captured programs in the answer's share when the rest of the answer holds
// `held` bytes; never more than kVmCapturedProgramBytes.
uint64_t captures_room(uint64_t held) noexcept;

// Resets `vm` and writes the scan's run limits and a deadline of now + budget.ms.
void prepare_run(php_vm::PhpVm& vm, Budget budget);

// The RunFn of the scan: the calling thread's own interpreter (one for pool jobs, one for
// second passes), prepared, run and read with take_answer.
std::optional<Answer> run_php_vm(std::string_view code, Budget budget, RunKind kind);

// Bytes of the process budget one run reserves.
uint64_t run_reservation() noexcept;

// Whether a run could be given its reservation beside what the calling thread holds, once
// every other reservation is returned.
bool run_fits_alone() noexcept;

// The interpreter stage `inner`, skipped with a WARN for a file when a run cannot fit.
class MemoryCheckedStage final : public InterpreterStage {
 public:
  explicit MemoryCheckedStage(std::shared_ptr<const InterpreterStage> inner)
      : inner_(std::move(inner)) {}
  InterpreterResult run(std::string_view raw, std::string_view path) const override;

 private:
  std::shared_ptr<const InterpreterStage> inner_;
};

}  // namespace scanner::vm_dispatch
