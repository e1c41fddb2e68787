#include "php_vm_builtins_hooks/text_hook.hpp"

#include "php_vm_builtins_hooks/library.hpp"

namespace php_vm::builtins {

void set_vm_file_source(std::string_view code) noexcept {
  const Library* library = installed_library();
  if (library == nullptr) return;
  try {
    library->store_file_source(code);
  } catch (...) {
    // A receiver that throws is a fault of the library; the run only loses its file.
  }
}

}  // namespace php_vm::builtins
