// Content-pipeline throughput over a folder of real PHP (QV_BENCH_CORPUS, default
// bench/out/wordpress, filled by content_pipeline.bench.sh), with the built-in signature set.
// Reports bytes per second per thread for the whole pipeline and for its two main stages
// measured alone: normalisation and the signature cascade over the texts it would try; and
// for the obfuscation gate of --deobfuscate, in its one-pass form and in the reference form
// that searches each word on its own.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "scanner_content/confirm.hpp"
#include "scanner_content/content.hpp"
#include "scanner_content/heuristics.hpp"
#include "scanner_content/heuristics_reference_testing.hpp"
#include "scanner_normalize/normalize.hpp"
#include "signatures/loader.hpp"
#include "utils/log.hpp"

namespace {

namespace fs = std::filesystem;

struct Corpus {
  std::vector<std::string> files;
  std::vector<std::string> normalized;
  size_t bytes = 0;
};

// Every *.php file below the folder, read once (capped at 64 MiB in total).
const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus out;
    const char* env = std::getenv("QV_BENCH_CORPUS");
    fs::path root = env ? fs::path(env) : fs::path(QV_SOURCE_DIR) / "bench" / "out" / "wordpress";
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return out;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      if (!it->is_regular_file(ec) || it->path().extension() != ".php") continue;
      std::ifstream in(it->path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      out.bytes += ss.str().size();
      out.files.push_back(ss.str());
      if (out.bytes > (64u << 20)) break;
    }
    for (const auto& f : out.files) {
      auto cls = scanner::content::classify(f);
      out.normalized.push_back(
          scanner::normalize::normalize_content_with_hints(f, false, cls.php_hint, cls.html_hint));
    }
    return out;
  }();
  return c;
}

std::shared_ptr<const signatures::loader::SignatureDatabase> builtin() {
  static auto db = std::make_shared<const signatures::loader::SignatureDatabase>(
      signatures::loader::SignatureDatabase::builtin());
  return db;
}

bool have_corpus(benchmark::State& state) {
  if (!corpus().files.empty()) return true;
  state.SkipWithError("no corpus: run bench/content_pipeline.bench.sh or set QV_BENCH_CORPUS");
  return false;
}

void BM_ContentPipeline(benchmark::State& state) {
  utils::log::configure("warn", false);
  if (!have_corpus(state)) return;
  scanner::content::ContentComponents comp;
  comp.db = builtin();
  scanner::content::ContentOptions opts;
  opts.deobfuscate = state.range(0) != 0;
  scanner::ContentScanner s(comp, opts);
  size_t hits = 0;
  for (auto _ : state) {
    for (const auto& f : corpus().files) {
      scanner::detection::DetectionContext ctx{"/bench/f.php", f.size(), 0, 0};
      auto r = s.scan_content_core(f, "/bench/f.php", "php", ctx);
      hits += (r && r->has_value());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus().bytes));
  state.counters["files"] = static_cast<double>(corpus().files.size());
  state.counters["detections_per_pass"] =
      static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ContentPipeline)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Normalization(benchmark::State& state) {
  utils::log::configure("warn", false);
  if (!have_corpus(state)) return;
  for (auto _ : state) {
    for (const auto& f : corpus().files) {
      auto cls = scanner::content::classify(f);
      benchmark::DoNotOptimize(
          scanner::normalize::normalize_content_with_hints(f, false, cls.php_hint, cls.html_hint));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus().bytes));
}
BENCHMARK(BM_Normalization)->Unit(benchmark::kMillisecond);

// The gate on every file: Arg(0) the one-pass form the scan uses, Arg(1) the reference.
void BM_ObfuscationGate(benchmark::State& state) {
  if (!have_corpus(state)) return;
  const bool reference = state.range(0) != 0;
  size_t marked = 0;
  for (auto _ : state) {
    for (const auto& f : corpus().files) {
      marked += reference ? scanner::heuristics::reference::looks_like_obfuscated_php(f)
                          : scanner::heuristics::looks_like_obfuscated_php(f);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus().bytes));
  state.counters["marked_per_pass"] =
      static_cast<double>(marked) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ObfuscationGate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The cascade's work on a clean file: the PHP, JS and adware sections over the normalized
// text and, where it differs, the raw bytes (phishing too, as for a PHP extension).
void BM_Cascade(benchmark::State& state) {
  utils::log::configure("warn", false);
  if (!have_corpus(state)) return;
  const auto& db = *builtin();
  const auto& c = corpus();
  scanner::confirm::MatchCaches caches;
  for (auto _ : state) {
    for (size_t i = 0; i < c.files.size(); ++i) {
      for (const auto* sec : {&db.flex_db_she, &db.js_vir_sig, &db.adware_sig, &db.phishing_sig}) {
        benchmark::DoNotOptimize(
            scanner::confirm::check_signatures_first(c.normalized[i], *sec, db, nullptr, caches));
        if (c.normalized[i] != c.files[i]) {
          benchmark::DoNotOptimize(
              scanner::confirm::check_signatures_first(c.files[i], *sec, db, nullptr, caches));
        }
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}
BENCHMARK(BM_Cascade)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
