// The content passes on about 1 MB of hostile text each: a long run of word characters before
// the first goto label, overlapping goto blocks, conditionals and bare conditional gotos
// behind long runs, labels of punctuation, many small goto-obfuscated functions, inline
// base64 calls padded out to their own bound in front of a small payload, and inflate bombs.
// Each should stay well under 100 ms.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <zlib.h>

#include <string>

#include "deobfuscator/goto.hpp"
#include "scanner_content/base64_expand.hpp"
#include "tests/support/zlib_streams.hpp"
#include "utils/base64.hpp"

namespace {

std::string raw_deflate(const std::string& in) {
  return test_support::deflate_bytes(in, {.level = 9, .mem_level = 9});
}

void BM_GotoLongWordRun(benchmark::State& state) {
  const std::string text = "<?php " + std::string(1'000'000, 'w') + " a: $x = 1; goto a;";
  for (auto _ : state) benchmark::DoNotOptimize(deobfuscator::goto_::unwrap_goto(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_GotoLongWordRun)->Unit(benchmark::kMillisecond);

void BM_GotoOverlappingBlocks(benchmark::State& state) {
  std::string text = "<?php $a = 1; goto l0; ";
  for (int i = 0; i < 1000; ++i) text += fmt::format("l{}: ", i);
  while (text.size() < 1'000'000) text += "$x=1;";
  for (int i = 1; i < 1000; ++i) text += fmt::format(" goto l{};", i);
  for (auto _ : state) benchmark::DoNotOptimize(deobfuscator::goto_::unwrap_goto(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_GotoOverlappingBlocks)->Unit(benchmark::kMillisecond);

// Two hundred labelled conditionals after a 1 MB word run: each is rewritten with a dozen
// searches built around its labels.
void BM_GotoConditionalsAfterWordRun(benchmark::State& state) {
  std::string text = "<?php " + std::string(1'000'000, 'w') + " a: $x = 1; goto a;";
  for (int i = 0; i < 200; ++i) {
    text += " l" + std::to_string(i) + ": if ($x) { goto a; tmp_spec_label" + std::to_string(i) +
            ": } goto b; b: $y = 1;";
  }
  for (auto _ : state) benchmark::DoNotOptimize(deobfuscator::goto_::unwrap_goto(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_GotoConditionalsAfterWordRun)->Unit(benchmark::kMillisecond);

// The same behind a 1 MB label that a goto follows: every search that starts at that label
// must not walk or match it again.
void BM_GotoConditionalsAfterLongLabel(benchmark::State& state) {
  std::string text =
      "<?php " + std::string(1'000'000, 'w') + ": goto a; goto b; a: $x = 1; goto a;";
  for (int i = 0; i < 200; ++i) {
    text += " l" + std::to_string(i) + ": if ($x) { goto a; tmp_spec_label" + std::to_string(i) +
            ": } goto b; b: $y = 1;";
  }
  for (auto _ : state) benchmark::DoNotOptimize(deobfuscator::goto_::unwrap_goto(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_GotoConditionalsAfterLongLabel)->Unit(benchmark::kMillisecond);

// A 1 MB run of "ifif..." before 150 different bare conditional gotos: each of up to 100
// rewrites searches the text again.
void BM_GotoBareIfsAfterIfRun(benchmark::State& state) {
  std::string text = "<?php ";
  while (text.size() < 1'000'000) text += "if";
  text += " a: $x = 1; goto a;";
  for (int i = 0; i < 150; ++i) text += " if ($x" + std::to_string(i) + ") goto a;";
  for (auto _ : state) benchmark::DoNotOptimize(deobfuscator::goto_::unwrap_goto(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_GotoBareIfsAfterIfRun)->Unit(benchmark::kMillisecond);

// 11,000 different labels made of punctuation, each renamed over the whole text by the
// first stage.
void BM_GotoStrangeLabels(benchmark::State& state) {
  const std::string punct = "!#%&*+,-./<=>?@[]^`|~";
  std::string text = "<?php $x = 1; a: ";
  int count = 0;
  for (const char a : punct) {
    for (const char b : punct) {
      for (const char c : punct) {
        if (count++ < 11'000) text += std::string("goto ") + a + b + c + "; ";
      }
    }
  }
  while (text.size() < 1'000'000) text += "$y = 2; ";
  for (auto _ : state) benchmark::DoNotOptimize(deobfuscator::goto_::unwrap_goto(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_GotoStrangeLabels)->Unit(benchmark::kMillisecond);

// The same with labels that start with a colon, whose targets a replacement can form, and
// one pair of overlapping targets.
void BM_GotoStrangeLabelsThatInteract(benchmark::State& state) {
  const std::string punct = "!#%&*+,-./<=>?@[]^`|~";
  std::string text = "<?php $x = 1; a: ";
  int count = 0;
  for (const char a : punct) {
    for (const char b : punct) {
      for (const char c : punct) {
        if (count++ < 11'000) text += std::string("goto :") + a + b + c + "; ";
      }
    }
  }
  text += "goto !; goto #!; #!: ";
  while (text.size() < 1'000'000) text += "$y = 2; ";
  for (auto _ : state) benchmark::DoNotOptimize(deobfuscator::goto_::unwrap_goto(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_GotoStrangeLabelsThatInteract)->Unit(benchmark::kMillisecond);

// About 15,000 small functions of three gotos each: every body is untangled on its own.
void BM_GotoManySmallFunctions(benchmark::State& state) {
  std::string text = "<?php ";
  while (text.size() < 1'000'000) {
    text += "function f() { goto a; a: $x = 1; goto b; b: $y = 2; goto c; c: } ";
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(deobfuscator::goto_::unwrap_goto_in_functions(text));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_GotoManySmallFunctions)->Unit(benchmark::kMillisecond);

void BM_Base64PaddedCalls(benchmark::State& state) {
  const std::string pad = "eval(gzinflate(base64_decode('" +
                          utils::base64::encode(raw_deflate(std::string(999'999, ' '))) + "')));";
  std::string text = "<?php ";
  for (int i = 0; i < 17; ++i) text += pad;
  text += "eval(base64_decode('" + utils::base64::encode("system($_GET['c']);") + "'));";
  for (auto _ : state) {
    benchmark::DoNotOptimize(scanner::base64_expand::expand_inline_base64_evals(text));
  }
}
BENCHMARK(BM_Base64PaddedCalls)->Unit(benchmark::kMillisecond);

// The same with paddings that differ, so that no two calls share a payload.
void BM_Base64DistinctPaddedCalls(benchmark::State& state) {
  std::string text = "<?php ";
  for (size_t i = 0; i < 17; ++i) {
    text += "eval(gzinflate(base64_decode('" +
            utils::base64::encode(raw_deflate(std::string(999'999 - i, ' '))) + "')));";
  }
  text += "eval(base64_decode('" + utils::base64::encode("system($_GET['c']);") + "'));";
  for (auto _ : state) {
    benchmark::DoNotOptimize(scanner::base64_expand::expand_inline_base64_evals(text));
  }
}
BENCHMARK(BM_Base64DistinctPaddedCalls)->Unit(benchmark::kMillisecond);

// About 700 different small streams that each inflate past the per-call bound.
void BM_Base64InflateBombs(benchmark::State& state) {
  std::string text = "<?php ";
  for (int i = 0; text.size() < 1'000'000; ++i) {
    text += "eval(gzinflate(base64_decode('" +
            utils::base64::encode(raw_deflate(std::to_string(i) + std::string(1'000'000, ' '))) +
            "')));";
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(scanner::base64_expand::expand_inline_base64_evals(text));
  }
}
BENCHMARK(BM_Base64InflateBombs)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
