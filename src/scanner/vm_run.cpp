// The interpreter run behind the dispatch: the calling thread's own PhpVm, reset and limited
// for every run.
#include <memory>

#include "php_vm/evaluator/php_vm.hpp"
#include "scanner/content_limits.hpp"
#include "scanner/vm_dispatch.hpp"

namespace scanner::vm_dispatch {
namespace {

namespace lim = scanner::content_limits;

// One interpreter per pool worker and one per scanning thread for the second pass, created
// on first use and reused (reset, not rebuilt) so that compiled patterns survive across files.
php_vm::PhpVm& thread_vm(RunKind kind) {
  thread_local std::unique_ptr<php_vm::PhpVm> vm;
  thread_local std::unique_ptr<php_vm::PhpVm> vm2;
  std::unique_ptr<php_vm::PhpVm>& slot = kind == RunKind::PoolJob ? vm : vm2;
  if (!slot) slot = std::make_unique<php_vm::PhpVm>();
  return *slot;
}

}  // namespace

void prepare_run(php_vm::PhpVm& vm, Budget budget) {
  vm.reset();
  vm.instruction_limit = budget.steps;
  vm.max_string_size = lim::kVmMaxStringSize;
  vm.max_array_size = lim::kVmMaxArraySize;
  vm.memory_limit = lim::kVmMemoryLimit;
  vm.max_eval_depth = lim::kVmMaxEvalDepth;
  vm.deadline = php_vm::PhpVm::Clock::now() + std::chrono::milliseconds(budget.ms);
}

std::optional<Answer> run_php_vm(std::string_view code, Budget budget, RunKind kind) {
  php_vm::PhpVm& vm = thread_vm(kind);
  prepare_run(vm, budget);
  (void)vm.execute(code);
  const php_vm::RunCaptures run{vm.eval_captures, vm.create_function_bodies, vm.output};
  auto answer = take_answer(run, code, kind, [&] { return vm.resolve_inline_source(code); });
  // Nothing of this file stays in the thread's interpreter until its next run.
  vm.reset();
  return answer;
}

}  // namespace scanner::vm_dispatch
