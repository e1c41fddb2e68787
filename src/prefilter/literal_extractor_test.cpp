/*
 * Checks the literal extractor in two ways: fixed expressions with the exact list expected for
 * each, and generated expressions held against real PCRE2 matching. Gen builds an expression and a
 * text it matches side by side. The property test first confirms that match with the compiled
 * expression, and then looks for the literals extracted from the delimited form in the lower-cased
 * text. Smaller tests pin the cap on alternatives, the nesting limit and the helper functions, and
 * one feeds in arbitrary file bytes, where only termination counts.
 */
#include "prefilter/literal_extractor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "pcre2_utils/pcre2_utils.hpp"

namespace prefilter::literal_extractor {
namespace {

using V = std::vector<std::string>;

TEST(ExtractLiterals, Cases) {
  struct Case {
    std::string expr;
    V want;
  };
  // The vectors are compared element by element, so the order of the literals counts too: in the
  // mixed-length rows the longer one comes first. A quantifier binds to the last byte alone, so
  // "abcde*" may match "abcd" and loses the e, while "abcde+" keeps it. In "(?:abcd)*efg" the
  // group may be absent and "efg" has only three bytes, which leaves nothing. The expected string
  // with \x84 is split in two because a hex escape would otherwise swallow the following "bcde".
  const Case cases[] = {
      // An escaped parenthesis is a byte of the literal.
      {"~eval\\(base64_decode~i", {"eval(base64_decode"}},
      {"abc", {}},
      {"Hello(World)?", {"hello"}},
      {"abcde*", {"abcd"}},
      {"abcde+", {"abcde"}},
      {"abcde{0,3}", {"abcd"}},
      {"abcde{2}", {"abcde"}},
      {"abcde{,3}", {"abcd"}},
      {"abcde*?xy", {"abcd"}},
      {"(?:abcd|efgh)", {"abcd", "efgh"}},
      {"(?:abcd|ABCD)", {"abcd"}},
      {"(?:abcd|ef)", {}},
      // A top-level alternative without the literal proves nothing: every branch must give one.
      {"abcd|efghij", {"efghij", "abcd"}},
      {"abcd|ef", {}},
      {"\\A(?:abcd|efgh)x", {"abcd", "efgh"}},
      {"[abcdef]ghij", {"ghij"}},
      {"[]abcd]efgh", {"efgh"}},
      {"[^]x|y]wxyz", {"wxyz"}},
      {"[[:alpha:]]+wxyz", {"wxyz"}},
      {"(?<word>abcd)", {"abcd"}},
      {"(?P<word>abcd)", {"abcd"}},
      {"(?'word'abcd)", {"abcd"}},
      // Look-arounds assert without consuming; a negative one requires absence.
      {"(?=abcd)", {}},
      {"(?!abcd)", {}},
      {"(?!abcd)efghi", {"efghi"}},
      {"(?<=abcd)x", {}},
      // Escapes stand for the byte they encode.
      {"\\x41bcde", {"abcde"}},
      {"\\x{41}bcd", {"abcd"}},
      {"\\x4", {}},
      {"\\d+abcd\\s*", {"abcd"}},
      {"\\\\abcd", {"\\abcd"}},
      {"ab\\.cd", {"ab.cd"}},
      {"\\babcd\\b", {"abcd"}},
      {"abcd\\1efgh", {"abcd"}},
      {"~", {}},
      {"/", {}},
      // Delimiters the compiler accepts are never literal text.
      {"#evalxyz#i", {"evalxyz"}},
      {"%wxyz%", {"wxyz"}},
      {"!wxyz!ms", {"wxyz"}},
      // Groups: optional, repeated, quantified by {0,n} or {n}.
      {"(?:abcd)*efg", {}},
      {"(?:abcd)+efg", {"abcd"}},
      {"(?:abcd){0,2}xyz", {}},
      {"(?:abcd){2}xyz", {"abcd"}},
      {"x(?:abcd|(?:efgh|ijkl))y", {"abcd", "efgh", "ijkl"}},
      {"x(?:abcd|(?:efgh|ij))y", {}},
      // Option settings: x changes what text means, so nothing is taken.
      {"(?i)abcde", {"abcde"}},
      {"(?x)a b c d e", {}},
      {"~abcde~x", {}},
      {"(?s:abcde)", {"abcde"}},
      {"(*UTF)abcde", {}},
      {"\\Qab*cd\\E", {}},
      {"(?#comment)abcde", {"abcde"}},
      {"(?(1)abcd|efgh)", {}},
      {"(?1)abcde", {"abcde"}},
      {"abc{", {}},
      {"abcd{x}", {"abcd"}},
      // Unbalanced or unknown syntax gives nothing.
      {"(abcde", {}},
      {"abcde)", {}},
      {"\\yabcde", {}},
      // Lower-casing is ASCII only, like the caseless matching of the expressions.
      {"ÄBCDE",
       {"\xC3\x84"
        "bcde"}},
      // Prefix-merged form with empty marker groups.
      {"~(?:pre_fix(?:one_a(?<X11>)|two_b(?<X12>)))~msi", {"pre_fix"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_literals(c.expr), c.want) << c.expr;
  }
}

TEST(ExtractLiterals, AlternativesBeyondTheCapGiveNothing) {
  // alt100 to alt149 make fifty distinct literals, and alt150 is the one too many. The longer list
  // must come back empty and not cut to fifty, because a text matching the dropped alternative
  // would contain none of the listed strings.
  std::string fifty, fifty_one;
  for (int i = 0; i < 51; ++i) {
    const std::string alt = "alt" + std::to_string(100 + i);
    if (i < 50) fifty += (i ? "|" : "") + alt;
    fifty_one += (i ? "|" : "") + alt;
  }
  EXPECT_EQ(extract_literals("(?:" + fifty + ")").size(), 50u);
  EXPECT_TRUE(extract_literals("(?:" + fifty_one + ")").empty());
}

TEST(ExtractLiterals, DeepNestingIsBounded) {
  // The group does require "abcd", so the empty result comes from the depth limit and not from a
  // missing literal.
  std::string deep(5000, '(');
  deep += "abcd";
  deep += std::string(5000, ')');
  EXPECT_TRUE(extract_literals(deep).empty());
}

TEST(LiteralHelpers, SplitAndBranches) {
  EXPECT_EQ(split_content_at_pipes(""), (std::vector<std::string_view>{""}));
  // Only the pipes outside groups, classes and escapes separate: the ones in "(c|d)", "[|]" and
  // "\|" stay inside their pieces.
  EXPECT_EQ(split_content_at_pipes("ab|(c|d)|[|]e|\\|f"),
            (std::vector<std::string_view>{"ab", "(c|d)", "[|]e", "\\|f"}));
  EXPECT_EQ(extract_from_branches_recursive({"abcd", "efghi"}, 0), (V{"efghi", "abcd"}));
  EXPECT_TRUE(extract_from_branches_recursive({"abcd", "ef"}, 0).empty());
  // "abcdef" is the longer run but sits in an optional group, so the shorter "wxyz" is the one
  // that can be relied on.
  EXPECT_EQ(extract_literals_core_with_min("xx(?:abcdef)?wxyz", 4), (V{"wxyz"}));
  EXPECT_TRUE(extract_literals_core_with_min("abcd|efgh", 4).empty());
  std::string cur = "ABCD";
  V out;
  std::unordered_set<std::string> seen;
  flush_literal_min(cur, out, seen, 4);
  // The same word in another case is dropped through `seen`, which holds the lower-cased form. The
  // three-byte "abc" below is dropped for its length, yet `cur` must still end up empty.
  cur = "abcd";
  flush_literal_min(cur, out, seen, 4);
  cur = "abc";
  flush_literal_min(cur, out, seen, 4);
  EXPECT_EQ(out, (V{"abcd"}));
  EXPECT_TRUE(cur.empty());
}

// Expressions generated together with a text each one matches; whenever the extractor gives
// literals, one of them must occur in that text (ASCII-caseless). This is the property the
// prefilter's correctness rests on.
class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}

  // `sample` must be a text that `re` matches in full; each function that combines pieces has to
  // keep the two in step.
  struct Piece {
    std::string re;
    std::string sample;
  };

  Piece expr(int depth) {
    Piece p;
    const int n = 1 + pick(4);
    for (int i = 0; i < n; ++i) {
      Piece a = atom(depth);
      p.re += a.re;
      p.sample += a.sample;
    }
    return p;
  }

 private:
  // Plain modulo on the engine's output keeps the sequence the same with every standard library,
  // which std::uniform_int_distribution would not promise. A failing expression can thus be
  // reproduced from the seed.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

  // The shortest words have four bytes, the minimum literal length, so a single word is already
  // enough to give a literal.
  std::string word() {
    static const char* kWords[] = {"eval",   "base64",   "gzinflate", "shell", "exec",   "Assert",
                                   "system", "PASSTHRU", "str_rot13", "preg",  "create", "fopen"};
    return kWords[pick(12)];
  }

  // Changes the sample only, never the expression, so the pair still matches only under caseless
  // matching.
  std::string random_case(std::string s) {
    for (char& c : s) {
      if (pick(2) && c >= 'a' && c <= 'z')
        c = static_cast<char>(c - 32);
      else if (pick(2) && c >= 'A' && c <= 'Z')
        c = static_cast<char>(c + 32);
    }
    return s;
  }

  // `a.re` must be a single item such as a letter, class, escape or group, because the suffix
  // binds to the last item only: "eval" with "?" would make just the l optional, and an empty
  // sample would no longer match. Where zero repeats are allowed, half of the samples are empty,
  // which exposes an extractor that keeps an optional literal.
  Piece quantify(Piece a) {
    switch (pick(8)) {
      case 0:
        return {a.re + "?", pick(2) ? a.sample : ""};
      case 1:
        return {a.re + "*", pick(2) ? a.sample + a.sample : ""};
      case 2:
        return {a.re + "+", pick(2) ? a.sample + a.sample : a.sample};
      case 3:
        return {a.re + "{0,2}", pick(2) ? a.sample : ""};
      case 4:
        return {a.re + "{2}", a.sample + a.sample};
      case 5:
        return {a.re + "+?", a.sample};
      default:
        return a;
    }
  }

  Piece atom(int depth) {
    // Past depth 2 only cases 0 to 6 can be drawn. These never call expr, so the recursion ends
    // with at most three groups inside each other.
    const int k = pick(depth > 2 ? 7 : 10);
    switch (k) {
      case 0:
      case 1: {
        const std::string w = word();
        return {w, random_case(w)};
      }
      case 2: {
        const char c = static_cast<char>('a' + pick(26));
        return quantify({std::string(1, c), std::string(1, c)});
      }
      case 3:
        return quantify({"[a-z0-9_]", std::string(1, static_cast<char>('a' + pick(26)))});
      case 4:
        return quantify({"\\s", " "});
      case 5: {
        const char c = static_cast<char>('a' + pick(26));
        return quantify({fmt_hex(c), std::string(1, c)});
      }
      case 6:
        return quantify({"\\(", "("});
      case 7: {
        Piece a = expr(depth + 1), b = expr(depth + 1);
        // The sample follows one branch only, so a literal list that covers just the other branch
        // fails the check.
        return quantify({"(?:" + a.re + "|" + b.re + ")", pick(2) ? a.sample : b.sample});
      }
      case 8: {
        Piece a = expr(depth + 1);
        return quantify({"(" + a.re + ")", a.sample});
      }
      default: {
        // A look-ahead for a text the vocabulary never produces, then anything.
        return {"(?!qqqqzz)", ""};
      }
    }
  }

  static std::string fmt_hex(char c) {
    static const char* kHex = "0123456789abcdef";
    std::string s = "\\x";
    s += kHex[(static_cast<unsigned char>(c) >> 4) & 15];
    s += kHex[static_cast<unsigned char>(c) & 15];
    return s;
  }

  std::mt19937 rng_;
};

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

TEST(ExtractLiterals, EveryMatchContainsOneOfTheLiterals) {
  auto ctx = pcre2_utils::Pcre2MatchContext::with_limits(1000000, 200000);
  Gen g(20261221);
  int checked = 0, with_literals = 0, errors = 0;
  for (int n = 0; n < 4000; ++n) {
    Gen::Piece p = g.expr(0);
    // Top-level alternation now and then.
    if (n % 5 == 0) {
      Gen::Piece q = g.expr(0);
      p = {p.re + "|" + q.re, n % 2 ? p.sample : q.sample};
    }
    const std::string stored = "~" + p.re + "~msi";
    auto code = pcre2_utils::Pcre2Code::create(p.re, true, true, true, true);
    ASSERT_TRUE(code.has_value()) << p.re;
    const std::string text = "<?php " + p.sample + " ?>";
    auto m = code->is_match(text, ctx);
    if (!m) {  // a nested repeat hit the match limit
      ++errors;
      continue;
    }
    // Tests the generator itself: a sample its expression does not match would say nothing about
    // the literals.
    ASSERT_TRUE(*m) << p.re << " on " << text;
    ++checked;
    const auto lits = extract_literals(stored);
    if (lits.empty()) continue;
    ++with_literals;
    const std::string lt = ascii_lower(text);
    const bool found = std::any_of(lits.begin(), lits.end(), [&](const std::string& l) {
      return lt.find(l) != std::string::npos;
    });
    EXPECT_TRUE(found) << p.re << " matched " << text << " without any of its literals";
  }
  // With 4000 checked expressions, more than 1000 must give literals and fewer than 200 may hit
  // the limit.
  EXPECT_GT(with_literals, checked / 4);  // the check is not vacuous
  EXPECT_LT(errors, checked / 20);
}

TEST(ExtractLiterals, RealWorldTextsNeverBreakTheExtractor) {
  // Arbitrary bytes as expressions: the extractor must terminate without fault.
  const std::filesystem::path corpus = std::filesystem::path(QV_CORPUS_DIR);
  if (!std::filesystem::exists(corpus)) GTEST_SKIP() << "no corpus";
  size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(
           corpus, std::filesystem::directory_options::skip_permission_denied)) {
    if (!e.is_regular_file() || files >= 300) continue;
    std::ifstream in(e.path(), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Takes windows of up to 400 bytes, 997 apart, within the first 64 KiB, so at most 66 per
    // file.
    for (size_t off = 0; off < s.size() && off < 65536; off += 997) {
      (void)extract_literals(std::string_view(s).substr(off, 400));
    }
    ++files;
  }
  EXPECT_GT(files, 0u) << "no regular file under " << corpus;  // the run was not vacuous
}

}  // namespace
}  // namespace prefilter::literal_extractor
