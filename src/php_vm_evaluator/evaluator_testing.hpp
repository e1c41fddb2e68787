// Helpers shared by the evaluator's tests: run a PHP text through a fresh interpreter and,
// where php8.2-cli is installed, through it as the reference.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "php_vm_evaluator/php_vm.hpp"

namespace php_vm::evaluator::testing {

struct RunResult {
  std::expected<value::PhpValue, value::VmError> result;
  std::string output;
  uint64_t ticks = 0;
};

inline RunResult run_php(std::string_view code, const std::function<void(PhpVm&)>& setup = {}) {
  PhpVm vm = PhpVm::create();
  vm.reset();
  if (setup) setup(vm);
  RunResult r{vm.execute(code), {}, 0};
  r.output = vm.output;
  r.ticks = vm.instruction_count;
  return r;
}

// Sets on a fresh interpreter the limits a scan sets.
inline void scan_limits(PhpVm& vm) {
  vm.instruction_limit = 1'000'000;
  vm.max_string_size = 2 * 1024 * 1024;
  vm.max_array_size = 10'000;
  vm.memory_limit = 10 * 1024 * 1024;
  vm.max_eval_depth = 20;
}

// What the program prints when run with a scan's limits.
inline std::string output_of(const std::string& code) { return run_php(code, scan_limits).output; }

inline bool have_reference_php() {
  static const bool present = std::system("php -v > /dev/null 2>&1") == 0;
  return present;
}

// Output of the reference interpreter for the program, or nothing when it cannot run.
inline std::optional<std::string> reference_output(std::string_view code) {
  if (!have_reference_php()) return std::nullopt;
  auto dir = std::filesystem::temp_directory_path();
  std::string path = (dir / ("qv_php_ref_" + std::to_string(::getpid()) + ".php")).string();
  {
    std::ofstream f(path, std::ios::binary);
    f << code;
  }
  std::string cmd = "php -n -d error_reporting=0 -d display_errors=0 " + path + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  std::filesystem::remove(path);
  return out;
}

}  // namespace php_vm::evaluator::testing
