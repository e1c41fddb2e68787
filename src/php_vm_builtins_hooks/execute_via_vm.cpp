#include "php_vm_builtins_hooks/execute_via_vm.hpp"

#include "php_vm_builtins_hooks/library.hpp"

namespace php_vm::builtins {

std::optional<std::string> execute_via_vm(std::string_view name,
                                          std::span<const std::string> args) noexcept {
  const Library* library = installed_library();
  if (library == nullptr) return std::nullopt;
  try {
    return library->execute(name, args);
  } catch (...) {
    // An entry that throws is a fault of the library; the caller only loses this result.
    return std::nullopt;
  }
}

}  // namespace php_vm::builtins
