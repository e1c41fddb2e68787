// Throughput of the data builtins at the sizes a scan's interpreter run allows (arrays of
// 10,000 entries, strings of up to 2 MiB): unserialize, json_encode, pack/unpack, array_diff,
// array_count_values, range and openssl_decrypt. Usage: bench_data_builtins [benchmark flags]
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "php_vm_builtins/data_families.hpp"
#include "php_vm_value/run_budget.hpp"
#include "php_vm_value/value.hpp"

namespace {

using php_vm::value::ArrayMap;
using php_vm::value::PhpArray;
using php_vm::value::PhpArrayKey;
using php_vm::value::PhpValue;

// Returns the first entry with exactly this name, or nullptr if no table has it. run calls the
// result directly, so a benchmark must use the table's own spelling.
php_vm::builtins::BuiltinFn find(std::string_view name) {
  using namespace php_vm::builtins;
  for (auto table : {serialize_builtins(), pack_builtins(), encoding_builtins(),
                     hash_crypto_builtins(), array_build_builtins(), array_search_builtins()}) {
    for (const auto& e : table) {
      if (e.name == name) return e.fn;
    }
  }
  return nullptr;
}

PhpValue list_of_strings(int n, int modulo) {
  ArrayMap m;
  for (int i = 0; i < n; ++i) {
    m.set(PhpArrayKey(static_cast<std::int64_t>(i)),
          PhpValue::from_string("item" + std::to_string(i % modulo)));
  }
  return PhpValue(PhpArray::from(std::move(m)));
}

// The function is looked up once, before the loop, so dispatch is not timed here. The budget is
// held until the loop has ended.
void run(benchmark::State& state, std::string_view name, std::vector<PhpValue> args,
         std::size_t bytes) {
  php_vm::value::ScopedRunBudget budget(2 * 1024 * 1024, 10'000, SIZE_MAX);
  const auto fn = find(name);
  for (auto _ : state) benchmark::DoNotOptimize(fn(args));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_Unserialize(benchmark::State& state) {
  std::string text = "a:10000:{";
  for (int i = 0; i < 10000; ++i) {
    // i % 10 keeps the suffix to one digit, so the string has the 8 bytes that s:8 declares: i =
    // 42 gives i:42;s:8:"payload2";.
    text += "i:" + std::to_string(i) + ";s:8:\"payload" + std::to_string(i % 10) + "\";";
  }
  text += "}";
  run(state, "unserialize", {PhpValue::from_bytes(text)}, text.size());
}
BENCHMARK(BM_Unserialize);

void BM_JsonEncode(benchmark::State& state) {
  // The last argument counts entries, not bytes, so the reported rate is entries per second.
  run(state, "json_encode", {list_of_strings(10000, 10000)}, 10000);
}
BENCHMARK(BM_JsonEncode);

void BM_PackHex(benchmark::State& state) {
  const std::string hex(2 * 1024 * 1024, 'a');
  // H* packs two hex digits into one byte: 2 MiB of 'a' become 1 MiB of 0xAA.
  run(state, "pack", {PhpValue::from_bytes("H*"), PhpValue::from_bytes(hex)}, hex.size());
}
BENCHMARK(BM_PackHex);

void BM_UnpackBytes(benchmark::State& state) {
  // C* yields one entry per byte, so 9,000 bytes stay below the limit of 10,000 entries.
  const std::string data(9000, 'x');
  run(state, "unpack", {PhpValue::from_bytes("C*"), PhpValue::from_bytes(data)}, data.size());
}
BENCHMARK(BM_UnpackBytes);

void BM_ArrayDiff(benchmark::State& state) {
  // The second list holds item0 to item4999 twice, so item5000 to item9999 are left.
  run(state, "array_diff", {list_of_strings(10000, 10000), list_of_strings(10000, 5000)}, 20000);
}
BENCHMARK(BM_ArrayDiff);

void BM_ArrayCountValues(benchmark::State& state) {
  run(state, "array_count_values", {list_of_strings(10000, 100)}, 10000);
}
BENCHMARK(BM_ArrayCountValues);

void BM_Range(benchmark::State& state) {
  // Both ends are included, which gives exactly the 10,000 entries allowed.
  run(state, "range", {PhpValue::from_int(0), PhpValue::from_int(9999)}, 10000);
}
BENCHMARK(BM_Range);

void BM_OpensslDecryptRaw(benchmark::State& state) {
  // Garbage ciphertext: the full decryption runs and the padding check refuses it.
  const std::string data(1024 * 1024, '\x5a');
  // Option 1 is OPENSSL_RAW_DATA: the bytes are not base64-decoded first. 1 MiB is a multiple of
  // the 16-byte AES block.
  run(state, "openssl_decrypt",
      {PhpValue::from_bytes(data), PhpValue::from_bytes("aes-256-cbc"), PhpValue::from_bytes("k"),
       PhpValue::from_int(1)},
      data.size());
}
BENCHMARK(BM_OpensslDecryptRaw);

}  // namespace

BENCHMARK_MAIN();
