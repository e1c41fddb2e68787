// Hostile programs against the per-run budgets the scanner sets, four interpreter threads at
// once, each thread with a small stack: every run ends with its own error (or normally) and
// the process keeps its memory.

#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>

#include <fstream>
#include <string>
#include <vector>

#include "php_vm_evaluator/php_vm.hpp"

namespace php_vm {
namespace {

using value::VmError;

std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

struct Program {
  std::string name;
  std::string code;
  std::optional<VmError> error;  // nothing: the run ends normally
  bool seed_capture = false;     // a payload was captured before (die then halts)
  // Ten thousand nested statements: the stack segments they need are heap the run is charged
  // for, and the instrumented builds' frames (ASan and ThreadSanitizer) are several times
  // larger than a release build's, so there the run may end at its memory limit instead (bounded
  // either way, never a crash).
  bool deep_nesting = false;
};

std::vector<Program> programs() {
  return {
      {"string_doubling", "<?php $s = 'x'; while (1) { $s .= $s; }",
       VmError::string_size_limit(2 * 1024 * 1024)},
      {"string_doubling_concat", "<?php $s = 'x'; while (1) { $s = $s . $s; }",
       VmError::string_size_limit(2 * 1024 * 1024)},
      {"flat_array_growth", "<?php while (1) { $a[] = 1; }", VmError::array_size_limit(10001)},
      {"nested_array_growth", "<?php while (1) { $a['x']['y'][] = 1; }",
       VmError::array_size_limit(10001)},
      {"nested_array_depth", "<?php $a = []; $i = 0; while (1) { $a = [$a, $i++, 'pad pad pad']; }",
       VmError::memory_limit(10 * 1024 * 1024)},
      {"many_strings",
       "<?php $t = 'abcdefghijklmnopqrstuvwxyz'; $n = 0; while (1) { $t .= $t; "
       "$a[] = $t; if (++$n > 10) { $t = 'x' . $n; $n = 0; } }",
       VmError::memory_limit(10 * 1024 * 1024)},
      {"goto_spin", "<?php a: goto a;", VmError::instruction_limit(1'000'000)},
      {"die_in_while", "<?php while (1) { die('bye'); }", std::nullopt, true},
      {"expression_4096", "<?php echo " + repeat("1+", 4095) + "1;", std::nullopt},
      {"expression_4097", "<?php echo " + repeat("1+", 4096) + "1;",
       VmError::parse_error("expression evaluation depth exceeded")},
      {"nested_blocks_10000", "<?php " + repeat("{", 10000) + "echo 1;" + repeat("}", 10000),
       std::nullopt, false, true},
      {"concat_chain_10000", "<?php $s = " + repeat("'a' . ", 9999) + "'a';", std::nullopt},
      {"goto_into_ifs_10000",
       "<?php goto l; " + repeat("if (0) {", 10000) + "l: echo 1;" + repeat("}", 10000),
       std::nullopt, false, true},
      {"goto_into_if_spin", "<?php a: if (0) { b: goto a; } goto b;",
       VmError::instruction_limit(5'000'000)},
      // Every jump out of the loop body looks for the label in its 2000 nested bodies anew.
      {"goto_out_past_nested_ifs",
       "<?php a: while (1) { " + repeat("if (0) {", 2000) + repeat("}", 2000) + " goto a; }",
       VmError::instruction_limit(5'000'000)},
  };
}

struct Outcome {
  std::string name;
  std::expected<value::PhpValue, VmError> result;
  size_t rss_growth = 0;
};

struct Worker {
  std::vector<Program> progs;
  std::vector<Outcome> outcomes;
};

void* work(void* p) {
  auto* w = static_cast<Worker*>(p);
  PhpVm vm = PhpVm::create();
  for (const auto& prog : w->progs) {
    vm.reset();
    // The budgets the scanner sets for every file.
    vm.instruction_limit = 5'000'000;
    vm.max_string_size = 2 * 1024 * 1024;
    vm.max_array_size = 10'000;
    vm.memory_limit = 10 * 1024 * 1024;
    vm.max_eval_depth = 20;
    // The instruction limit must end the spinning programs, not the clock: instrumented builds
    // run several times slower, and on a busy machine four of them took over a minute.
#if defined(QV_SANITIZE) || defined(QV_TSAN)
    vm.deadline = PhpVm::Clock::now() + std::chrono::seconds(600);
#else
    vm.deadline = PhpVm::Clock::now() + std::chrono::seconds(60);
#endif
    if (prog.seed_capture) vm.eval_captures.push_back("captured");
    w->outcomes.push_back(Outcome{prog.name, vm.execute(prog.code)});
  }
  return nullptr;
}

TEST(Budgets, HostileProgramsOnFourThreadsWithSmallStacks) {
  malloc_trim(0);
  const size_t start = resident_bytes();
  constexpr int kThreads = 4;
  std::vector<Worker> workers(kThreads);
  std::vector<pthread_t> threads(kThreads);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  for (int i = 0; i < kThreads; ++i) {
    workers[i].progs = programs();
    ASSERT_EQ(pthread_create(&threads[i], &attr, work, &workers[i]), 0);
  }
  for (auto& t : threads) pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);

  const auto expected = programs();
  for (const auto& w : workers) {
    ASSERT_EQ(w.outcomes.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(expected[i].name);
      const auto& got = w.outcomes[i].result;
      if (expected[i].error) {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), *expected[i].error) << got.error().debug();
      } else {
#if defined(QV_SANITIZE) || defined(QV_TSAN)
        if (expected[i].deep_nesting && !got.has_value()) {
          EXPECT_EQ(got.error(), VmError::memory_limit(10 * 1024 * 1024)) << got.error().debug();
          continue;
        }
#endif
        EXPECT_TRUE(got.has_value()) << got.error().debug();
      }
    }
  }
  workers.clear();
  malloc_trim(0);
  // Everything the runs allocated has been released: resident memory is back near its start
  // (generous slack for allocator caches and the four threads' arenas). The sanitizers'
  // allocators keep freed memory (ASan's quarantine, ThreadSanitizer's own caches, beside its
  // shadow memory), so there the figure says nothing.
#if !defined(QV_SANITIZE) && !defined(QV_TSAN)
  EXPECT_LT(resident_bytes(), start + 64 * 1024 * 1024);
#else
  (void)start;
#endif
}

}  // namespace
}  // namespace php_vm
