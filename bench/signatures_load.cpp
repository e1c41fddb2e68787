// Loading a generated signature database of 10,000 expressions: the first load (read, decode,
// preprocess, merge, compile, write the compiled cache) and the cached load (validate, restore,
// compile). Peak memory of one load is measured in a child process (peak_rss_kib).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "signatures/cache.hpp"
#include "signatures/loader.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tesmira_writer.hpp"
#include "utils/log.hpp"

namespace {

using signatures::loader::SignatureDatabase;

constexpr size_t kExpressions = 10'000;

// Deterministic expressions of our own: a random lead, then shared words so that merging has
// real work, with classes, alternations, quantifiers and a few back-references.
test_support::TesmiraDb generate() {
  static const char* kWords[] = {"eval",      "assert",  "system",   "base64", "gzinflate",
                                 "str_rot13", "shell",   "upload",   "cookie", "request",
                                 "preg",      "create",  "passthru", "popen",  "curl",
                                 "fwrite",    "include", "chmod"};
  static const char* kTails[] = {R"(\s*\(\s*\$_(GET|POST|REQUEST))",
                                 R"(\s*\(\s*['"][^'"]{0,40}['"])",
                                 R"([a-z0-9_]{2,12}\s*=)",
                                 R"(\.php\?[a-z]+=)",
                                 R"((['"])x\1)",
                                 R"(\s+\d{2,5})"};
  // Slot shares of the 10,000 expressions.
  const std::array<std::pair<size_t, size_t>, 7> kShares = {
      {{2, 6000}, {3, 1000}, {4, 500}, {8, 1000}, {9, 300}, {10, 700}, {11, 500}}};
  std::mt19937 rng(20260101);
  test_support::TesmiraDb db;
  size_t n = 0;
  for (const auto& [slot, count] : kShares) {
    for (size_t i = 0; i < count; ++i, ++n) {
      const char* a = kWords[rng() % std::size(kWords)];
      const char* b = kWords[rng() % std::size(kWords)];
      const char* tail = kTails[rng() % std::size(kTails)];
      // A three-letter lead keeps sharing modest, as between unrelated signatures.
      std::string expr;
      for (int k = 0; k < 3; ++k) expr += static_cast<char>('a' + rng() % 26);
      expr += std::string("_") + a + "_" + b + "_" + std::to_string(rng() % 100000) + tail;
      test_support::add_name(db, expr,
                             "QV-S" + std::to_string(slot) + "-" + std::to_string(n) + "-bench");
      db.sections[slot].push_back(std::move(expr));
    }
  }
  db.version = "bench-1";
  return db;
}

struct Fixture {
  test_support::TempDir dir;
  std::filesystem::path db_path = dir / "bench.db";
  std::filesystem::path cache_path = signatures::cache::cache_path_for(db_path);
  Fixture() {
    utils::log::configure("quorvane::signatures=warn", false);
    test_support::write_file(db_path.string(), test_support::build_file(generate()));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Peak resident memory (KiB) of one load run in a child process.
long child_peak_rss_kib(bool with_cache) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!with_cache) std::filesystem::remove(fixture().cache_path);
    auto db = SignatureDatabase::load_from_file(fixture().db_path);
    ::_exit(db ? 0 : 1);
  }
  int status = 0;
  struct rusage ru {};
  if (pid < 0 || ::wait4(pid, &status, 0, &ru) < 0) return -1;
  return ru.ru_maxrss;
}

void BM_FirstLoad(benchmark::State& state) {
  auto& f = fixture();
  size_t compiled = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(f.cache_path);
    state.ResumeTiming();
    auto db = SignatureDatabase::load_from_file(f.db_path);
    if (!db || db->from_cache) state.SkipWithError("first load failed");
    compiled = db ? db->compiled_malware_total() : 0;
  }
  state.counters["expressions"] = kExpressions;
  state.counters["compiled_malware"] = static_cast<double>(compiled);
  state.counters["peak_rss_kib"] = static_cast<double>(child_peak_rss_kib(false));
}

void BM_CachedLoad(benchmark::State& state) {
  auto& f = fixture();
  if (!std::filesystem::exists(f.cache_path)) (void)SignatureDatabase::load_from_file(f.db_path);
  for (auto _ : state) {
    auto db = SignatureDatabase::load_from_file(f.db_path);
    if (!db || !db->from_cache) state.SkipWithError("cached load failed");
  }
  state.counters["peak_rss_kib"] = static_cast<double>(child_peak_rss_kib(true));
}

BENCHMARK(BM_FirstLoad)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CachedLoad)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
