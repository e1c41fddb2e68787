#include "php_vm_evaluator/php_vm.hpp"

#include "php_vm/parser.hpp"
#include "php_vm/tokenizer.hpp"
#include "php_vm_builtins/registry.hpp"
#include "php_vm_builtins_hooks/deadline.hpp"
#include "php_vm_evaluator/evaluator.hpp"

namespace php_vm {

namespace {

// Clears the builtin library's run state and the value budget on every way out of a run,
// early returns included, so that nothing of one run's deadline, served file or limits is
// seen by code running later on this thread.
class RunStateGuard {
 public:
  RunStateGuard(const PhpVm& vm) {
    builtins::set_vm_deadline(vm.deadline);
    value::begin_run_budget(vm.max_string_size, vm.max_array_size, vm.memory_limit);
  }
  ~RunStateGuard() {
    builtins::set_vm_deadline(std::nullopt);
    value::end_run_budget();
  }
  RunStateGuard(const RunStateGuard&) = delete;
  RunStateGuard& operator=(const RunStateGuard&) = delete;
};

bool deadline_passed(const std::optional<PhpVm::Clock::time_point>& d) {
  return d && PhpVm::Clock::now() > *d;
}

}  // namespace

void PhpVm::reset() {
  eval_depth = 0;
  instruction_count = 0;
  // The storage goes too: an instance lives as long as its thread, and what one hostile run
  // grew its buffers to would otherwise stay allocated between runs, outside any run's bound.
  std::vector<std::string>().swap(eval_captures);
  std::vector<std::string>().swap(create_function_bodies);
  std::string().swap(output);
  std::vector<std::string>().swap(ob_stack);
  std::unordered_map<std::string, std::vector<std::string>>().swap(globals_tables);
  deadline.reset();
}

std::string_view PhpVm::choose_program_text(std::string_view code) {
  if (code.size() >= 2 && code.substr(0, 2) == "<?") return code;
  for (std::string_view needle : {"<?php", "<? ", "<?\n", "<?\r"}) {
    size_t at = code.find(needle);
    if (at != std::string_view::npos) return code.substr(at);
  }
  return code;
}

std::expected<void, value::VmError> PhpVm::write_output(std::string_view bytes) {
  std::string& sink = ob_stack.empty() ? output : ob_stack.back();
  if (auto ok = value::check_string_size(sink.size() + bytes.size()); !ok) return ok;
  // Buffers count against the run's memory like strings do (many open buffers of nearly
  // the string-size limit each would otherwise escape it).
  if (auto ok = value::check_memory(bytes.size()); !ok) return ok;
  value::charge_memory(bytes.size());
  sink.append(bytes);
  return {};
}

PhpVm::PhpVm() { builtins::install_builtin_library(); }

std::expected<value::PhpValue, value::VmError> PhpVm::execute(std::string_view code) {
  std::string_view text = choose_program_text(code);
  RunStateGuard guard(*this);

  tokenizer::Tokenizer lexer(text);
  auto tokens = lexer.tokenize_with_deadline(deadline);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  if (deadline_passed(deadline)) return std::unexpected(value::VmError::timeout());

  parser::Parser parser(deadline, *tokens, debug.vm_debug);
  auto program = parser.parse();
  if (!program) return std::unexpected(std::move(program.error()));
  if (deadline_passed(deadline)) return std::unexpected(value::VmError::timeout());

  std::expected<value::PhpValue, value::VmError> result;
  {
    evaluator::Evaluator ev(*this);
    result = ev.execute_statements(*program);
    ev.extract_significant_strings();
    ev.extract_globals_tables();
  }
  if (!result) return std::unexpected(std::move(result.error()));
  return value::PhpValue();
}

}  // namespace php_vm
