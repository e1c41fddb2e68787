/*
 * Keeps a non-owning pointer to the library in one process-wide atomic; acquire and release
 * ordering let a thread that sees it also see its construction.
 */
#include "php_vm_builtins_hooks/library.hpp"

#include <atomic>

namespace php_vm::builtins {
namespace {
std::atomic<const Library*> LIBRARY{nullptr};
}  // namespace

const Library* install_library(const Library* library) noexcept {
  return LIBRARY.exchange(library, std::memory_order_acq_rel);
}

const Library* installed_library() noexcept { return LIBRARY.load(std::memory_order_acquire); }

}  // namespace php_vm::builtins
