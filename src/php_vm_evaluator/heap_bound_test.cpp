// The run's real heap: the token lists and syntax trees of the program and of the code it
// evals count against the run's bound, so an eval too large for it yields null and the
// program goes on. This binary routes its allocations through the process budget, as the
// scanner does, so the thread's heap count moves.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "php_vm_evaluator/evaluator_testing.hpp"
#include "php_vm_evaluator/php_vm.hpp"
#include "utils/budget_allocator.hpp"
#include "utils_global_alloc/global_alloc.hpp"

namespace php_vm {
namespace {

using value::VmError;

constexpr size_t kMiB = 1024 * 1024;

// Keeps the budget's replacements of operator new and delete in the link: without them the
// thread's heap count would not move and the bound could not be seen.
[[maybe_unused]] void (*const kRoutedThroughTheBudget)() noexcept = &utils::global_alloc::install;

struct RunOut {
  std::expected<value::PhpValue, VmError> result;
  std::string output;
  std::vector<std::string> eval_captures;
};

RunOut run_with_memory(const std::string& code, size_t memory_limit) {
  PhpVm vm;
  vm.reset();
  evaluator::testing::scan_limits(vm);
  vm.memory_limit = memory_limit;
  RunOut r{vm.execute(code), vm.output, vm.eval_captures};
  return r;
}

TEST(HeapBound, EvaluatedCodeCountsAgainstTheRun) {
  // Each case evals a code string of a few hundred kilobytes whose tokens and tree take
  // several megabytes, then prints "ran" from inside it. With a memory limit of 1 MiB the
  // run's heap allows 4 MiB: the eval yields null and the program goes on; with 16 MiB the
  // same code runs.
  struct Case {
    const char* name;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"many statements", "$s = str_repeat('$a=1;', 60000); $r = eval($s . 'echo \"ran\";');"},
      {"a long array of arrays",
       "$s = str_repeat('[1,1,1,1,1,1,1,1],', 8000); $r = eval('$x = [' . $s . ']; echo "
       "\"ran\";');"},
      {"many arguments",
       "$s = str_repeat('1,', 100000); $r = eval('$x = max(' . $s . '1); echo \"ran\";');"},
      {"an interpolating string",
       "$s = str_repeat('$a', 60000); $r = eval('$x = \"' . $s . '\"; echo \"ran\";');"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string code =
        "<?php " + c.code + " echo $r === null ? ' null' : ' value'; echo ' after';";
    const RunOut tight = run_with_memory(code, 1 * kMiB);
    ASSERT_TRUE(tight.result.has_value()) << tight.result.error().to_string();
    EXPECT_EQ(tight.output, " null after");
    ASSERT_EQ(tight.eval_captures.size(), 1u);

    const RunOut roomy = run_with_memory(code, 16 * kMiB);
    ASSERT_TRUE(roomy.result.has_value()) << roomy.result.error().to_string();
    EXPECT_EQ(roomy.output, "ran null after");
  }
}

TEST(HeapBound, TheProgramItselfCountsAgainstTheRun) {
  const std::string code = "<?php " + std::string() + [] {
    std::string s;
    for (int i = 0; i < 60000; ++i) s += "$a=1;";
    return s;
  }() + "echo 'ran';";
  const RunOut tight = run_with_memory(code, 1 * kMiB);
  ASSERT_FALSE(tight.result.has_value());
  EXPECT_EQ(tight.result.error(), VmError::memory_limit(1 * kMiB));
  EXPECT_EQ(tight.output, "");
  EXPECT_EQ(run_with_memory(code, 16 * kMiB).output, "ran");
}

TEST(HeapBound, ARunLeavesNothingOfItsHeapBehind) {
  // Also after an eval that ran into the bound: what the run grew is released with it (the
  // instance's buffers too, by reset).
  const int64_t before = utils::thread_heap_net();
  {
    PhpVm vm;
    vm.reset();
    evaluator::testing::scan_limits(vm);
    (void)vm.execute("<?php $c='$c = str_repeat($c, 2); eval($c);'; eval($c);");
    EXPECT_FALSE(vm.eval_captures.empty());
    vm.reset();
    EXPECT_LT(utils::thread_heap_net() - before, static_cast<int64_t>(kMiB));
  }
}

TEST(HeapBound, HostileGrowthOnFourThreads) {
  // Programs whose growth is not in their values but in code: ever longer evals of
  // themselves, functions declared without end, junk captures. Each thread runs them with the
  // scan's limits; every run ends by itself, and each thread's heap is back where it started.
  struct Program {
    const char* name;
    const char* code;
    std::optional<VmError> error;  // nothing: the run ends normally
  };
  static const Program kPrograms[] = {
      {"growing eval", "<?php $c='$c = str_repeat($c, 2); eval($c);'; eval($c);", std::nullopt},
      {"growing eval by concatenation", "<?php $c='$c = $c . $c; eval($c);'; eval($c);",
       std::nullopt},
      {"functions declared in a loop",
       "<?php for ($i = 0; ; $i++) { eval('function f' . $i . '() { $a = 1; $b = 2; }'); }",
       VmError::memory_limit(10 * kMiB)},
      {"distinct junk captures",
       "<?php $s = str_repeat(str_repeat('x', 1000), 1000);"
       " for ($i = 0; $i < 200; $i++) { eval('/*' . $i . $s . '*/'); } echo 'done';",
       std::nullopt},
  };
  constexpr int kThreads = 4;
  struct Worker {
    std::vector<std::expected<value::PhpValue, VmError>> results;
    int64_t heap_left = 0;
  };
  std::vector<Worker> workers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&w = workers[t]] {
      const int64_t start = utils::thread_heap_net();
      {
        PhpVm vm;
        for (const Program& p : kPrograms) {
          vm.reset();
          evaluator::testing::scan_limits(vm);
          vm.instruction_limit = 5'000'000;
          vm.deadline = PhpVm::Clock::now() + std::chrono::seconds(60);
          w.results.push_back(vm.execute(p.code));
        }
        vm.reset();
        w.heap_left = utils::thread_heap_net() - start;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const Worker& w : workers) {
    ASSERT_EQ(w.results.size(), std::size(kPrograms));
    for (size_t i = 0; i < w.results.size(); ++i) {
      SCOPED_TRACE(kPrograms[i].name);
      if (kPrograms[i].error) {
        ASSERT_FALSE(w.results[i].has_value());
#if defined(QV_SANITIZE)
        // Several times slower there: the run may meet its deadline before its memory limit,
        // which still ends it by itself.
        if (w.results[i].error() == VmError::timeout()) continue;
#endif
        EXPECT_EQ(w.results[i].error(), *kPrograms[i].error);
      } else {
        EXPECT_TRUE(w.results[i].has_value()) << w.results[i].error().to_string();
      }
    }
    // The compiled-pattern cache and the instance itself are all that may stay.
    EXPECT_LT(w.heap_left, static_cast<int64_t>(kMiB));
  }
}

}  // namespace
}  // namespace php_vm
