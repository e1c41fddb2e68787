// Cost of the budget on the allocation path: charge + system call + credit, against the bare
// system allocator, single-threaded and with several threads at once. An instance of its own
// charges its one counter on every call; the process's budget (the C-shaped hooks) charges the
// threads' reserves.
#include "utils/budget_allocator.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

void BM_SystemMallocFree(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    void* p = std::malloc(size);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}

void BM_BudgetAllocDealloc(benchmark::State& state) {
  static utils::BudgetAllocator budget;
  if (state.thread_index() == 0) budget.set_limit(1ull << 40);
  const auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    void* p = budget.alloc(size, 8);
    benchmark::DoNotOptimize(p);
    budget.dealloc(p, size, 8);
  }
}

void BM_BudgetCHooks(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    void* p = utils::budget_malloc(size);
    benchmark::DoNotOptimize(p);
    utils::budget_free(p);
  }
}

}  // namespace

BENCHMARK(BM_SystemMallocFree)->Arg(32)->Arg(4096)->ThreadRange(1, 8);
BENCHMARK(BM_BudgetAllocDealloc)->Arg(32)->Arg(4096)->ThreadRange(1, 8);
BENCHMARK(BM_BudgetCHooks)->Arg(32)->Arg(4096)->ThreadRange(1, 8);

BENCHMARK_MAIN();
