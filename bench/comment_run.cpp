// One comment signature over one hostile text: "<?php", a run of unclosed "/*a" of the given
// size in KiB, then the real hit on a line of its own. The expression fails late from every
// "/*" of the run, so PCRE2's per-start-position limits alone would let the cost grow with the
// square of the size; the search's budget stops it instead, whatever engine runs.
// BM_ClosedCommentSegments: 40 KB segments of "/*a/*a...*/;" against a comment signature that
// runs from every "/*" to its segment's end, the hit after the last segment.
// Args: size in KiB, JIT (1) or the interpreter alone (0). Counters: whether the hit was found
// and whether the search was given up as incomplete.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "pcre2_utils/pcre2_utils.hpp"
#include "scanner_content/confirm.hpp"
#include "signatures/compiler.hpp"
#include "signatures/loader.hpp"
#include "utils/log.hpp"

namespace {

std::string comment_run(size_t kib) {
  std::string s = "<?php\n";
  for (size_t i = 0; i < kib * 1024 / 3; ++i) s += "/*a";
  s += "\n/*x*/eval($_POST['q']);\n";
  return s;
}

std::string closed_segments(size_t kib) {
  std::string segment;
  while (segment.size() < 40'000) segment += "/*a";
  segment += "*/;";
  const std::string tail = "\n/*x*/ (1);\n";
  std::string s = "<?php\n";
  while (s.size() + segment.size() + tail.size() <= kib * 1024) s += segment;
  return s + tail;
}

void run_signature(benchmark::State& state, const std::string& text, const char* expression) {
  utils::log::configure("quorvane=error", false);
  signatures::compiler::CompiledSignature sig;
  sig.name = "Comment";
  sig.id = 1;
  auto code = pcre2_utils::Pcre2Code::create(expression, true, true, true, state.range(1) != 0);
  if (!code) {
    state.SkipWithError("expression does not compile");
    return;
  }
  sig.regex = std::make_shared<const pcre2_utils::Pcre2Code>(std::move(*code));
  const signatures::loader::SignatureDatabase db;
  bool found = false;
  bool incomplete = false;
  for (auto _ : state) {
    scanner::confirm::MatchCaches caches;
    scanner::confirm::clear_incomplete_note();
    found = scanner::confirm::match_signature_with_offset_ctx(text, sig, db,
                                                              scanner::scanning_context(), caches)
                .has_value();
    incomplete = scanner::confirm::take_incomplete_note().has_value();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["found"] = found;
  state.counters["incomplete"] = incomplete;
}
void BM_CommentRun(benchmark::State& state) {
  run_signature(state, comment_run(static_cast<size_t>(state.range(0))),
                R"(/\*(?:[^*\n]|\*(?!/))*\*/\s*eval\()");
}

void BM_ClosedCommentSegments(benchmark::State& state) {
  run_signature(state, closed_segments(static_cast<size_t>(state.range(0))),
                R"(\/\*([^*]|\*[^\/])*\*\/\s*\()");
}

BENCHMARK(BM_CommentRun)
    ->ArgsProduct({{10, 60, 100, 150}, {1, 0}})
    ->ArgNames({"kib", "jit"})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK(BM_ClosedCommentSegments)
    ->ArgsProduct({{256, 1024}, {1, 0}})
    ->ArgNames({"kib", "jit"})
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
