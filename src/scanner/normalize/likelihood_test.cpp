/*
 * Pins down the two content guesses, for PHP and for HTML, with tables of small inputs and with
 * texts padded so that a word ends exactly at, or just past, the edge of the searched window.
 */
#include <gtest/gtest.h>

#include <string>

#include "scanner/normalize/normalize.hpp"

namespace scanner::normalize {
namespace {

TEST(IsLikelyPhp, Cases) {
  struct Case {
    std::string content;
    bool want;
  };
  // Matching is case-sensitive and wants no blank before the parenthesis. "<?xml" counts at the
  // very start but not at offset 10, whereas a "<?xm" that ends the text at byte 1024 counts,
  // since its last letter is absent.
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
    const std::string cut = w.substr(0, w.size() - 1);
    EXPECT_TRUE(is_likely_php("(" + w)) << w;
    EXPECT_TRUE(is_likely_php("( " + cut + w + " ")) << w;
    // One byte, the padding and the word make 1024 bytes, so the word just fits; the next check
    // has one space more and loses the word's last character.
    EXPECT_TRUE(is_likely_php("(" + std::string(1023 - w.size(), ' ') + w)) << w;
    EXPECT_FALSE(is_likely_php("(" + std::string(1024 - w.size(), ' ') + w)) << w;
    EXPECT_FALSE(is_likely_php("(" + cut + " " + cut)) << w;
  }
  // "function " needs a "$" or "(" somewhere in the window.
  EXPECT_FALSE(is_likely_php("function f"));
  EXPECT_TRUE(is_likely_php("function f$"));
}

TEST(IsLikelyHtml, Cases) {
  struct Case {
    std::string content;
    bool want;
  };
  // Tag names match in either case and some by prefix, hence "<divider>". The window is 2048
  // bytes: 2043 plus "<html" fills it exactly, while 2044 leaves room for "<scr" alone.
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
