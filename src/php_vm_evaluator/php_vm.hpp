// php_vm::PhpVm: the PHP interpreter as the rest of the scanner sees it. One instance lives
// on each thread that runs PHP; for every file the caller resets it, writes the run's limits
// and deadline, calls execute with the file's text and reads what the run left behind
// (captures, output, globals tables).
//
// The interpreter runs hostile code: nothing it runs reads or writes files, starts processes
// or talks to the network, and every run is bounded by the instruction limit, the deadline,
// the string, array and memory limits and the nesting limits of the evaluator.
//
// The façade lives with the evaluator because the two are one layer: execute builds an
// evaluator over the instance, and the evaluator reaches back for ticks and output.
//
// Thread-safety: an instance belongs to one thread and is never shared.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "php_vm/debug.hpp"
#include "php_vm/result_choice.hpp"
#include "php_vm_evaluator/limits.hpp"
#include "php_vm_evaluator_intrinsics/pcre_cache.hpp"
#include "php_vm_value/value.hpp"

namespace php_vm {

// Process-wide: once set, every run on every thread ends at its next clock check (every 1024th
// tick) with Timeout, as if its deadline had passed. The process sets it before it exits, so
// that no run outlives the statics it uses.
inline std::atomic<bool> STOP_ALL_RUNS{false};

class PhpVm {
 public:
  using Clock = std::chrono::steady_clock;

  // ---- what a run leaves behind ----
  // Code handed to eval/assert, written with fwrite/fputs/file_put_contents, or extracted
  // after the run; in capture order.
  std::vector<std::string> eval_captures;
  // Bodies and injected code of create_function.
  std::vector<std::string> create_function_bodies;
  // Everything printed while no output buffer was open.
  std::string output;
  // Open output buffers, innermost last.
  std::vector<std::string> ob_stack;
  std::optional<Clock::time_point> deadline;
  // Compiled expressions, kept across runs.
  evaluator::intrinsics::PcreCache pcre_cache;
  // Global arrays named _x_ as lists of their element texts (after a run).
  std::unordered_map<std::string, std::vector<std::string>> globals_tables;

  // ---- limits (the caller writes them after reset) ----
  uint64_t instruction_limit = evaluator::limits::kDefaultInstructionLimit;
  size_t max_string_size = value::limits::kDefaultMaxStringSize;
  size_t max_array_size = value::limits::kDefaultMaxArraySize;
  size_t memory_limit = value::limits::kDefaultMemoryLimit;
  uint32_t max_eval_depth = evaluator::limits::kDefaultMaxEvalDepth;
  // Developer debug lines, from the environment when the instance is built.
  DebugSettings debug = DebugSettings::from_environment();

  // ---- counters of the current run ----
  uint64_t instruction_count = 0;
  uint32_t eval_depth = 0;

  // Installs the builtin library for the layers below it (builtins::install_builtin_library).
  PhpVm();
  static PhpVm create() { return PhpVm(); }

  // Empties what a run leaves behind and zeroes the counters; keeps the limits and the
  // compiled-expression cache.
  void reset();

  // Runs one PHP text. Success is always null; an error is that of the stage that failed.
  // The captures and output of a failed run stay in the instance.
  [[nodiscard]] std::expected<value::PhpValue, value::VmError> execute(std::string_view code);

  // Counts one instruction: InstructionLimit past the limit (and on every later tick),
  // Timeout when the deadline has passed (the clock is read every 1024th tick), MemoryLimit
  // once the run's values have grown past memory_limit or its real heap past
  // value::limits::run_heap_limit(memory_limit).
  [[nodiscard]] std::expected<void, value::VmError> tick() {
    ++instruction_count;
    if (instruction_count > instruction_limit) [[unlikely]] {
      return std::unexpected(value::VmError::instruction_limit(instruction_limit));
    }
    if ((instruction_count & (evaluator::limits::kClockTicks - 1)) == 0) [[unlikely]] {
      if (STOP_ALL_RUNS.load(std::memory_order_relaxed) || (deadline && Clock::now() > *deadline))
        return std::unexpected(value::VmError::timeout());
    }
    if (value::run_budget().memory_exceeded || value::heap_exceeded()) [[unlikely]] {
      return std::unexpected(value::VmError::memory_limit(memory_limit));
    }
    return {};
  }

  // Appends to the innermost output buffer, or to `output` when none is open. Fails with
  // StringSizeLimit when the buffer would grow past max_string_size.
  [[nodiscard]] std::expected<void, value::VmError> write_output(std::string_view bytes);

  // The compiled expression for a pattern body (delimiters already stripped) with the three
  // switches; null when it does not compile.
  pcre2_utils::SharedCode get_pcre(std::string_view pattern, bool caseless, bool multiline,
                                   bool dotall) {
    return pcre_cache.get(pattern, caseless, multiline, dotall);
  }

  // ---- what the scanner reads after a run (php_vm_results.cpp) ----
  // Views of this instance's buffers: valid until the next reset or run.
  RunCaptures captures() const;
  std::optional<std::string_view> find_leaf_eval_result() const;
  std::optional<std::string_view> best_deobfuscation_result() const;
  // The content with the chosen payload spliced in; nothing when no payload was chosen.
  std::optional<std::string> reconstruct_source(std::string_view content) const;
  // The content with inline base64 and globals-table references resolved; nothing when
  // nothing was replaced.
  std::optional<std::string> resolve_inline_source(std::string_view content) const;

 private:
  // Where the program starts: the whole text, or from the first open tag by preference.
  static std::string_view choose_program_text(std::string_view code);
};

}  // namespace php_vm
