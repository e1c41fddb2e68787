// The literal automaton of the prefilter: Hyperscan's literal matcher (what the prefilter
// uses) against a compact Aho-Corasick DFA of our own over the same literals and texts, plus
// candidate-set and literal-extraction costs. The literals are those of a generated database
// of 5,000 expressions; the texts are generated PHP files.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "prefilter/literal_extractor.hpp"
#include "prefilter/super_prefilter.hpp"
#include "tests/support/synthetic_db.hpp"

namespace {

// ASCII-caseless Aho-Corasick as a full DFA over byte classes (the bytes that occur in some
// literal, folded, plus one class for every other byte).
class AhoCorasick {
 public:
  // Builds a trie of the literals, then turns it breadth-first into a table with a next state for
  // each state and class. For "ab" and "b" the states are 0 (root), 1 (a), 2 (ab) and 3 (b); state
  // 2 fails to state 3 and takes over its output, so reading "ab" reports both literals.
  explicit AhoCorasick(const std::vector<std::string>& lits) {
    cls_.fill(0);
    int next = 1;
    for (const auto& l : lits) {
      for (unsigned char c : l) {
        const unsigned char f = fold(c);
        // Class 0 is kept for bytes in no literal. Folding leaves at most 230 distinct bytes, so
        // the class number fits in a uint8_t.
        if (cls_[f] == 0) cls_[f] = static_cast<uint8_t>(next++);
      }
    }
    // Capitals share the class of their small letter, so the scan needs no folding of its own.
    for (int c = 'A'; c <= 'Z'; ++c) cls_[c] = cls_[c + 32];
    // Must be set before the first add_state, which sizes each row by it.
    width_ = next;
    add_state();
    for (size_t id = 0; id < lits.size(); ++id) {
      int s = 0;
      for (unsigned char c : lits[id]) {
        const size_t at = static_cast<size_t>(s) * width_ + cls_[fold(c)];
        // 0 can mean "no edge yet" because no trie edge leads back to the root.
        if (go_[at] == 0) {
          const int n = add_state();  // may move go_
          go_[at] = n;
        }
        s = go_[at];
      }
      out_[static_cast<size_t>(s)].push_back(static_cast<uint32_t>(id));
    }
    // Breadth-first failure links folded into the table.
    std::vector<int> fail(out_.size(), 0);
    std::queue<int> q;
    for (int c = 0; c < width_; ++c) {
      const int t = go_[static_cast<size_t>(c)];
      if (t != 0) q.push(t);
    }
    while (!q.empty()) {
      const int s = q.front();
      q.pop();
      // The failure state is nearer the root, so breadth-first order has already completed its
      // outputs and its row.
      const auto& fo = out_[static_cast<size_t>(fail[static_cast<size_t>(s)])];
      out_[static_cast<size_t>(s)].insert(out_[static_cast<size_t>(s)].end(), fo.begin(), fo.end());
      for (int c = 0; c < width_; ++c) {
        int& t = go_[static_cast<size_t>(s) * width_ + c];
        const int f = go_[static_cast<size_t>(fail[static_cast<size_t>(s)]) * width_ + c];
        if (t != 0) {
          fail[static_cast<size_t>(t)] = f;
          q.push(t);
        } else {
          // A missing edge takes the failure state's target, so the scan makes one table step per
          // byte and never follows failure links.
          t = f;
        }
      }
    }
    seen_.resize(lits.size());
  }

  // Calls f at most once per literal and text, at the literal's first end, with its index in the
  // constructor's list. The flags are cleared on each call, which costs time in proportion to the
  // number of literals. They are shared scratch space, so one object cannot serve two threads at
  // once.
  template <typename F>
  void for_each_found(std::string_view text, F&& f) {
    std::fill(seen_.begin(), seen_.end(), 0);
    int s = 0;
    for (unsigned char c : text) {
      s = go_[static_cast<size_t>(s) * width_ + cls_[c]];
      for (uint32_t id : out_[static_cast<size_t>(s)]) {
        if (!seen_[id]) {
          seen_[id] = 1;
          f(id);
        }
      }
    }
  }
  size_t table_bytes() const { return go_.size() * sizeof(int); }

 private:
  static unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
  int add_state() {
    // go_ and out_ grow together, so the row of state s starts at s * width_.
    go_.resize(go_.size() + static_cast<size_t>(width_), 0);
    out_.emplace_back();
    return static_cast<int>(out_.size() - 1);
  }
  std::array<uint8_t, 256> cls_;
  int width_ = 1;
  std::vector<int> go_;
  std::vector<std::vector<uint32_t>> out_;
  std::vector<char> seen_;
};

struct Fixture {
  test_support::SyntheticSet set{5000, 11};
  std::vector<std::string> literals;
  std::vector<std::string> texts;
  size_t bytes = 0;
  // Real-world files (the shared corpus), which hold few of the generated literals.
  std::vector<std::string> corpus;
  size_t corpus_bytes = 0;
  Fixture() {
    const std::filesystem::path dir = std::filesystem::path(QV_CORPUS_DIR);
    std::error_code ec;
    // A missing folder sets ec and leaves the corpus empty; reading stops at 2,000 files.
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator() && corpus.size() < 2000;
         it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      std::ifstream in(it->path(), std::ios::binary);
      corpus.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      corpus_bytes += corpus.back().size();
    }
    // The set drops literals that several expressions share, and its sorted order fixes the index
    // that serves as each literal's id.
    std::set<std::string> uniq;
    for (const auto& s : set.signatures()) {
      for (auto& l : prefilter::literal_extractor::extract_literals(s.expression)) uniq.insert(l);
    }
    literals.assign(uniq.begin(), uniq.end());
    std::mt19937 rng(5);
    for (int i = 0; i < 200; ++i) {
      // The second argument runs from 500 to 20,499. The flag is true for 4 of the 200 files, and
      // the last argument is 2 for 60 of them.
      texts.push_back(set.php_file(rng, 500 + rng() % 20000, i % 50 == 0, i % 10 < 3 ? 2 : 0));
      bytes += texts.back().size();
    }
  }
};

// Built on first use, shared by the benchmarks and never destroyed.
Fixture& fx() {
  static Fixture* f = new Fixture();
  return *f;
}

// range(0): 0 the generated files (dense in literals), 1 the real-world corpus.
const std::vector<std::string>& texts_of(int which) { return which ? fx().corpus : fx().texts; }
size_t bytes_of(int which) { return which ? fx().corpus_bytes : fx().bytes; }

void BM_HyperscanLiterals(benchmark::State& state) {
  auto a = prefilter::LiteralAutomaton::build(fx().literals);
  if (!a) {
    state.SkipWithError("build failed");
    return;
  }
  const int which = static_cast<int>(state.range(0));
  size_t found = 0;
  for (auto _ : state) {
    for (const auto& t : texts_of(which)) (*a)->for_each_found(t, [&](uint32_t) { ++found; });
  }
  benchmark::DoNotOptimize(found);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes_of(which)));
  state.counters["literals"] = static_cast<double>(fx().literals.size());
}
BENCHMARK(BM_HyperscanLiterals)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_AhoCorasickDfa(benchmark::State& state) {
  AhoCorasick ac(fx().literals);
  // Both automata must report the same literals.
  auto hs = prefilter::LiteralAutomaton::build(fx().literals);
  // Compared before timing, on the generated texts only. Both automata number the literals by
  // their place in the same list, but may report them in different orders, hence the sorting.
  for (const auto& t : fx().texts) {
    std::vector<uint32_t> x, y;
    ac.for_each_found(t, [&](uint32_t id) { x.push_back(id); });
    (*hs)->for_each_found(t, [&](uint32_t id) { y.push_back(id); });
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end());
    if (x != y) {
      state.SkipWithError("automata disagree");
      return;
    }
  }
  const int which = static_cast<int>(state.range(0));
  size_t found = 0;
  for (auto _ : state) {
    for (const auto& t : texts_of(which)) ac.for_each_found(t, [&](uint32_t) { ++found; });
  }
  benchmark::DoNotOptimize(found);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes_of(which)));
  // Counts the transition table alone, without the output lists.
  state.counters["table_MB"] = static_cast<double>(ac.table_bytes()) / 1048576.0;
}
BENCHMARK(BM_AhoCorasickDfa)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_FindCandidates(benchmark::State& state) {
  prefilter::Section php, js, sus, cron;
  for (const auto& s : fx().set.signatures()) {
    signatures::compiler::CompiledSignature c;
    // The expression goes between ~ delimiters with the flags m, s and i. Slots 8 and 9 go to js,
    // 10 to sus, 11 to cron and the rest to php.
    c.pattern = "~" + s.expression + "~msi";
    (s.slot == 8 || s.slot == 9 ? js : s.slot == 10 ? sus : s.slot == 11 ? cron : php).push_back(c);
  }
  auto e = prefilter::super_prefilter::SuperPrefilterEngine::build(php, js, sus, cron);
  if (!e) {
    state.SkipWithError("build failed");
    return;
  }
  for (auto _ : state) {
    for (const auto& t : fx().texts) benchmark::DoNotOptimize((*e)->find_candidates(t));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fx().bytes));
}
BENCHMARK(BM_FindCandidates)->Unit(benchmark::kMillisecond);

void BM_ExtractLiterals(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& s : fx().set.signatures()) {
      benchmark::DoNotOptimize(prefilter::literal_extractor::extract_literals(s.expression));
    }
  }
  // An item is one expression, so the rate is expressions per second.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * fx().set.signatures().size()));
}
BENCHMARK(BM_ExtractLiterals)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
