// The byte and size budget of the PHP run on the calling thread.
//
// Strings and arrays charge their heap bytes here when they are created or grow and credit
// them back when they are released, so `memory_used` is the live size of the run's values.
// The count is kept per thread because a run, its values and its builtin calls all stay on
// the thread that executes it. Outside a run the memory limit is unlimited and the size
// limits are the interpreter's defaults, so values made by tests or by the caller between
// runs are never refused.
//
// A charge never fails by itself (the value operations have no error path); it marks the
// budget as exceeded, and the interpreter turns that mark into MemoryLimit at its next check
// (every tick, and before each operation that grows a string or an array). Builtins that
// build large values call check_memory / check_string_size / check_array_size first.
//
// The charges count the values only. What else a run allocates (the token lists and syntax
// trees of the program and of every code string it evals, captures, output, variable maps,
// stack segments) is bounded by the thread's real heap growth during the run
// (utils::thread_heap_net), checked at the same places and by the front end: a run whose
// heap has grown by more than run_heap_limit(memory_limit) fails with MemoryLimit too, so
// its peak stays within a known multiple of its memory limit.
//
// Thread-safety: all state is thread-local.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "php_vm_value/limits.hpp"
#include "php_vm_value/vm_error.hpp"
#include "utils/budget_allocator.hpp"

namespace php_vm::value {

struct RunBudget {
  size_t max_string_size = limits::kDefaultMaxStringSize;
  size_t max_array_size = limits::kDefaultMaxArraySize;
  size_t memory_limit = SIZE_MAX;  // SIZE_MAX: unlimited (no run in progress)
  size_t memory_used = 0;
  bool memory_exceeded = false;
  // The run's real heap: the thread's net heap when the run began, and the growth allowed.
  int64_t heap_base = 0;
  size_t heap_limit = SIZE_MAX;  // SIZE_MAX: unbounded
};

namespace detail {
inline thread_local RunBudget tl_run_budget;
}  // namespace detail

// The calling thread's budget (read-only view for callers; use the functions below to change).
inline const RunBudget& run_budget() noexcept { return detail::tl_run_budget; }

// Starts a run's budget: sets the three limits, zeroes the memory count and bounds the
// thread's real heap growth from now on by run_heap_limit(memory_limit).
inline void begin_run_budget(size_t max_string_size, size_t max_array_size,
                             size_t memory_limit) noexcept {
  auto& b = detail::tl_run_budget;
  b.max_string_size = max_string_size;
  b.max_array_size = max_array_size;
  b.memory_limit = memory_limit;
  b.memory_used = 0;
  b.memory_exceeded = false;
  b.heap_base = utils::thread_heap_net();
  b.heap_limit = limits::run_heap_limit(memory_limit);
}

// Whether the thread's heap has grown past the run's allowance since the run began, or would
// with `extra` more bytes. Only where allocations are charged to a budget (the scanner) does
// the heap count move at all.
inline bool heap_exceeded(size_t extra = 0) noexcept {
  const auto& b = detail::tl_run_budget;
  if (b.heap_limit == SIZE_MAX) return false;
  const int64_t grown = utils::thread_heap_net() - b.heap_base;
  const size_t used = grown > 0 ? static_cast<size_t>(grown) : 0;
  return used > b.heap_limit || b.heap_limit - used < extra;
}

// Whether appending to `v` would grow its storage past the run's heap allowance: a list that
// doubles allocates its new storage while the old one is still held, which is where a long
// token list or statement list would otherwise overshoot the bound between two checks.
template <typename Vec>
bool heap_exceeded_by_growth(const Vec& v) noexcept {
  if (v.size() < v.capacity()) return false;
  return heap_exceeded(2 * v.capacity() * sizeof(typename Vec::value_type));
}

// Back to the defaults outside a run (memory unlimited).
inline void end_run_budget() noexcept { detail::tl_run_budget = RunBudget{}; }

inline void charge_memory(size_t bytes) noexcept {
  auto& b = detail::tl_run_budget;
  b.memory_used = (SIZE_MAX - b.memory_used < bytes) ? SIZE_MAX : b.memory_used + bytes;
  if (b.memory_used > b.memory_limit) b.memory_exceeded = true;
}

// Values made before the run began may be released during it: the count never goes below 0.
inline void credit_memory(size_t bytes) noexcept {
  auto& b = detail::tl_run_budget;
  b.memory_used = b.memory_used > bytes ? b.memory_used - bytes : 0;
}

// MemoryLimit when the run is already past its limit or `extra` more bytes would take it past.
[[nodiscard]] inline std::expected<void, VmError> check_memory(size_t extra = 0) {
  const auto& b = detail::tl_run_budget;
  if (b.memory_exceeded || b.memory_used > b.memory_limit ||
      b.memory_limit - b.memory_used < extra || heap_exceeded()) {
    return std::unexpected(VmError::memory_limit(b.memory_limit));
  }
  return {};
}

// StringSizeLimit (carrying the limit) when a string of `length` bytes would be too long.
[[nodiscard]] inline std::expected<void, VmError> check_string_size(size_t length) {
  const auto& b = detail::tl_run_budget;
  if (length > b.max_string_size) {
    return std::unexpected(VmError::string_size_limit(b.max_string_size));
  }
  return {};
}

// ArraySizeLimit (carrying `count`) when an array of `count` entries would be too large.
[[nodiscard]] inline std::expected<void, VmError> check_array_size(size_t count) {
  if (count > detail::tl_run_budget.max_array_size) {
    return std::unexpected(VmError::array_size_limit(count));
  }
  return {};
}

// Sets a run's budget for the guard's lifetime and restores the previous one afterwards.
class ScopedRunBudget {
 public:
  ScopedRunBudget(size_t max_string_size, size_t max_array_size, size_t memory_limit) noexcept
      : saved_(detail::tl_run_budget) {
    begin_run_budget(max_string_size, max_array_size, memory_limit);
  }
  ~ScopedRunBudget() { detail::tl_run_budget = saved_; }
  ScopedRunBudget(const ScopedRunBudget&) = delete;
  ScopedRunBudget& operator=(const ScopedRunBudget&) = delete;

 private:
  RunBudget saved_;
};

}  // namespace php_vm::value
