// The calling thread's interpreter deadline, shared by the builtin library and the safe
// string functions. It lives below both so that the text-level deobfuscator can watch the
// run's time without depending on the interpreter.
//
// Thread-safety: every thread has its own deadline; nothing here is shared or locked.
#pragma once

#include <chrono>
#include <expected>
#include <optional>

namespace php_vm::builtins {

using VmClock = std::chrono::steady_clock;

// The deadline of the current run has passed. The builtin library reports it to the
// interpreter as its Timeout error.
struct DeadlinePassed {};

// Stores the calling thread's deadline (std::nullopt means "no limit") and empties the rest
// of the run state through the installed library (library.hpp). The interpreter calls it at the
// start of a run and with std::nullopt on every way out of the run.
void set_vm_deadline(std::optional<VmClock::time_point> deadline) noexcept;

// The calling thread's current deadline, if any.
std::optional<VmClock::time_point> vm_deadline() noexcept;

// Success when no deadline is set or the current instant is not later than it (a deadline
// equal to now has not passed). Reads the clock only when a deadline is set; never blocks
// and changes nothing.
[[nodiscard]] std::expected<void, DeadlinePassed> check_vm_deadline() noexcept;

// Sets only the deadline (no reset) for the lifetime of the guard and restores the previous
// one afterwards.
class ScopedVmDeadline {
 public:
  explicit ScopedVmDeadline(std::optional<VmClock::time_point> deadline) noexcept;
  ~ScopedVmDeadline();
  ScopedVmDeadline(const ScopedVmDeadline&) = delete;
  ScopedVmDeadline& operator=(const ScopedVmDeadline&) = delete;

 private:
  std::optional<VmClock::time_point> previous_;
};

}  // namespace php_vm::builtins
