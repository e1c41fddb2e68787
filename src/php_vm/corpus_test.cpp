// Robustness and acceptance over real PHP that nobody here wrote: the inputs of a public
// PHP parser's test suite and a collection of web shells. Skipped when the corpus is absent.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "php_vm/parser.hpp"
#include "php_vm/tokenizer.hpp"

namespace php_vm {
namespace {

namespace fs = std::filesystem;

const fs::path kCorpus = fs::path(QV_CORPUS_DIR);

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Outcome {
  bool timed_out = false;
  size_t dropped = 0;
  std::string first_message;
};

Outcome run_front_end(const std::string& src, tokenizer::Deadline deadline) {
  Outcome o;
  tokenizer::Tokenizer t(src);
  auto toks = t.tokenize_with_deadline(deadline);
  if (!toks) {
    o.timed_out = true;
    return o;
  }
  parser::Parser p(deadline, *toks);
  auto r = p.parse();
  if (!r) o.timed_out = true;
  o.dropped = p.dropped_statements();
  if (!p.dropped_messages().empty()) o.first_message = p.dropped_messages()[0];
  return o;
}

// One case of a test file: its input and whether that parser accepted it.
struct ParserCase {
  std::string name;
  std::string input;
  bool accepted;
};

std::vector<ParserCase> load_parser_cases(const fs::path& dir) {
  std::vector<ParserCase> out;
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().extension() == ".test") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::string text = read_file(f);
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
      size_t sep = text.find("\n-----\n", start);
      if (sep == std::string::npos) {
        parts.push_back(text.substr(start));
        break;
      }
      parts.push_back(text.substr(start, sep - start));
      start = sep + 7;
    }
    std::string rel = fs::relative(f, dir).string();
    for (size_t i = 1; i + 1 < parts.size(); i += 2) {
      const std::string& expected = parts[i + 1];
      size_t line = 0;
      // Option lines ("!!...") precede the expected tree.
      while (expected.compare(line, 2, "!!") == 0) {
        size_t nl = expected.find('\n', line);
        if (nl == std::string::npos) break;
        line = nl + 1;
      }
      bool accepted = expected.compare(line, 6, "array(") == 0;
      out.push_back({rel + "#" + std::to_string(i / 2), parts[i], accepted});
    }
  }
  return out;
}

// Accepted inputs that this front end drops statements of, by design of its reduced grammar:
// namespaced names in calls and constants (A\b(), \A\B::c), static::/parent:: calls, named
// arguments, match, enum, readonly and other newer syntax, attributes, first-class callables,
// nullsafe chains, arrow functions, yield, constructor promotion, trailing commas in
// parameter and argument lists, heredoc interpolation forms and the like. The list pins the
// current set so that any new regression shows.
const std::set<std::string> kKnownReduced = {
#include "php_vm/corpus_known_reduced.inc"
};

TEST(Corpus, PublicParserInputs) {
  const fs::path dir = kCorpus / "php-parser-tests";
  if (!fs::exists(dir)) GTEST_SKIP() << "corpus not present";
  auto cases = load_parser_cases(dir);
  ASSERT_GT(cases.size(), 100u);
  std::vector<std::string> unexpected;
  // Names of the list not yet seen reduced: whatever is left at the end is listed wrongly.
  std::set<std::string> not_reduced = kKnownReduced;
  size_t accepted = 0, clean = 0;
  for (const auto& c : cases) {
    Outcome o = run_front_end(c.input, tokenizer::Clock::now() + std::chrono::seconds(10));
    EXPECT_FALSE(o.timed_out) << c.name;
    if (!c.accepted) continue;
    ++accepted;
    if (o.dropped == 0) {
      ++clean;
      continue;
    }
    if (not_reduced.erase(c.name) == 0) unexpected.push_back(c.name + ": " + o.first_message);
  }
  for (const auto& u : unexpected) ADD_FAILURE() << "parse error in accepted input " << u;
  // A case that now parses whole (or was renamed or dropped) leaves the list, so that a later
  // regression on it shows.
  for (const auto& n : not_reduced) {
    ADD_FAILURE() << "listed as reduced, but no accepted input of that name is: " << n;
  }
  RecordProperty("accepted", static_cast<int>(accepted));
  RecordProperty("clean", static_cast<int>(clean));
}

// Every file runs through the whole front end; files are spread over a few threads (each
// front-end run is independent) to keep unoptimised builds quick.
TEST(Corpus, WebShells) {
  const fs::path dir = kCorpus / "webshells";
  if (!fs::exists(dir)) GTEST_SKIP() << "corpus not present";
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  ASSERT_GT(files.size(), 700u);
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::vector<std::string> timed_out;
  auto worker = [&] {
    for (size_t i = next++; i < files.size(); i = next++) {
      std::string src = read_file(files[i]);
      Outcome o = run_front_end(src, tokenizer::Clock::now() + std::chrono::seconds(30));
      if (o.timed_out) {
        std::lock_guard<std::mutex> lock(mu);
        timed_out.push_back(files[i].string());
      }
    }
  };
  unsigned n = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
  std::vector<std::thread> threads;
  for (unsigned k = 0; k < n; ++k) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  for (const auto& f : timed_out) ADD_FAILURE() << "time-out on " << f;
}

}  // namespace
}  // namespace php_vm
