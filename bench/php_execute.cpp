// Interpreter throughput: executions per second and MB/s of source for generated
// straight-line and loop-heavy scripts, and the per-file set-up cost of one reset + execute
// of an empty script (the figure that must stay far below the scan's per-file work).
#include <benchmark/benchmark.h>

#include <string>

#include "php_vm_evaluator/php_vm.hpp"

namespace {

// n statements of assignments, arithmetic, string building and array writes.
std::string straight_line(int n) {
  std::string code = "<?php\n$s = ''; $a = [];\n";
  for (int i = 0; i < n; ++i) {
    std::string k = std::to_string(i);
    code +=
        "$v" + k + " = " + k + " * 3 + ($v" + std::to_string(i > 0 ? i - 1 : 0) + " ?? 1) % 7;\n";
    code += "$s .= 'p" + k + "' . $v" + k + ";\n";
    code += "$a['k" + k + "'] = $v" + k + ";\n";
  }
  return code;
}

// Loops over arrays and strings, the shape of decoding loops in obfuscated files.
std::string loop_heavy(int iterations) {
  return "<?php\n$t = 'abcdefghijklmnopqrstuvwxyz'; $out = ''; $m = [];\n"
         "for ($i = 0; $i < " +
         std::to_string(iterations) +
         "; $i++) {\n"
         "  $c = $t[$i % 26]; $m[$i % 50] = ($m[$i % 50] ?? 0) + $i;\n"
         "  if ($i % 3 == 0) { $out .= $c; } else { $out .= $c ^ ' '; }\n"
         "}\n"
         "foreach ($m as $k => $v) { $out .= $k . ':' . $v; }\n"
         "$j = 0; while ($j < 100) { $j++; switch ($j % 4) { case 0: $out .= 'z'; break; default: "
         "break; } }\n";
}

void run_script(benchmark::State& state, const std::string& code) {
  php_vm::PhpVm vm = php_vm::PhpVm::create();
  for (auto _ : state) {
    vm.reset();
    vm.instruction_limit = 50'000'000;
    vm.max_string_size = 2 * 1024 * 1024;
    vm.max_array_size = 10'000;
    vm.memory_limit = 10 * 1024 * 1024;
    auto r = vm.execute(code);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(code.size()));
}

void BM_StraightLine(benchmark::State& state) {
  run_script(state, straight_line(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_StraightLine)->Arg(10)->Arg(200)->Arg(2000);

void BM_LoopHeavy(benchmark::State& state) {
  run_script(state, loop_heavy(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_LoopHeavy)->Arg(100)->Arg(10'000);

void BM_ResetExecuteEmpty(benchmark::State& state) {
  php_vm::PhpVm vm = php_vm::PhpVm::create();
  for (auto _ : state) {
    vm.reset();
    auto r = vm.execute("<?php ");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResetExecuteEmpty);

}  // namespace

BENCHMARK_MAIN();
