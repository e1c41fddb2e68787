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

TEST(IsLikelyHtml, Cases) {
  struct Case {
    std::string content;
    bool want;
  };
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
