/*
 * Holds one optional time point per thread. Setting it also makes the installed library empty its
 * run state, while the scoped guard swaps in and restores the time point alone.
 */
#include "php_vm_builtins_hooks/deadline.hpp"

#include "php_vm_builtins_hooks/library.hpp"

namespace php_vm::builtins {
namespace {
thread_local std::optional<VmClock::time_point> VM_DEADLINE;
}  // namespace

void set_vm_deadline(std::optional<VmClock::time_point> deadline) noexcept {
  VM_DEADLINE = deadline;
  if (const Library* library = installed_library()) library->reset_run_state();
}

std::optional<VmClock::time_point> vm_deadline() noexcept { return VM_DEADLINE; }

std::expected<void, DeadlinePassed> check_vm_deadline() noexcept {
  if (!VM_DEADLINE) return {};
  if (VmClock::now() > *VM_DEADLINE) return std::unexpected(DeadlinePassed{});
  return {};
}

ScopedVmDeadline::ScopedVmDeadline(std::optional<VmClock::time_point> deadline) noexcept
    : previous_(VM_DEADLINE) {
  VM_DEADLINE = deadline;
}

// Nested guards must end in reverse order, on the thread that made them, since the value goes back
// to the destroying thread's deadline.
ScopedVmDeadline::~ScopedVmDeadline() { VM_DEADLINE = previous_; }

}  // namespace php_vm::builtins
