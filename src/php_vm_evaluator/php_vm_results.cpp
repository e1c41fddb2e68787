// What the scanner reads from a finished run: the reconstructed source, the best payload and
// the inline-resolved source, over the instance's captures.
#include "php_vm/inline_source.hpp"
#include "php_vm/splice.hpp"
#include "php_vm_evaluator/php_vm.hpp"

namespace php_vm {

RunCaptures PhpVm::captures() const {
  return RunCaptures{eval_captures, create_function_bodies, output};
}

std::optional<std::string_view> PhpVm::find_leaf_eval_result() const {
  return php_vm::find_leaf_eval_result(eval_captures);
}

std::optional<std::string_view> PhpVm::best_deobfuscation_result() const {
  return php_vm::best_deobfuscation_result(captures());
}

std::optional<std::string> PhpVm::reconstruct_source(std::string_view content) const {
  return php_vm::reconstruct_source(captures(), content);
}

std::optional<std::string> PhpVm::resolve_inline_source(std::string_view content) const {
  return php_vm::resolve_inline_source(
      content, [this](std::string_view name, uint64_t index) -> std::optional<std::string_view> {
        auto it = globals_tables.find(std::string(name));
        if (it == globals_tables.end() || index >= it->second.size()) return std::nullopt;
        return it->second[index];
      });
}

}  // namespace php_vm
