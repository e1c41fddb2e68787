/*
 * Pins the exact results of the lexical scanners with one table per function. Each test builds its
 * own rows, runs the scanner on every text and compares the returned flag, offset or slice with a
 * literal. Offsets count bytes from the start of the row's text, so changing a text also shifts
 * the number next to it. The tests share no state and can run in any order, and a failing row
 * prints its input.
 */
#include "php_vm/splice_scanners.hpp"

#include <gtest/gtest.h>

#include <string>

namespace php_vm {
namespace {

// The rows come in near-miss pairs. `$_F=__FILE__` counts but `$_f=__FILE__` does not, `chr` needs
// its parenthesis directly behind it, and a backslash counts once an `x` of either case follows,
// so one at the very end of the text is no hit.
TEST(ContainsObfuscationPattern, Table) {
  struct Case {
    std::string text;
    bool want;
  };
  const Case kCases[] = {
      {"", false},
      {"EVAL", true},
      {"x = StrRev($y)", true},
      {"\\X41", true},
      {"a\\x", true},
      {"FILE(__FILE__)", true},
      {"$_F=__FILE__", true},
      {"$_f=__FILE__", false},
      {"chr (65)", false},
      {"chr(65)", true},
      {"$OOO0O0", true},
      {"echo 'hello';", false},
      {"trailing backslash \\", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(contains_obfuscation_pattern(c.text), c.want) << c.text;
  }
}

// The result 22 is the offset just past the second semicolon, as `$alpha = 1;` and ` $beta = 2;`
// take 11 bytes each. That prefix has 17 non-blank bytes and is accepted, while the one made of
// `$a` and `$b` has 10 and is too short.
TEST(FindCleanPrefixBoundaryInner, Table) {
  // A 70-byte literal counts as long and a 50-byte one does not, so the two rows built from these
  // differ just in whether the literal or the eval call sets the boundary.
  const std::string long70 = "'" + std::string(70, 'A') + "'";
  const std::string long50 = "'" + std::string(50, 'A') + "'";
  struct Case {
    std::string text;
    size_t min;
    size_t want;
  };
  const Case kCases[] = {
      {"$alpha = 1; $beta = 2; eval($x);", 2, 22},
      {"$alpha = 1; $beta = 2; eval($x);", 3, 0},
      {"$a = 1; $b = 2; eval($x);", 2, 0},
      {"$alpha = chr(1); $beta = 2; eval($x);", 1, 0},
      // A long literal before the call moves the boundary in front of it.
      {"$alpha = 1; $beta = 2; $p = " + long70 + "; $gamma = 3; eval($p);", 1, 22},
      {"$alpha = 1; $beta = 2; $p = " + long50 + "; $gamma = 3; eval($p);", 1,
       std::string("$alpha = 1; $beta = 2; $p = " + long50 + "; $gamma = 3;").size()},
      {"eval($x); $alpha = 1; $beta = 2;", 1, 0},               // call at offset 0
      {"$alpha = 1; $beta = 2; $gamma = 3;", 1, 0},             // no call at all
      {"$alphabet_soup = 1 $beta_gamma_delta eval($x)", 0, 0},  // no semicolon before
      {"$alpha = 1; $beta = 2; BASE64_DECODE($x);", 2, 22},     // calls match in any case
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(find_clean_prefix_boundary_inner(c.text, c.min), c.want) << c.text;
  }
  // More than 299 non-blank bytes is not a clean prefix any more.
  const std::string big = std::string(300, 'a') + "; eval($x);";
  // The prefix meets the minimum of one semicolon, so it is the size of 301 non-blank bytes that
  // gives the 0.
  EXPECT_EQ(find_clean_prefix_boundary_inner(big, 1), 0u);
}

// The two line comment forms end differently: `#` stops in front of a close tag, while `//` runs
// across it to the line feed. The line feed itself is kept in both cases. A text such as "a # b"
// is treated as code, but one that begins with markup keeps its `#`.
TEST(StripBlockComments, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case kCases[] = {
      {"<?php /* x */ echo 1; // y\n", "<?php  echo 1; \n"},
      {"'/* kept */'", "'/* kept */'"},
      {"<p>a # b</p>", "<p>a # b</p>"},
      {"a # b", "a "},
      {"<p>/* x */</p>", "<p></p>"},
      {"<?php echo 1; # c ?>x", "<?php echo 1; ?>x"},
      {"<?php // c ?> still comment\nnext", "<?php \nnext"},
      {"<?php /* open", "<?php "},
      {"<p>x</p><?php # y\n?>#z", "<p>x</p><?php \n?>#z"},
      {"<?php echo \"a\\\"/*b*/\";", "<?php echo \"a\\\"/*b*/\";"},
      {"", ""},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(strip_block_comments(c.in), c.want) << c.in;
  }
}

// The offset points at the first byte of the resumed code, past blanks and comments: `eval($x);`
// takes 9 bytes, the blank one more, hence 10. A closing brace ends a statement too, and
// `mydefine` shows that the keyword must start at a word boundary.
TEST(FindCleanCodeSuffix, Table) {
  struct Case {
    std::string text;
    std::optional<size_t> want;
  };
  const Case kCases[] = {
      {"eval($x); define('ABCDEFGH', 'value12345');", 10},
      {"eval($x); /* c */ include('some/long/path.php');", 18},
      {"eval($x); define('A', 1);", std::nullopt},  // too little follows
      {"eval($x); mydefine('ABCDEFGH', 'value12345');", std::nullopt},
      {"$s = ';define(\"ABCDEFGHIJ\", 12345678);'; x();", std::nullopt},  // inside a string
      {"}global $config_values_here;", 1},
      {"", std::nullopt},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(find_clean_code_suffix(c.text), c.want) << c.text;
  }
}

// The slice starts right after the previous semicolon, so it includes the leading blank and any
// trailing line feed. `exit` is accepted without its semicolon, `die` is not.
TEST(FindPreCloseStatement, Table) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  const Case kCases[] = {
      {"x(); exit;\n", " exit;\n"},
      {"x(); exit", " exit"},
      {"x(); die", std::nullopt},
      {"x(); DIE();", " DIE();"},
      {"x(); mydie();", std::nullopt},
      {"exit;", "exit;"},
      {"die", std::nullopt},
      {std::string(10, 'a') + "; die; " + std::string(30, 'b'), std::nullopt},
  };
  for (const Case& c : kCases) {
    auto got = find_pre_close_statement(c.text);
    // A mismatch has to end the test here, because `*c.want` below may be read only when both
    // sides hold a value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.text;
    }
  }
}

// The leading close tag counts towards the 15 bytes and blanks do not: `?> <b>x</b>` comes to 2 +
// 8 = 10 and fails. A text that begins with a closing brace is refused although it is long enough.
TEST(HasMeaningfulSuffix, Table) {
  struct Case {
    std::string text;
    bool want;
  };
  const Case kCases[] = {
      {"?>\n", false},
      {"?> <b>x</b>", false},
      {"?>\n<div>Hello, visitor</div>", true},
      {"", false},
      {"} else { echo 'something long'; }", false},
      {";;;  ", false},
      {"?> <b>x</b> /* a long comment here */ ?>", false},
      {"$#abcdefghijklmnopq", true},  // "#" after "$" is no comment
      {"#abcdefghijklmnopqrstuvwxyz", false},
      {"?>0123456789012?>", true},  // 2 + 13, the final close tag not counted
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(has_meaningful_suffix(c.text), c.want) << c.text;
  }
}

// Both line comment forms hide a close tag here, unlike in strip_block_comments, where `#` stops
// before it.
TEST(FindTopLevelCloseTag, Table) {
  struct Case {
    std::string text;
    std::optional<size_t> want;
  };
  const Case kCases[] = {
      {"<?php echo '?>'; ?>", 17},
      {"<?php // ?>\n", std::nullopt},
      {"<?php # ?>\n?>", 11},
      {"<?php /* ?> */ ?>", 15},
      {"<?\?>", 2},
      {"a ?>", 2},
      {"<?php echo \"\\\"?>\";", std::nullopt},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(find_top_level_close_tag(c.text), c.want) << c.text;
  }
}

// The seam needs at least one blank between the tags, so `?><?php` stays as it is, and a line feed
// between them also keeps both. Blanks in front of the close tag survive the removal.
TEST(StripLeadingCloseOpen, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case kCases[] = {
      {"?> <?php echo 1;", "<?php echo 1;"},
      {"  ?>\t<? echo 1;", "  <? echo 1;"},
      {"?>\n<?php", "?>\n<?php"},
      {"?><?php", "?><?php"},
      {"?> <b>", "?> <b>"},
      {"echo 1;", "echo 1;"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(strip_leading_close_open(c.in), c.want) << c.in;
  }
}

// The semicolon of an initialisation is optional, so `$v=01` loses `$v=0` and leaves "1", whereas
// blanks around `=` prevent a match. Parentheses inside a quoted string do not close an eval call.
// When nothing can be removed, even the leading blanks come back.
TEST(StripObfuscationCleanup, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case kCases[] = {
      {"$a=0;$b='x';$c=null; echo 1;", "echo 1;"},
      {"$a = 0;", "$a = 0;"},
      {"$v=01", "1"},
      {" ?>", " ?>"},
      {"   ", "   "},
      {"$a=NULL;\nfunction f($s){return $s;} echo 2;", "echo 2;"},
      {"$d=function($s){return strrev($s);}; echo 3;", "echo 3;"},
      {"eval($x); eval(\"y)\");__halt_compiler();DATA", "__halt_compiler();DATA"},
      {"eval($x); echo 1;", "eval($x); echo 1;"},
      {"$a='unterminated", "$a='unterminated"},
      {"function f() { unclosed", "function f() { unclosed"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(strip_obfuscation_cleanup(c.in), c.want) << c.in;
  }
}

// What follows the halt marker decides its fate: with a close tag directly behind it the text is
// kept, with other bytes it is dropped as data. A leading `return 'abc'; }` goes when nothing, or
// just function definitions and a close tag, follow it.
TEST(StripObfuscationWrapper, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case kCases[] = {
      {")); echo 1;", ""},
      {"} ?>", " ?>"},
      {"}", ""},
      {"__halt_compiler();\x01\x02binarydata", ""},
      {"__halt_compiler();?>", "__halt_compiler();?>"},
      {"__halt_compiler();x", ""},
      {" echo 2;", " echo 2;"},
      {"return 'abc'; } function g(){return 1;} ?>\n", "?>\n"},
      {"return 'abc'; }", ""},
      {"return 'abc'; } echo 1;", "return 'abc'; } echo 1;"},
      {"$a=0; } ", " "},
      {"", ""},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(strip_obfuscation_wrapper(c.in), c.want) << c.in;
  }
}

// Blanks after the closing brace are consumed even without a semicolon: in the first row the brace
// is at 27 and the result is 29. A start past the end, 7 in a text of 3 bytes, is brought back to
// the length.
TEST(SkipBraceBlock, Table) {
  struct Case {
    std::string text;
    size_t start;
    bool found;
    size_t end;
  };
  const Case kCases[] = {
      {"function f() { return '}'; } rest", 0, true, 29},
      {"function f();", 0, false, 12},
      {"function f() ?> {", 0, false, 14},
      {"function f() { {", 0, false, 16},
      {"x { \"\\\"}\" } ; y", 0, true, 13},
      {"abc", 0, false, 3},
      {"abc", 7, false, 3},
  };
  for (const Case& c : kCases) {
    auto [found, end] = skip_brace_block(c.text, c.start);
    EXPECT_EQ(found, c.found) << c.text;
    EXPECT_EQ(end, c.end) << c.text;
  }
}

// The comment ends before its line break, and a carriage return is left out as well. Without a
// semicolon in code in front of it, no comment is reported.
TEST(FindTrailingComment, Table) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  const Case kCases[] = {
      {"echo 'a;b'; // note\nmore", "// note"}, {"echo 1; $x", std::nullopt},
      {"echo 1; # hash\r\n", "# hash"},         {"no semicolon // c", std::nullopt},
      {"echo ';// in string'", std::nullopt},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(find_trailing_comment(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace php_vm
