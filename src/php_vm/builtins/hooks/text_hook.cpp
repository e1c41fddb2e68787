#include "php_vm/builtins/hooks/text_hook.hpp"

#include <atomic>

namespace php_vm::builtins {
namespace {
std::atomic<FileSourceFn> FILE_SOURCE{nullptr};
}  // namespace

void install_file_source(FileSourceFn fn) noexcept {
  FILE_SOURCE.store(fn, std::memory_order_release);
}

void set_vm_file_source(std::string_view code) noexcept {
  FileSourceFn fn = FILE_SOURCE.load(std::memory_order_acquire);
  if (fn == nullptr) return;
  try {
    fn(code);
  } catch (...) {
    // A receiver that throws is a fault of the library; the run only loses its file.
  }
}

}  // namespace php_vm::builtins
