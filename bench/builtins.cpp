// Builtin library speed: the registry's name dispatch (the cost every builtin call pays),
// and the byte loops obfuscated code runs over whole payloads (replacement, translation,
// formatting, splitting, regular expressions). Usage: bench_builtins [benchmark flags]
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "php_vm_builtins/registry.hpp"

namespace {

using php_vm::value::PhpArray;
using php_vm::value::PhpValue;

// Wraps text as a PHP string value; each benchmark makes its arguments with it before the timed
// loop starts.
PhpValue str(std::string s) { return PhpValue::from_string(std::move(s)); }

// A payload-sized subject: 256 KiB of base64-like text with markers.
const std::string& payload() {
  // Built on the first call, while a benchmark's arguments are made, so its cost stays out of the
  // timed loop.
  static const std::string p = [] {
    std::string s;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; s.size() < 256 * 1024; ++i) {
      // 7 shares no factor with 64, so 64 steps visit the whole alphabet once, and i / 64 shifts
      // the next round by one: i = 0, 1, 2 give A, H, O and i = 64 gives B.
      s.push_back(alphabet[(i * 7 + i / 64) % 64]);
      if (i % 97 == 0) s += "#@";
    }
    return s;
  }();
  return p;
}

// The name is looked up again in each iteration, so dispatch is part of the measured time; bytes
// is 0 where nothing but dispatch matters.
void run(benchmark::State& state, const char* name, const std::vector<PhpValue>& args,
         std::size_t bytes) {
  php_vm::builtins::install_builtin_library();
  const php_vm::builtins::BuiltinRegistry registry;
  for (auto _ : state) {
    auto r = registry.call(name, args);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_DispatchShortName(benchmark::State& state) { run(state, "strlen", {str("abc")}, 0); }
BENCHMARK(BM_DispatchShortName);

void BM_DispatchLongNameMixedCase(benchmark::State& state) {
  run(state, "Mysqli_Real_Escape_String", {str("abc")}, 0);
}
BENCHMARK(BM_DispatchLongNameMixedCase);

void BM_DispatchUnknownName(benchmark::State& state) { run(state, "no_such_fn", {}, 0); }
BENCHMARK(BM_DispatchUnknownName);

void BM_StrReplace(benchmark::State& state) {
  run(state, "str_replace", {str("#@"), str(""), str(payload())}, payload().size());
}
BENCHMARK(BM_StrReplace);

void BM_StrIreplace(benchmark::State& state) {
  run(state, "str_ireplace", {str("#@"), str("-"), str(payload())}, payload().size());
}
BENCHMARK(BM_StrIreplace);

void BM_StrtrBytes(benchmark::State& state) {
  run(state, "strtr",
      {str(payload()), str("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), str("NOPQRSTUVWXYZABCDEFGHIJKLM")},
      payload().size());
}
BENCHMARK(BM_StrtrBytes);

void BM_StrtrPairs(benchmark::State& state) {
  PhpArray pairs;
  // Only "#@" and "9" occur in the payload, whose neighbouring letters lie 7 or 8 alphabet places
  // apart; the other keys are tried in vain.
  for (const char* k : {"#@", "AB", "ABC", "xyz", "+/", "00", "9"}) {
    pairs.as_mut_map().set(php_vm::value::PhpArrayKey::from_bytes(k), str("."));
  }
  run(state, "strtr", {str(payload()), PhpValue(pairs)}, payload().size());
}
BENCHMARK(BM_StrtrPairs);

void BM_Explode(benchmark::State& state) {
  run(state, "explode", {str("#@"), str(payload())}, payload().size());
}
BENCHMARK(BM_Explode);

void BM_Sprintf(benchmark::State& state) {
  // By PHP's rules 42 becomes 00042, "ab" gets ten asterisks in front and -1 prints as sixteen f
  // digits.
  run(state, "sprintf",
      {str("%s|%05d|%'*12s|%x"), str(payload()), PhpValue::from_int(42), str("ab"),
       PhpValue::from_int(-1)},
      payload().size());
}
BENCHMARK(BM_Sprintf);

void BM_PregMatchAll(benchmark::State& state) {
  // A marker counts only if a capital follows it: the text starts A#@HOVc, so the first match is
  // #@HOV.
  run(state, "preg_match_all", {str("/#@([A-Z]+)/"), str(payload())}, payload().size());
}
BENCHMARK(BM_PregMatchAll);

void BM_PregSplit(benchmark::State& state) {
  run(state, "preg_split", {str("/#@/"), str(payload())}, payload().size());
}
BENCHMARK(BM_PregSplit);

}  // namespace

BENCHMARK_MAIN();
