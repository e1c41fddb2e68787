// The one-pass obfuscation gate against the reference that searches each word on its own:
// the same decision on generated texts built from the words the gate looks for (and pieces,
// case variants and neighbours of them), on texts sized at its thresholds, and on the corpus.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "scanner_content/heuristics.hpp"
#include "scanner_content/heuristics_reference_testing.hpp"

namespace scanner::heuristics {
namespace {

namespace fs = std::filesystem;

// Every word the gate asks about, with pieces and near misses of them.
constexpr std::string_view kFragments[] = {
    "eval(",
    "eval (",
    "eval/*",
    "eval/",
    "eval",
    "EVAL(",
    "Eval ",
    "eVaL/",
    "evAl",
    "EVA",
    "assert(",
    "assert_options(",
    "assert",
    "create_function",
    "Create_Function",
    "CREATE_FUNCTION",
    "create_functio",
    "Create-Function",
    "$GLOBALS['_",
    "$GLOBALS[\"_",
    "$GLOBALS",
    "Array(base64_decode",
    "array(base64_decode",
    "Array( base64_decode",
    "file_put_contents",
    "fwrite",
    "base64_decode",
    "gzinflate",
    "gzuncompress",
    "str_rot13",
    ".= 'se'",
    ".= 'rt'",
    ".= 'al'",
    ".= \"se\"",
    ".= \"rt\"",
    ".= \"al\"",
    ".= ",
    "\"as\"",
    "\"rt\"",
    "'cr'.'ea'",
    "\"cr\".\"ea\"",
    "'cr'.'eat'",
    "\"cr\".\"eat\"",
    "ction",
    "'e'.'v'",
    "\"e\".\"v\"",
    "'al'",
    "\"al\"",
    "'ev'.'al'",
    "\"ev\".\"al\"",
    "str_replace",
    "chr(",
    "chr",
    "pack(",
    "preg_replace",
    "preg_replace('/a/e'",
    "/e",
    "/ie",
    "/x",
    "strrev(",
    "convert_uudecode",
    "\\x",
    "\\1",
    "\\",
    "call_user_func",
    "${",
    "$$",
    "$",
    "array_map",
    "rawurldecode",
    "urldecode(",
    "array_filter",
    "hex2bin",
    "implode",
    "substr(",
    "function ",
    "function",
    "'",
    "\"",
    ".",
    "(",
    "/",
    " ",
    "\n",
    "\n\n\n",
    "<?php ",
    "e",
    "c",
    "C",
    "E",
    "x",
    "q",
    "ab",
    std::string_view("\0", 1),
    "\xff",
    "}",
    "{",
};

class TextMaker {
 public:
  explicit TextMaker(uint64_t seed) : rng_(seed) {}

  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  // Fragments and random bytes in a random mixture, up to about `size` bytes.
  std::string mixture(size_t size) {
    std::string out;
    while (out.size() < size) {
      switch (below(4)) {
        case 0:
          out += static_cast<char>(below(256));
          break;
        case 1:
          out.append(1 + below(40), "qz9 ;_-"[below(7)]);
          break;
        default:
          out += kFragments[below(std::size(kFragments))];
      }
    }
    return out;
  }

  // A fragment repeated around one of the gate's counting thresholds.
  std::string counted() {
    static constexpr std::array<std::string_view, 4> kCounted = {"chr(1).", "\\x41", "function f",
                                                                 "\n"};
    static constexpr std::array<size_t, 8> kCounts = {29, 30, 31, 49, 50, 100, 101, 5001};
    std::string out;
    const auto word = kCounted[below(kCounted.size())];
    const size_t n = kCounts[below(kCounts.size())] + below(3) - 1;
    for (size_t i = 0; i < n; ++i) {
      out += word;
      if (word == "function f") out += " ";
    }
    return out;
  }

 private:
  std::mt19937_64 rng_;
};

void expect_same_decision(const std::string& text, const std::string& what) {
  ASSERT_EQ(looks_like_obfuscated_php(text), reference::looks_like_obfuscated_php(text))
      << what << " (" << text.size() << " bytes): " << text.substr(0, 300);
}

TEST(ObfuscationGateOnePass, AgreesWithReferenceOnShortMixtures) {
  TextMaker make(20261227);
  for (int round = 0; round < 40'000; ++round) {
    const std::string text = make.mixture(make.below(120));
    expect_same_decision(text, "mixture " + std::to_string(round));
  }
}

// Texts around the sizes and counts where the decision turns: the small-text bound, the tail
// of large texts, the function, escape and line-feed counts.
TEST(ObfuscationGateOnePass, AgreesWithReferenceAtThresholds) {
  TextMaker make(7);
  static constexpr std::array<size_t, 6> kSizes = {2'000,   102'399, 102'400,
                                                   131'072, 140'000, 400'000};
  for (int round = 0; round < 160; ++round) {
    const size_t size = kSizes[make.below(kSizes.size())] + make.below(3) - 1;
    std::string text;
    const size_t parts = 1 + make.below(4);
    for (size_t p = 0; p < parts; ++p) {
      text += make.below(2) ? make.counted() : make.mixture(make.below(200));
    }
    // Filler without words up to a place where the rest goes: inside or outside the tail.
    const size_t tail_part = make.below(300);
    if (text.size() + tail_part < size) text.append(size - text.size() - tail_part, 'q');
    text += make.mixture(tail_part);
    text.resize(size, 'q');
    expect_same_decision(text, "threshold round " + std::to_string(round));
  }
}

TEST(ObfuscationGateOnePass, AgreesWithReferenceOnCorpusAndItsCuts) {
  const fs::path root = fs::path(QV_CORPUS_DIR);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) GTEST_SKIP() << "corpus absent: " << root;
  TextMaker make(99);
  size_t files = 0;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    ++files;
    expect_same_decision(text, it->path().string());
    if (text.empty()) continue;
    // A cut anywhere can end the text inside a word or leave only a word's last bytes.
    const size_t from = make.below(text.size());
    const size_t to = from + make.below(text.size() - from + 1);
    expect_same_decision(text.substr(from, to - from), it->path().string() + " cut");
    expect_same_decision(text.substr(0, to), it->path().string() + " head");
  }
  EXPECT_GT(files, 0u);
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A marked text of `size` bytes (at least 102,400) that reaches the tail test, with "eval("
// starting at `eval_at` and a decoder word at its end. Its tail is the last quarter.
std::string tail_probe(size_t size, size_t eval_at) {
  std::string text = "assert($a);" + repeat("function f(){}", 31);
  text.resize(eval_at, 'q');
  text += "eval(";
  text.resize(size - 20, 'q');
  text += "base64_decode($x);  ";
  return text;
}

// Words in the last bytes of a text, where the pass compares without its four-byte filter;
// words at the first byte of the tail and just before it. Both implementations give the
// expected answer.
TEST(ObfuscationGateOnePass, EdgesOfTheText) {
  const std::string pad(60, 'q');
  struct Case {
    const char* name;
    std::string text;
    bool expected;
  };
  const Case kCases[] = {
      {"eval( at the end", pad + "eval(", true},
      {"EVAL( at the end", pad + "EVAL(", true},
      {"Eval and blank at the end", pad + "Eval ", true},
      {"EVAL as the last bytes", pad + "EVAL", false},
      {"eval and blank at the end", pad + "eval ", false},
      {"50th chr( at the end", repeat("chr(", 50), true},
      {"49 chr( and a cut one", repeat("chr(", 49) + "chr", false},
      {"50th hex escape at the end", repeat("\\x", 50), true},
      {"two bytes", "e(", false},
      {"empty", "", false},
      {"only vocabulary word at the end", "eval($a);" + std::string(199'990, 'q') + "$$", true},
      {"no vocabulary word", "eval($a);" + std::string(199'990, 'q') + "$ ", false},
      {"eval( at the tail's first byte", tail_probe(200'000, 150'000), true},
      {"eval( one byte before the tail", tail_probe(200'000, 149'999), false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(looks_like_obfuscated_php(c.text), c.expected) << c.name;
    EXPECT_EQ(reference::looks_like_obfuscated_php(c.text), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace scanner::heuristics
