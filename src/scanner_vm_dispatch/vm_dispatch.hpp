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
#include <string>
#include <string_view>

#include "scanner_vm_dispatch/stage.hpp"
#include "scanner_vm_dispatch/vm_run.hpp"

namespace scanner::vm_dispatch {

// By the raw content: encoder-marked files get the most, small files the least.
Budget choose_budget(std::string_view raw) noexcept;

// Runs the interpreter once over `code` on the calling thread's own interpreter and builds the
// answer (take_answer). Nothing when the run produced no source and captured no code. May
// throw on an internal fault; the dispatch absorbs it.
using RunFn = std::function<std::optional<Answer>(std::string_view code, Budget, RunKind)>;

// Whether a first answer gets a second pass: a top-level "eval(" (brace depth 0 or less), a
// source under 100 KiB and less than half the time budget used.
bool wants_second_pass(std::string_view source, uint64_t vm_ms, uint64_t budget_ms) noexcept;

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

class VmDispatch final : public InterpreterStage {
 public:
  static const std::chrono::milliseconds kDefaultSlotWait;
  using BudgetFn = std::function<Budget(std::string_view raw)>;
  // `budget` and `slot_wait` (how long a file waits for a run slot while the process holds the
  // most runs the memory budget allows) are replaceable for tests that must not wait seconds.
  explicit VmDispatch(RunFn run, BudgetFn budget = choose_budget,
                      std::chrono::milliseconds slot_wait = kDefaultSlotWait);

  InterpreterResult run(std::string_view raw, std::string_view path) const override;

 private:
  // Sets `skipped` when the file gets no run slot in time.
  std::optional<Answer> first_pass(std::string_view raw, std::string_view path, Budget budget,
                                   bool& skipped) const;

  RunFn run_;
  BudgetFn budget_;
  std::chrono::milliseconds slot_wait_;
};

}  // namespace scanner::vm_dispatch
