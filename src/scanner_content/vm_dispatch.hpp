// The interpreter stage of the content pipeline: the first interpreter run of a file goes to a
// small process-wide pool of large-stack worker threads when one of them is free, and the
// scanning thread waits for the answer for a bounded time and gives up on runs that take
// longer; when every worker is taken, the scanning thread runs the first pass itself with the
// same budget and deadline. An answer that still holds a top-level eval is run once more on
// the scanning thread (the second pass). No file goes without its run because others are
// running, so a file's result does not depend on the number of scan threads.
//
// The pool has 4 workers named "php-vm-worker-0" to "-3" with 16 MiB stacks, created on first
// use and kept (never joined) for the life of the process. A job is handed over only to a free
// worker, so none waits in a queue; the process holds at most one run per scanning thread plus
// the pool's (among them runs abandoned by their waiters). A job that faults or runs past its
// time is never allowed to end the scan: its waiter treats it as "no result" and the file goes
// on with the text it had.
//
// Before the process exits, stop_runs_before_exit stops every run (pool and scanning threads)
// and waits for them, so that none still runs while the statics it uses are destroyed.
//
// Thread-safety: VmDispatch is immutable and may be used by any number of scanning threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "php_vm/inline_source.hpp"
#include "php_vm/result_choice.hpp"
#include "scanner_content/content.hpp"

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

// By the raw content: encoder-marked files get the most, small files the least.
Budget choose_budget(std::string_view raw) noexcept;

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
};

// The first pass (PoolJob, on a pool worker or, with the pool busy, on the scanning thread)
// falls back to inline resolution and completes the source with a lost large capture; the
// second pass does neither. Each kind has its own interpreter on every thread.
enum class RunKind { PoolJob, SecondPass };

// Runs the interpreter once over `code` on the calling thread's own interpreter and builds the
// answer (take_answer). Nothing when the run produced no source. May throw on an internal
// fault; the dispatch absorbs it.
using RunFn = std::function<std::optional<Answer>(std::string_view code, Budget, RunKind)>;

// The answer of a finished run from what it captured. `resolve_inline` is asked only by the
// pool job, when neither the splice nor the result choice gave a source.
std::optional<Answer> take_answer(
    const php_vm::RunCaptures& run, std::string_view code, RunKind kind,
    const std::function<std::optional<std::string>()>& resolve_inline);

// The longest capture (the last of equal length) when over 100 bytes, opened as PHP.
std::optional<std::string> payload_text(std::span<const std::string> eval_captures);

// Captured code as the whole text of a file of its own: PHP code is opened with "<?php" and a
// line feed, so that its first statement starts a line; code that leaves PHP ("?>" first) is
// the markup after it; code that opens its own tag stays as it is. Nothing for blank code.
std::optional<std::string> standalone_program(std::string_view code);

// Whether a first answer gets a second pass: a top-level "eval(" (brace depth 0 or less), a
// source under 100 KiB and less than half the time budget used.
bool wants_second_pass(std::string_view source, uint64_t vm_ms, uint64_t budget_ms) noexcept;

// Resets `vm` and writes the scan's run limits and a deadline of now + budget.ms.
void prepare_run(php_vm::PhpVm& vm, Budget budget);

// The RunFn of the scan: the calling thread's own interpreter (one for pool jobs, one for
// second passes), prepared, run and read with take_answer.
std::optional<Answer> run_php_vm(std::string_view code, Budget budget, RunKind kind);

// Pool workers taken by a job not yet finished (running or abandoned); at most 4.
uint64_t vm_pending() noexcept;

// Stops every interpreter run of the process: runs end at their next clock check, and no run
// starts any more (the stage then yields no source). Waits at most `bound` for the runs to
// end and returns whether they all did. For the process's exit; there is no way back.
[[nodiscard]] bool stop_all_runs(std::chrono::milliseconds bound);

// The process's exit path calls this before it returns from main or calls exit: it stops the
// runs, and when one does not end in time it flushes the standard streams and ends the process
// with `status` at once, without static destructors that the run might still be using.
void stop_runs_before_exit(int status);

class VmDispatch final : public content::InterpreterStage {
 public:
  static const std::chrono::milliseconds kDefaultSlotWait;
  using BudgetFn = std::function<Budget(std::string_view raw)>;
  // `budget` and `slot_wait` (how long a file waits for a run slot while the process holds the
  // most runs the memory budget allows) are replaceable for tests that must not wait seconds.
  explicit VmDispatch(RunFn run, BudgetFn budget = choose_budget,
                      std::chrono::milliseconds slot_wait = kDefaultSlotWait);

  content::InterpreterResult run(std::string_view raw, std::string_view path) const override;

 private:
  std::optional<Answer> first_pass(std::string_view raw, std::string_view path,
                                   Budget budget) const;

  RunFn run_;
  BudgetFn budget_;
  std::chrono::milliseconds slot_wait_;
};

}  // namespace scanner::vm_dispatch
