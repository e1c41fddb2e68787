/*
 * Pins down what is_likely_php and is_likely_html accept, above all at the edges of their 1024 and
 * 2048 byte windows. Tables of fixed texts cover the single rules, and a loop over a list of words
 * moves each one across the end of the window. A further test builds pseudo-random texts and
 * compares is_likely_php with a plain search per word, so a slip in the one-pass search shows up
 * as a disagreement.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "scanner_normalize/normalize.hpp"

namespace scanner::normalize {
namespace {

TEST(IsLikelyPhp, Cases) {
  struct Case {
    std::string content;
    bool want;
  };
  // "<?xml" counts at the first byte but not after ten others. 1020 filler bytes leave four for
  // the tag, and "<?xm" is too short to be ruled out as XML. "include ($x)" fails because the word
  // needs its "(" directly after it, and "EVAL(" fails on letter case.
  const Case kCases[] = {
      {"", false},
      {"<?", true},
      {"<?xml version=\"1.0\"?>", true},
      {"0123456789<?xml version=\"1.0\"?><a/>", false},
      {"text <?php echo", true},
      {std::string(1020, 'x') + "<?xm", true},
      {std::string(1024, 'x') + "<?php eval($x);", false},
      {"function foo", false},
      {"$x function (", true},
      {"include ($x)", false},
      {"include($x)", true},
      {"EVAL($x)", false},
      {"x = eval($y)", true},
      {"if (isset($a))", true},
      {"$_POST", true},
  };
  for (const Case& c : kCases) EXPECT_EQ(is_likely_php(c.content), c.want) << c.content;
}

// The words count wherever they sit inside the first 1024 bytes, after a false start of the
// same word too, and not when the window's end cuts them.
TEST(IsLikelyPhp, WordsAnywhereInTheWindow) {
  const std::string_view kWords[] = {"eval(",  "$_GET",      "$_SESSION", "base64_decode(",
                                     "fopen(", "if (isset(", "require(",  "call_user_func("};
  for (std::string_view word : kWords) {
    const std::string w(word);
    // The word without its last byte, which must not match by itself.
    const std::string cut = w.substr(0, w.size() - 1);
    EXPECT_TRUE(is_likely_php("(" + w)) << w;
    EXPECT_TRUE(is_likely_php("( " + cut + w + " ")) << w;
    // One byte, the filler and the word make exactly 1024 bytes, so the word just fits. The next
    // line adds one filler byte, which pushes the word's last byte out of the window.
    EXPECT_TRUE(is_likely_php(std::string("(").append(1023 - w.size(), ' ') + w)) << w;
    EXPECT_FALSE(is_likely_php(std::string("(").append(1024 - w.size(), ' ') + w)) << w;
    // The leading "(" gets the text past the early return, so that the false result comes from
    // comparing the words.
    EXPECT_FALSE(is_likely_php("(" + cut + " " + cut)) << w;
  }
  // "function " needs a "$" or "(" somewhere in the window.
  EXPECT_FALSE(is_likely_php("function f"));
  EXPECT_TRUE(is_likely_php("function f$"));
  EXPECT_TRUE(is_likely_php("(function f"));
  // A "(" or "$" at the window's first byte.
  EXPECT_FALSE(is_likely_php("(eval"));
  EXPECT_TRUE(is_likely_php("$_POST"));
  EXPECT_FALSE(is_likely_php("$_POS"));
}

// The one-pass search against a search per word, over texts pieced together from the words,
// their cut-off starts and ends, and filler, with and without a "<?" opener.
TEST(IsLikelyPhp, AgreesWithASearchPerWord) {
  // A second copy of the words in likelihood.cpp with "eval(" added; a word added there has to be
  // added here too, or the two searches can disagree.
  const std::vector<std::string> kWords = {"$_GET",
                                           "$_POST",
                                           "$_REQUEST",
                                           "$_COOKIE",
                                           "$_SERVER",
                                           "$_FILES",
                                           "$_SESSION",
                                           "base64_decode(",
                                           "gzinflate(",
                                           "gzuncompress(",
                                           "str_rot13(",
                                           "preg_replace(",
                                           "assert(",
                                           "create_function(",
                                           "call_user_func(",
                                           "file_get_contents(",
                                           "file_put_contents(",
                                           "fwrite(",
                                           "fopen(",
                                           "include(",
                                           "require(",
                                           "function ",
                                           "if(isset(",
                                           "if (isset(",
                                           "eval("};
  // The same rules written as one search per word. The window size is spelled out as 1024, so a
  // change of kPhpWindow has to be repeated here.
  auto reference = [&](std::string_view content) {
    if (content.starts_with("<?")) return true;
    std::string_view w = content.substr(0, 1024);
    for (std::size_t at = w.find("<?"); at != std::string_view::npos; at = w.find("<?", at + 2)) {
      if (w.size() - at < 5 || w.substr(at, 5) != "<?xml") return true;
    }
    if (w.find('$') == std::string_view::npos && w.find('(') == std::string_view::npos) {
      return false;
    }
    for (const auto& m : kWords) {
      if (w.find(m) != std::string_view::npos) return true;
    }
    return false;
  };
  // "l(" and "e(" end like "eval(" and "include(", so they pass the check of the byte before "("
  // and must fail in the full comparison.
  std::vector<std::string> pieces = {" ", "x", "((", "$", "$_", "l(", "e(", "<?xml", "\n"};
  for (const auto& m : kWords) {
    pieces.push_back(m.substr(1));
    pieces.push_back(m.substr(0, m.size() - 1));
  }
  // A fixed seed gives the same 4000 texts on each run, so a failure can be repeated.
  std::uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    // The low bits of such a generator repeat after a short period, and the small remainders taken
    // below would show it.
    return seed >> 8;
  };
  for (int i = 0; i < 4000; ++i) {
    std::string text;
    const int n = 1 + static_cast<int>(next() % 12);
    for (int k = 0; k < n; ++k) {
      // About one piece in eight is a whole word; the others are near misses or filler, so both
      // results can occur.
      const bool word = next() % 8 == 0;
      text += word ? kWords[next() % kWords.size()] : pieces[next() % pieces.size()];
      // Up to 1099 filler bytes at a time can push later pieces across or past the window's end at
      // 1024.
      if (next() % 16 == 0) text += std::string(next() % 1100, 'y');
    }
    EXPECT_EQ(is_likely_php(text), reference(text)) << text;
  }
}

TEST(IsLikelyHtml, Cases) {
  struct Case {
    std::string content;
    bool want;
  };
  // The last two rows test the window's end: 2044 filler bytes leave room for "<scr" alone, while
  // 2043 leave exactly the five bytes of "<html".
  const Case kCases[] = {
      {"", false},
      {"<DIV class=x>", true},
      {"<Body>", true},
      {"<divider>", true},
      {"<a>", false},
      {"<b>", false},
      {"<A href=x>", true},
      {"<h6>", true},
      {"<h7>", false},
      {"<h0>", false},
      {"<P>", true},
      {"1 < 2 and <!DOCTYPE html>", true},
      {std::string(2044, 'x') + "<scr" + "ipt>", false},
      {std::string(2043, 'x') + "<html", true},
  };
  for (const Case& c : kCases) EXPECT_EQ(is_likely_html(c.content), c.want) << c.content;
}

}  // namespace
}  // namespace scanner::normalize
