// Discovery alone: the serial walk against the parallel walk on 1, 4 and 15 threads, in files
// per second. The tree is QV_BENCH_TREE when set (for example the package tree of
// throughput.bench.sh), else 20,000 small PHP files in 100 folders made once under /tmp.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "filters/file_filter.hpp"
#include "scanner_finder/finder.hpp"
#include "scanner_finder/parallel_walk.hpp"
#include "scanner_finder/walk_on_threads_testing.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& tree() {
  static const fs::path root = [] {
    if (const char* t = std::getenv("QV_BENCH_TREE"); t != nullptr && *t != '\0') {
      return fs::path(t);
    }
    const fs::path r = fs::temp_directory_path() / "qv_bench_walk_tree";
    if (!fs::exists(r / "done")) {
      for (int d = 0; d < 100; ++d) {
        const fs::path dir = r / fmt::format("d{}", d);
        fs::create_directories(dir);
        for (int f = 0; f < 200; ++f) {
          std::ofstream(dir / fmt::format("f{}.php", f)) << "<?php echo " << f << ";\n";
        }
      }
      std::ofstream(r / "done") << "1";
    }
    return r;
  }();
  return root;
}

void BM_SerialWalk(benchmark::State& state) {
  tree();  // made before the clock starts
  const auto filter = filters::FileFilter::new_filter(false);
  std::size_t files = 0;
  for (auto _ : state) {
    files = scanner::finder::Finder::find_paths(tree(), filter).size();
    benchmark::DoNotOptimize(files);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * files));
}

void BM_ParallelWalk(benchmark::State& state) {
  tree();
  const auto filter = filters::FileFilter::new_filter(false);
  const auto threads = static_cast<std::size_t>(state.range(0));
  std::size_t files = 0;
  for (auto _ : state) {
    std::size_t found = 0;
    scanner::finder::walk_on_threads(filter, threads, {tree()},
                                     [&](std::vector<std::string>& f) { found += f.size(); });
    files = found;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * files));
}

}  // namespace

BENCHMARK(BM_SerialWalk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParallelWalk)->Arg(1)->Arg(4)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
