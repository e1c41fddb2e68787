/*
 * Checks how an eval construct is located in PHP text and how a captured payload takes its place.
 * The lower tests cover finding the span, reading the open tag and wrapping the payload; the upper
 * ones go through replace_eval_in and reconstruct_source, which yield whole files. Besides fixed
 * tables there is a slow reference search that random texts are compared with. The tests are
 * independent of each other, and the random one repeats the same texts on each run.
 */
#include "php_vm/splice.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "php_vm/splice_scanners.hpp"
#include "utils/text.hpp"

namespace php_vm {
namespace {

using Span = std::optional<std::pair<size_t, size_t>>;

// Spans are half-open and take in a semicolon directly behind the parenthesis: `eval($x);` at 6
// has 9 bytes and ends at 15. `$` and `>` are no identifier bytes, so `$eval` and `->eval` match
// from the word itself. A block comment may stand between the word and its parenthesis, a line
// comment may not.
TEST(FindEvalSpan, Table) {
  struct Case {
    std::string text;
    Span want;
  };
  const Case kCases[] = {
      {"<?php eval($x); ?>", std::make_pair(6, 15)},
      {"<?php EVAL ( $x )", std::make_pair(6, 17)},
      {"eval/* c */(a(')'))x", std::make_pair(0, 19)},
      {"$eval($x);", std::make_pair(1, 10)},
      {"$o->eval($x)", std::make_pair(4, 12)},
      {"myeval($x); evaluate($y);", std::nullopt},
      {"'eval($x)'; \"eval(\"", std::nullopt},
      {"/* eval($x) */", std::nullopt},
      {"# eval($x)\neval($y)", std::make_pair(11, 19)},
      {"// no line feed eval($x)", std::nullopt},
      {"eval // c\n($x)", std::nullopt},
      {"eval", std::nullopt},
      {"eval(unclosed eval($x);", std::make_pair(14, 23)},
      {"eval($x", std::nullopt},
      // Constructs inside an unclosed one: the outermost that closes comes first.
      {"eval( eval( eval($x) )", std::make_pair(6, 22)},
      {"eval( eval($x) eval(", std::make_pair(6, 14)},
      // A comment inside the unclosed construct hides a quote from the outer scan only.
      {"eval( /* ' */ eval($x);", std::make_pair(14, 23)},
      {"eval( # (\neval($x);", std::make_pair(10, 19)},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(find_eval_span(c.text), c.want) << c.text;
  }
}

// Unclosed constructs each balance to the end of the text; they must not use up the search
// before the construct that does close, nor lose the code after it.
TEST(FindEvalSpan, UnclosedConstructsDoNotHideALaterOne) {
  std::string text = "<?php ";
  for (int i = 0; i < 20; ++i) text += "eval(";
  // Each repetition is 8 bytes, so every one of the 20 open constructs has 5,600 bytes of filler
  // behind it before the one that closes.
  for (int i = 0; i < 700; ++i) text += " $v = 1;";
  const size_t at = text.size();
  text += "eval($x); echo 'after';";
  EXPECT_EQ(find_eval_span(text), std::make_pair(at, at + 9));
  const std::string spliced = replace_eval_in(text, "echo 'payload';");
  EXPECT_TRUE(spliced.ends_with("echo 'payload'; echo 'after';")) << spliced.substr(at);
}

// The search as it reads without any shortcut: every construct is balanced in full.
Span plain_eval_span(std::string_view t) {
  const size_t n = t.size();
  for (size_t i = 0; i < n;) {
    if (t[i] == '\'' || t[i] == '"') {
      i = skip_quoted(t, i);
      continue;
    }
    if (starts_at(t, i, "/*")) {
      i = skip_block_comment(t, i);
      continue;
    }
    if (starts_at(t, i, "//") || t[i] == '#') {
      // A line comment without a line feed swallows the rest of the text, so no construct can
      // follow it.
      if (t.find('\n', i) == std::string_view::npos) return std::nullopt;
      i = t.find('\n', i);
      continue;
    }
    // The word must have no identifier byte on either side, which rules out `myeval` and
    // `evaluate`.
    if (utils::ascii_caseless_at(t, i, "eval") && (i == 0 || !is_ident_byte(t[i - 1])) &&
        (i + 4 == n || !is_ident_byte(t[i + 4]))) {
      size_t p = i + 4;
      while (p < n) {
        // Form feed is not in this list although is_blank accepts it, so a form feed between the
        // word and the parenthesis prevents a match.
        if (t[p] == ' ' || t[p] == '\t' || t[p] == '\n' || t[p] == '\r') {
          ++p;
        } else if (starts_at(t, p, "/*")) {
          p = skip_block_comment(t, p);
        } else {
          break;
        }
      }
      if (p < n && t[p] == '(') {
        size_t q = p + 1;
        int depth = 1;
        // Strings are skipped while balancing, but comments are not recognised here, so a quote or
        // parenthesis inside a comment takes part in the count. The table above relies on the same
        // rule.
        while (q < n && depth > 0) {
          if (t[q] == '\'' || t[q] == '"') {
            q = skip_quoted(t, q);
            continue;
          }
          depth += t[q] == '(' ? 1 : t[q] == ')' ? -1 : 0;
          ++q;
        }
        if (depth == 0) return std::make_pair(i, q < n && t[q] == ';' ? q + 1 : q);
      }
    }
    // An unclosed construct advances the scan by a single byte, so evals nested inside it get
    // their own try. In `eval( eval($x) eval(` the start at 0 fails and the one at 6 closes at 14.
    ++i;
  }
  return std::nullopt;
}

// Texts of the pieces that steer the search, in random order: within the work bound the
// answer must be the one of the plain search.
TEST(FindEvalSpan, AgreesWithThePlainSearch) {
  const char* const kPieces[] = {"eval", "eval(", "(",  ")", "'", "\"", "\\", "/*", "*/",
                                 "//",   "#",     "\n", " ", ";", "x",  "$e", "E"};
  // The fixed seed and plain modulo, in place of a library distribution, give the same texts with
  // every standard library, so a failure can be reproduced.
  std::mt19937 rng(20261227);
  for (int round = 0; round < 50000; ++round) {
    std::string text;
    // A text has 0 to 23 pieces of at most 5 bytes, 115 bytes in all, which keeps it small enough
    // for the quadratic reference search.
    const int pieces = static_cast<int>(rng() % 24);
    for (int k = 0; k < pieces; ++k) text += kPieces[rng() % std::size(kPieces)];
    ASSERT_EQ(find_eval_span(text), plain_eval_span(text)) << text;
  }
}

// The text is 100,000 bytes long with 20,000 starts. Balancing each start to the end would read
// about 50,000 bytes on average, a thousand million steps in total, so this finishes quickly only
// with a bounded search.
TEST(FindEvalSpan, ManyUnclosedEvalsEndWithoutConstruct) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "eval(";
  EXPECT_EQ(find_eval_span(text), std::nullopt);
}

// The result runs from the start of the text through the first tag, so markup before the tag is
// part of it. Spaces after the tag are included, but a tab or line feed is not.
TEST(ExtractPhpOpenTag, Table) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case kCases[] = {
      {"<?php  echo", "<?php  "},
      {"<?PHP\necho", "<?PHP"},
      {"html <? echo", "html <?"},
      {"<?ph", "<?"},
      {"no tag", ""},
      {"<?php\t x", "<?php"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(extract_php_open_tag(c.text), c.want) << c.text;
  }
}

// The wrapped text takes its open tag from the content and, when the content ends in a close tag,
// gets "\r\n?>" unless the payload already has one. A payload that starts with its own open tag is
// used as it is. In the row with a leading blank, the seam goes first and the blank stays, which
// gives two blanks after the tag.
TEST(WrapPayload, Table) {
  struct Case {
    std::string payload;
    std::string content;
    std::string want;
  };
  const Case kCases[] = {
      {"echo 1;", "<?php x();", "<?php echo 1;"},
      {"echo 1;", "<?php\nx();", "<?php\necho 1;"},
      {"echo 1;", "no tag", "<?php echo 1;"},
      {"echo 1;", "<?php x(); ?>\n", "<?php echo 1;\r\n?>"},
      {"<?php echo 1;", "<? x();", "<?php echo 1;"},
      {" ?> <?php echo 1;", "<?php x();", "<?php  <?php echo 1;"},
      {"?>html", "<?php x();", "<?php ?>html"},
      {"echo 1; ?>", "<?php x(); ?>", "<?php echo 1; ?>"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(wrap_payload(c.payload, c.content), c.want) << c.payload << " | " << c.content;
  }
}

// The prefix through the tag of the third argument is put in front only when the second argument
// starts with a tag as well; if either lacks one, the first argument comes back unchanged.
TEST(MaybePrependPhpTag, Table) {
  EXPECT_EQ(maybe_prepend_php_tag("W", "<?php x", "ab <?php y"), "ab <?php W");
  EXPECT_EQ(maybe_prepend_php_tag("W", "x", "ab <?php y"), "W");
  EXPECT_EQ(maybe_prepend_php_tag("W", "<?php x", "no tag"), "W");
}

TEST(ReplaceEvalIn, WithEvalConstruct) {
  struct Case {
    const char* name;
    std::string content;
    std::string payload;
    std::string want;
  };
  // The payload is passed in separately, so the argument of eval in the content has no influence
  // on the result. A self-reading statement is cut when another statement stands before it and
  // kept when it directly follows the tag. A markup payload loses its surrounding tags, unless
  // line breaks stand next to them.
  const Case kCases[] = {
      {"plain", "<?php eval(base64_decode('ZWNobyAneCc7')); ?>", "echo 'x';", "<?php echo 'x'; ?>"},
      {"clean code around", "<?php $a = 1; eval($x); echo 2;", "echo 1;",
       "<?php $a = 1; echo 1; echo 2;"},
      {"decoder functions dropped", "<?php function d($s){return strrev($s);} eval(d('x'));",
       "echo 1;", "<?php echo 1;"},
      {"decoder with assignment", "<?php function d($s){return strrev($s);} $k = d('a'); eval($k);",
       "echo 1;", "<?php echo 1;"},
      {"self-reading statement cut", "<?php $a=1; $f = file(__FILE__); eval($x);", "echo 1;",
       "<?php $a=1; echo 1;"},
      {"self-reading right after the tag", "<?php $f = file(__FILE__); eval($x);", "echo 1;",
       "<?php $f = file(__FILE__); echo 1;"},
      {"markup payload", "<?php eval($x);", "?><b>x</b>?><?", "<b>x</b>?>"},
      {"markup payload with line breaks", "<?php eval($x);", "?>\n<b>x</b>\n<?",
       "<?php ?>\n<b>x</b>\n<?"},
      {"construct before the tag", "eval($x); <?php y();", "echo 1;", "echo 1;"},
      // The open-tag prefix is everything through the first tag, construct included.
      {"close-tag payload, construct before the tag", "eval($x); <?php y();", "?> <?php echo 1;",
       "eval($x); <?php <?php echo 1; <?php y();"},
      {"close-tag payload, short clean prefix", "<?php /*c*/ $a=1; eval($x); ?>", "?>markup",
       "<?php  $a=1; markup ?>"},
      {"leftover brace removed", "<?php eval($x); } ?>", "echo 1;", "<?php echo 1; ?>"},
      {"data after halt marker removed",
       "<?php eval($x); __halt_compiler();\x01\x02\x03"
       "DATA",
       "echo 1;", "<?php echo 1;"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(replace_eval_in(c.content, c.payload), c.want) << c.name;
  }
}

// Without an eval construct the payload replaces the code as a whole, and these rows show what
// survives behind it: a define suffix, a final exit or enough markup. A close tag with nothing
// behind it is written anew after "\r\n".
TEST(ReplaceEvalIn, WithoutEvalConstruct) {
  struct Case {
    const char* name;
    std::string content;
    std::string payload;
    std::string want;
  };
  const Case kCases[] = {
      {"no close tag", "<?php preg_replace('/.*/e', 'x', '');", "echo 1;", "<?php echo 1;"},
      {"no close tag, line feed after tag", "<?php\npreg_replace('/.*/e', 'x', '');", "echo 1;",
       "<?php\necho 1;"},
      {"close tag with nothing after", "<?php preg_replace('/.*/e', '...', ''); ?>", "echo 1;",
       "<?php echo 1;\r\n?>"},
      {"clean suffix kept", "<?php preg_replace('/x/e','y',''); define('SOME_CONSTANT', 'v1');",
       "echo 1;", "<?php echo 1; define('SOME_CONSTANT', 'v1');"},
      {"exit before the close tag", "<?php preg_replace('/x/e','y',''); exit; ?>", "echo 1;",
       "<?php echo 1;\r\n exit; ?>"},
      {"meaningful markup after",
       "<?php preg_replace('/x/e','y',''); ?>\n<div>Hello, visitor</div>", "echo 1;",
       "<?php echo 1;?>\n<div>Hello, visitor</div>"},
      {"close tag right after the open tag", "<?\?>text", "echo 1;", "<?\necho 1;"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(replace_eval_in(c.content, c.payload), c.want) << c.name;
  }
}

// Fills just the list of eval captures and leaves the other two members empty, so results depend
// on the captures and the content alone.
std::optional<std::string> reconstruct(const std::vector<std::string>& evals,
                                       std::string_view content) {
  RunCaptures run{evals, {}, ""};
  return reconstruct_source(run, content);
}

// A 4-byte capture is too small to count as a payload, and the result is then empty rather than
// the unchanged content.
TEST(ReconstructSource, NoPayloadGivesNothing) {
  EXPECT_EQ(reconstruct({}, "<?php eval($x);"), std::nullopt);
  EXPECT_EQ(reconstruct({"tiny"}, "<?php eval($x);"), std::nullopt);
}

// The first payload has one pair of braces and loses its last brace; the second has two pairs and
// keeps it.
TEST(ReconstructSource, StrayClosingBrace) {
  const std::string content = "<?php preg_replace('/x/e', $y, '');";
  EXPECT_EQ(reconstruct({"if(1){echo 1;die;}"}, content), "<?php if(1){echo 1;die;");
  EXPECT_EQ(reconstruct({"a{b}c{d;die;}"}, content), "<?php a{b}c{d;die;}");
  // With an eval construct in the content the brace stays.
  EXPECT_EQ(reconstruct({"if(1){echo 1;die;}"}, "<?php eval($x);"), "<?php if(1){echo 1;die;}");
}

// The tail is what follows the eval construct in an earlier capture, here the comment, and it is
// appended to the later capture that serves as payload.
TEST(ReconstructSource, BorrowedTail) {
  const std::string content = "<?php eval($x);";
  const std::string payload = "echo 'the payload';";
  EXPECT_EQ(reconstruct({"eval($y); // end marker", payload}, content),
            "<?php echo 'the payload'; // end marker");
  // A candidate tail over 199 bytes adds nothing.
  const std::string long_tail = "eval($y); // " + std::string(240, 'm');
  // This tail has 4 + 240 = 244 bytes.
  EXPECT_EQ(reconstruct({long_tail, payload}, content), "<?php echo 'the payload';");
  // Binary captures lend nothing.
  const std::string binary = "eval($y); // " + std::string(20, '\x90');
  EXPECT_EQ(reconstruct({binary, payload}, content), "<?php echo 'the payload';");
}

// The payload ends in a close tag and the content has another directly behind its construct, so
// splicing alone would give `?>?>`; the second one is dropped.
TEST(ReconstructSource, DoubledCloseTag) {
  const std::string payload = "echo '" + std::string(120, 'p') + "'; ?>";
  EXPECT_EQ(reconstruct({"x", payload}, "<?php eval($x);?>"), "<?php " + payload);
  // With a blank between the two tags nothing is doubled.
  EXPECT_EQ(reconstruct({"x", payload}, "<?php eval($x); ?>"), "<?php " + payload + " ?>");
}

}  // namespace
}  // namespace php_vm
