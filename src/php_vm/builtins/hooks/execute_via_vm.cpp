#include "php_vm/builtins/hooks/execute_via_vm.hpp"

#include <atomic>

namespace php_vm::builtins {
namespace {
std::atomic<ExecuteViaVmFn> EXECUTE_VIA_VM{nullptr};
}  // namespace

void install_execute_via_vm(ExecuteViaVmFn fn) noexcept {
  EXECUTE_VIA_VM.store(fn, std::memory_order_release);
}

std::optional<std::string> execute_via_vm(std::string_view name,
                                          std::span<const std::string> args) noexcept {
  ExecuteViaVmFn fn = EXECUTE_VIA_VM.load(std::memory_order_acquire);
  if (fn == nullptr) return std::nullopt;
  try {
    return fn(name, args);
  } catch (...) {
    // An entry that throws is a fault of the library; the caller only loses this result.
    return std::nullopt;
  }
}

}  // namespace php_vm::builtins
