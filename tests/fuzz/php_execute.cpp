// Arbitrary bytes through tokenize, parse and execute under small budgets: every run ends
// with a value or an error, never a crash, a hang or an unbounded allocation.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "php_vm_evaluator/php_vm.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static thread_local php_vm::PhpVm vm;
  vm.reset();
  vm.instruction_limit = 20'000;
  vm.max_string_size = 64 * 1024;
  vm.max_array_size = 1'000;
  vm.memory_limit = 4 * 1024 * 1024;
  vm.max_eval_depth = 4;
  vm.deadline = php_vm::PhpVm::Clock::now() + std::chrono::seconds(2);
  (void)vm.execute(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
