// Tokenize+parse throughput (bytes/s) over a tree of real PHP files, and the memory the
// syntax trees hold per MB of source. Usage: bench_php_parse --php_dir=DIR [benchmark flags]
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "php_vm/parser.hpp"
#include "php_vm/tokenizer.hpp"

namespace {

// Live heap bytes, counted by the replaced global allocation functions below.
std::atomic<long long> LIVE{0};
// High-water mark of LIVE. BM_TreeMemory sets it back to the current LIVE before each file, so it
// then measures that file alone.
std::atomic<long long> PEAK{0};

// fetch_add returns the old total, so n is added again to get the total this allocation reached. A
// failed exchange reloads peak, and the loop ends once another thread has stored a value at least
// as high.
void note_alloc(size_t n) {
  long long now = LIVE.fetch_add(static_cast<long long>(n)) + static_cast<long long>(n);
  long long peak = PEAK.load();
  while (now > peak && !PEAK.compare_exchange_weak(peak, now)) {
  }
}

std::vector<std::string>& sources() {
  static std::vector<std::string> s;
  return s;
}

// Adds every regular file under dir whose extension is exactly ".php". With ec given, a directory
// that cannot be opened yields no entries instead of throwing; the benchmarks then skip with an
// error.
void load(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (!e.is_regular_file() || e.path().extension() != ".php") continue;
    std::ifstream in(e.path(), std::ios::binary);
    sources().emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
}

size_t total_bytes() {
  size_t n = 0;
  for (const auto& s : sources()) n += s.size();
  return n;
}

void BM_TokenizeParse(benchmark::State& state) {
  const size_t bytes = total_bytes();
  if (bytes == 0) {
    state.SkipWithError("no PHP files (pass --php_dir)");
    return;
  }
  size_t dropped = 0;
  for (auto _ : state) {
    for (const auto& src : sources()) {
      php_vm::tokenizer::Tokenizer t(src);
      auto toks = t.tokenize_with_deadline(std::nullopt);
      if (!toks) continue;
      php_vm::parser::Parser p(std::nullopt, *toks);
      auto stmts = p.parse();
      dropped += p.dropped_statements();
      benchmark::DoNotOptimize(stmts);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["files"] = static_cast<double>(sources().size());
  // dropped adds up over all iterations, so dividing by their number gives the count for one pass
  // over the tree.
  state.counters["dropped_stmts_per_pass"] =
      static_cast<double>(dropped) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TokenizeParse)->Unit(benchmark::kMillisecond);

// Trees of all files kept alive at once (tokens released after each parse): heap bytes held
// by the trees per MB of source, and the peak while one file's tokens and tree coexist.
void BM_TreeMemory(benchmark::State& state) {
  const size_t bytes = total_bytes();
  if (bytes == 0) {
    state.SkipWithError("no PHP files (pass --php_dir)");
    return;
  }
  double tree_per_mb = 0, peak_per_mb = 0;
  for (auto _ : state) {
    std::vector<php_vm::ast::StmtList> trees;
    // Reserved before base is read, so the vector's own buffer is not counted as tree memory and
    // no regrowth disturbs a file's peak.
    trees.reserve(sources().size());
    long long base = LIVE.load();
    long long worst_ratio_num = 0;
    size_t worst_src = 1;
    for (const auto& src : sources()) {
      long long before = LIVE.load();
      // Starting from the current total leaves the trees already kept out of this file's peak.
      PEAK.store(before);
      php_vm::tokenizer::Tokenizer t(src);
      auto toks = t.tokenize_with_deadline(std::nullopt);
      if (!toks) continue;
      php_vm::parser::Parser p(std::nullopt, *toks);
      auto stmts = p.parse();
      if (stmts) trees.push_back(std::move(*stmts));
      long long peak = PEAK.load() - before;
      // Compares peak/size ratios by cross-multiplying. With a worst of 300,000 bytes for 10,000
      // of source, a file of 8,000 with peak 280,000 wins, as 2.8e9 > 2.4e9. The starting pair 0
      // and 1 loses to any positive peak.
      if (src.size() > 4096 && peak * static_cast<long long>(worst_src) >
                                   worst_ratio_num * static_cast<long long>(src.size())) {
        worst_ratio_num = peak;
        worst_src = src.size();
      }
    }
    // Read after the loop, when each file's tokenizer, tokens and parser are gone and only the
    // trees remain.
    long long held = LIVE.load() - base;
    tree_per_mb = static_cast<double>(held) / (static_cast<double>(bytes) / 1048576.0);
    peak_per_mb =
        static_cast<double>(worst_ratio_num) / (static_cast<double>(worst_src) / 1048576.0);
  }
  // The value is in bytes per MB, so it is divided once more: 20 MB held for 2 MB of source gives
  // 10.
  state.counters["tree_MB_per_source_MB"] = tree_per_mb / 1048576.0;
  state.counters["worst_peak_MB_per_source_MB"] = peak_per_mb / 1048576.0;
  state.counters["source_MB"] = static_cast<double>(bytes) / 1048576.0;
}
BENCHMARK(BM_TreeMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// Stores the size in a 16-byte header before the block, so that delete can subtract the same
// amount. A header of 16 keeps malloc's usual alignment for the caller; the header itself is not
// counted.
void* operator new(size_t n) {
  void* p = std::malloc(n + 16);
  if (p == nullptr) throw std::bad_alloc();
  std::memcpy(p, &n, sizeof n);
  note_alloc(n);
  return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  char* base = static_cast<char*>(p) - 16;
  size_t n;
  std::memcpy(&n, base, sizeof n);
  LIVE.fetch_sub(static_cast<long long>(n));
  std::free(base);
}
// Ignores the size passed in and relies on the stored one, so both forms of delete subtract what
// new added.
void operator delete(void* p, size_t) noexcept { operator delete(p); }

// Takes out --php_dir before the benchmark library parses the remaining flags. Files must be
// loaded before the benchmarks run, as they only read sources(). The default tree is used also
// when the given directory held no PHP files.
int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--php_dir=", 10) == 0) {
      load(argv[i] + 10);
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (sources().empty()) load(QV_SOURCE_DIR "/bench/out/wordpress");
  int rc = static_cast<int>(rest.size());
  benchmark::Initialize(&rc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
