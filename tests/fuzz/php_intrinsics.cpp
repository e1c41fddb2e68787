// Hostile bytes through the interpreter's own string machinery: query strings, PHP pattern
// delimiters, replacement templates, the regex replacement loop, array string replacement
// and the key sort. Input layout: parts separated by a 0xFF byte (pattern, subject,
// replacement, ...). Every call ends, within its size bounds, without a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "php_vm_evaluator_intrinsics/preg_replace.hpp"
#include "php_vm_evaluator_intrinsics/query_string.hpp"
#include "php_vm_evaluator_intrinsics/sort_order.hpp"
#include "php_vm_evaluator_intrinsics/str_replace.hpp"

using namespace php_vm::evaluator::intrinsics;

// Cuts the input at 0xFF bytes into four parts and reuses them across the helpers. Parts 0 to 2
// serve as pattern, subject and replacement of the regex loop; the array replacement takes the
// same subject and replacement with searches from part 3, and the sort keys are cut from the
// subject. The query string calls read the whole input instead. Results are discarded, so a
// failure shows only as a crash or a hang.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The fourth part also ends at its next 0xFF, so later bytes reach only the query string calls.
  while (parts.size() < 4) {
    const size_t cut = in.find('\xff', start);
    parts.push_back(
        in.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  while (parts.size() < 4) parts.emplace_back();
  constexpr size_t kMax = 1 << 16;

  (void)url_decode(in);
  size_t pairs = 0;
  for_each_query_pair(
      in, [] { return true; },
      [&](QueryPair&& p) {
        (void)classify_query_key(p.key);
        // Returns false on the 10,000th pair.
        return ++pairs < 10'000;
      });

  if (auto rx = strip_php_regex(parts[0])) {
    const RegexModifiers m = read_modifiers(rx->modifiers);
    auto code = pcre2_utils::Pcre2Code::create(rx->body, m.caseless, m.multiline, m.dotall, false);
    auto ctx = make_preg_context();
    if (code && ctx) {
      int ticks = 0;
      (void)preg_replace_loop(
          *code, *ctx, parts[1], PregLoopConfig{200, true, kMax, std::nullopt},
          [&] { return ++ticks < 1000; },
          [&](const GroupBytes& g, std::string& out) {
            // kMax is passed for each single expansion, and a failed one makes the callback return
            // false.
            auto e = expand_backreferences(parts[2], g, kMax);
            if (!e) return false;
            out += *e;
            return true;
          });
    }
  }

  ReplacePairs rp;
  // Up to 16 one-byte searches, duplicates included, share the single replacement.
  for (char c : parts[3].substr(0, 16)) rp.searches.emplace_back(1, c);
  rp.replacements = {std::string(parts[2])};
  rp.one_replacement = true;
  (void)replace_pairs(parts[1], rp, CaseMode::kAsciiFold, kMax, [] { return true; });

  std::vector<std::string> texts;
  std::vector<KeyView> keys;
  // An odd last byte is dropped: "abcde" gives "ab" and "cd".
  for (size_t i = 0; i + 1 < parts[1].size() && keys.size() < 64; i += 2) {
    texts.emplace_back(parts[1].substr(i, 2));
  }
  // Keys are built only once texts is complete, so its growth cannot move a string already used
  // for a key.
  for (size_t i = 0; i < texts.size(); ++i) {
    // Each third key, from index 0, is an integer: "ab" gives 97 * 7 = 679.
    keys.push_back(i % 3 == 0 ? KeyView{true, static_cast<int64_t>(texts[i][0]) * 7, {}}
                              : KeyView{false, 0, texts[i]});
  }
  (void)sort_keys(keys, (size & 1) != 0);
  return 0;
}
