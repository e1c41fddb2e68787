/*
 * Checks the lexer, comment stripping, normalisation, number parsing and scan decoding in two
 * ways. Tables pin the exact output for chosen edge cases, while random inputs are compared with
 * slow, simple references written here. The folding references are themselves built on tokenize or
 * normalize, so a lexer change can move both sides of a comparison at once; the segmentation table
 * and the partition test are what hold the lexer itself in place. The generators have fixed seeds,
 * so a failing round comes back on the next run.
 */
#include "scanner_php_tokenizer/php_tokenizer.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/fold_reference.hpp"
#include "utils/hash.hpp"
#include "utils/text.hpp"

namespace scanner::php_tokenizer {
namespace {

using K = ScanTokenKind;

std::string kinds(std::string_view src) {
  // One letter per token (c, s, m, w) followed by its text in brackets.
  std::string out;
  for (const ScanToken& t : PhpTokenizer::tokenize(src)) {
    // The enum value indexes the letters, so this string must keep the order Code, String,
    // Comment, Whitespace; reordering ScanTokenKind breaks the expectations below.
    out += "csmw"[static_cast<int>(t.kind)];
    out += '[';
    out.append(t.text);
    out += ']';
  }
  return out;
}

TEST(PhpTokenizerTokenize, SegmentsByState) {
  struct Case {
    std::string_view src;
    std::string_view want;
  };
  // A full opening tag takes one whitespace byte with it, as "<?PHP\n" shows, while the short tags
  // leave the space as its own token. "<?phpx" and "<?xml" open nothing, so the rest stays one
  // code token. A line comment stops before "?>" but a block comment runs across it. An indented "
  // EOT;" does not close the heredoc; the label has to start its line. Unclosed strings, comments
  // and heredocs run to the end of the input.
  const Case kCases[] = {
      {"", ""},
      {"<?php echo 1;", "c[<?php ]c[echo]w[ ]c[1;]"},
      {"<?phpx echo", "c[<?phpx echo]"},
      {"<?php", "c[<?php]"},
      {"<?PHP\n\tx", "c[<?PHP\n]w[\t]c[x]"},
      {"<? x", "c[<?]w[ ]c[x]"},
      {"<?", "c[<?]"},
      {"<?xml x", "c[<?xml x]"},
      {"a<?= $x ?>b", "c[a]c[<?=]w[ ]c[$x]w[ ]c[?>]c[b]"},
      {"<?php #[Attr]\n", "c[<?php ]c[#[Attr]]w[\n]"},
      {"<?php # note\nx", "c[<?php ]m[# note]w[\n]c[x]"},
      {"<?php // c ?>html", "c[<?php ]m[// c ]c[?>]c[html]"},
      {"<?php /* ?> */x", "c[<?php ]m[/* ?> */]c[x]"},
      {"<?php 'it\\'s'", "c[<?php ]s['it\\'s']"},
      {"<?php \"a\\\"b\";", "c[<?php ]s[\"a\\\"b\"]c[;]"},
      {"<?php 'open", "c[<?php ]s['open]"},
      {"<?php /* open", "c[<?php ]m[/* open]"},
      {"<?php <<<EOT\nx\n  EOT;\nEOT;\ny", "c[<?php ]s[<<<EOT\nx\n  EOT;\nEOT;]w[\n]c[y]"},
      {"<?php <<<EOT\nx\nEOT", "c[<?php ]s[<<<EOT\nx\nEOT]"},
      {"<?php <<<'EOT'\n$x\nEOT;", "c[<?php ]s[<<<'EOT'\n$x\nEOT;]"},
      {"<?php <<<\"EOT\"\n$x\nEOT\n", "c[<?php ]s[<<<\"EOT\"\n$x\nEOT]w[\n]"},
      {"<?php a/b", "c[<?php ]c[a/b]"},
  };
  for (const Case& c : kCases) EXPECT_EQ(kinds(c.src), c.want) << c.src;
}

TEST(PhpTokenizerTokenize, PartitionsAnyInput) {
  std::mt19937 rng(7);
  // Mixes quote, comment, tag and heredoc openers with a complete two-byte character and a lone
  // four-byte lead, so states are often left open and multi-byte steps can meet the end of the
  // input.
  const std::string alphabet = "<?php'\"\\/#*\n\r\t <<<EOT;>=$x\xC3\xA9\xF0";
  for (int round = 0; round < 2000; ++round) {
    std::string src;
    int len = rng() % 60;
    for (int i = 0; i < len; ++i) src += alphabet[rng() % alphabet.size()];
    std::string joined;
    std::size_t next = 0;
    for (const ScanToken& t : PhpTokenizer::tokenize(src)) {
      ASSERT_FALSE(t.text.empty());
      // Contiguity is checked through the running sum of text lengths: a gap or an overlap shows
      // here even if the joined text happened to match.
      ASSERT_EQ(t.start, next);
      joined += t.text;
      next += t.text.size();
    }
    ASSERT_EQ(joined, src);
  }
}

TEST(PhpTokenizerStripComments, Cases) {
  struct Case {
    std::string_view src;
    std::string_view want;
  };
  const Case kCases[] = {
      {"# x not php", "# x not php"},
      {"<?php echo '//x';", "<?php echo '//x';"},
      {"<?php x // c\r\ny", "<?php x \ny"},
      {"<?php x // c\ry", "<?php x \ny"},
      {"<?php x # c?>y", "<?php x ?>y"},
      {"<?php a/*x*/b", "<?php ab"},
      {"<?php a/* open", "<?php a"},
      {"<?php $#x", "<?php $#x"},
      {"<?php <<<EOT\n// kept\nEOT;\n// gone\n", "<?php <<<EOT\n// kept\nEOT;\n\n"},
      {"<?php x // end", "<?php x "},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(PhpTokenizer::strip_comments_fast(c.src).view(), c.want) << c.src;
  }
}

TEST(PhpTokenizerStripComments, BorrowsWhenNothingChanges) {
  std::string src = "<?php echo 1/2;";
  utils::CowBytes r = PhpTokenizer::strip_comments_fast(src);
  EXPECT_TRUE(r.is_borrowed());
  // Equal data pointers show that the view is the caller's buffer and not an equal copy.
  EXPECT_EQ(r.view().data(), src.data());
  EXPECT_TRUE(PhpTokenizer::strip_comments_fast("no markers").is_borrowed());
}

TEST(PhpTokenizerHelpers, CollapseAndFuse) {
  EXPECT_EQ(utils::collapse_ascii_whitespace(""), "");
  EXPECT_EQ(utils::collapse_ascii_whitespace("a\t\v\nb"), "a b");
  struct Case {
    std::string_view src;
    std::string_view want;
  };
  // In "a @b" the run holds an at sign but touches no operator byte, so it shrinks to one space.
  // The minus is not an operator byte here, hence "x - y" keeps its spaces. A run at the start or
  // end of the text is treated the same way: " (" loses its space, while a text of whitespace
  // alone becomes one space.
  const Case kFuse[] = {
      {"", ""},
      {"$a = @foo ( $b ) ;", "$a=foo($b);"},
      {"echo  'x'", "echo 'x'"},
      {"a  b", "a b"},
      {"a @b", "a b"},
      {"f( $x )", "f($x)"},
      {"x - y", "x - y"},
      {" \t\n", " "},
      {" (", "("},
  };
  for (const Case& c : kFuse) {
    EXPECT_EQ(fuse_at_ws_ops(c.src), c.want) << c.src;
    std::string in_place(c.src);
    fuse_at_ws_ops_in_place(in_place);
    EXPECT_EQ(in_place, c.want) << c.src;
  }
}

// fuse_at_ws_ops read byte by byte: at signs dropped; a run of white space and at signs
// dropped next to an operator byte (the output's last byte or the byte after the run), else
// one space.
std::string fuse_reference(std::string_view s) {
  // This list is the rule itself and has to match the operator bytes of fuse_at_ws_ops. Quotes,
  // square brackets and "+", "-", "*", "/" are absent, which is why "echo 'x'" keeps its space.
  const std::string_view ops = "!#$%&(),.;<=>?^_{}";
  return test_support::fold_by_byte_rule(
      s, {.drop_after = ops, .drop_before = ops, .at_signs_mixed = true});
}

TEST(PhpTokenizerHelpers, FuseMatchesTheByteRule) {
  std::mt19937 rng(17);
  // Spaces and at signs appear twice to make long mixed runs likely, next to both operator and
  // ordinary bytes.
  const std::string alphabet = "ab  \t\n@@;=$('x-";
  for (int round = 0; round < 4000; ++round) {
    std::string in;
    const int len = static_cast<int>(rng() % 120);
    for (int k = 0; k < len; ++k) in += alphabet[rng() % alphabet.size()];
    ASSERT_EQ(fuse_at_ws_ops(in), fuse_reference(in)) << in;
  }
}

TEST(PhpTokenizerNormalize, Cases) {
  struct Case {
    std::string_view src;
    std::string_view want;
  };
  // In the first case the tag already ends in a space, so the newline left after the comment adds
  // no second one. The space before __halt_compiler goes because the part ahead of the tail is
  // folded on its own and loses its trailing space. HTML outside the tags is code to the lexer, so
  // its double space and newline stay.
  const Case kCases[] = {
      {"<?php // c\necho 1;", "<?php echo 1;"},
      {"<?php $a = 1; __halt_compiler(); DATA /* x */",
       "<?php $a = 1;__halt_compiler(); DATA /* x */"},
      {"<?php $x = 1;  __HALT_COMPILER ( ) ;\n/* d */",
       "<?php $x = 1;__HALT_COMPILER ( ) ;\n/* d */"},
      {"<?php /* x */", "<?php"},
      {"<?php a/*x*/b", "<?php ab"},
      {"<?php $a\n\n=  'x  y';", "<?php $a = 'x  y';"},
      {"html  <b>\n<?php x;", "html  <b>\n<?php x;"},
      // A lead byte steps over the space after it; the lone space that follows is then dropped.
      {"<?php a\xD8  b;/*c*/", "<?php a\xD8 b;"},
      {"<?php a\xD8 b;/*c*/", "<?php a\xD8 b;"},
  };
  for (const Case& c : kCases) EXPECT_EQ(PhpTokenizer::normalize(c.src).view(), c.want) << c.src;
}

TEST(PhpTokenizerNormalizedSha1, HashesTheFoldedTextWithoutBuildingIt) {
  // The slow path, which builds the folded text and then hashes it, defines the right answer for
  // the direct hash.
  auto folded_hash = [](std::string_view src) {
    return utils::sha1_normalized(PhpTokenizer::normalize(src).view());
  };
  const std::string_view kFixed[] = {
      "",
      "plain text, no tag at all\n",
      "<?php // c\necho 1;",
      "<?php $a = 1; __halt_compiler(); DATA /* x */ \x01\xFF",
      "<?php /* x */ 'a /* kept */' . \"b # kept\" # gone\n$x;",
      "html  <b>\n<?php x;\t\f\r?>more <?= $y ?>",
      "<?php $s = <<<EOT\n  /* in heredoc */ \nEOT;\n",
      "<?php \xC3\xA9\xF0 \x80 #\xFE\n",
  };
  for (std::string_view src : kFixed) {
    EXPECT_EQ(PhpTokenizer::normalized_sha1(src), folded_hash(src)) << src;
  }
  std::mt19937 rng(11);
  const std::string alphabet = "<?php'\"\\/#*\n\r\t <<<EOT;>=$x\xC3\xA9\xF0_halt_compiler()";
  for (int round = 0; round < 3000; ++round) {
    std::string src;
    const int len = static_cast<int>(rng() % 120);
    for (int i = 0; i < len; ++i) src += alphabet[rng() % alphabet.size()];
    // Random bytes would hardly ever spell the whole call, so it is planted in one round of seven;
    // the modulus includes the end of the text as a position.
    if (round % 7 == 0) src.insert(rng() % (src.size() + 1), "__halt_compiler();");
    ASSERT_EQ(PhpTokenizer::normalized_sha1(src), folded_hash(src)) << src;
  }
}

// The fold written token by token, as the rule reads: comments dropped, a whitespace token adds
// one space unless the output is empty or ends in one, code and strings copied, one trailing
// space removed; the input itself when nothing but lone spaces, tabs, FFs or CRs would change.
std::string token_by_token_fold(std::string_view src) {
  std::string out;
  bool change = false, ends_space = false;
  for (const ScanToken& t : PhpTokenizer::tokenize(src)) {
    if (t.kind == K::Comment) {
      change = true;
    } else if (t.kind == K::Whitespace) {
      // A lone space, tab, FF or CR does not count as a change. Without this flag "$a\t=\t1;"
      // would come out with spaces, although normalize must return such input untouched.
      if (t.text.size() > 1 || t.text == "\n") change = true;
      if (!ends_space && !out.empty()) {
        out += ' ';
        ends_space = true;
      }
    } else {
      out += t.text;
      // back() is valid because tokens are never empty. Code can end in a space when a lead byte
      // stepped over it, and a whitespace token after that must add nothing.
      ends_space = t.text.back() == ' ';
    }
  }
  if (!change) return std::string(src);
  // Only one space goes: HTML ending in "html  " keeps one of its two.
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The fold copies whole stretches of the input and lets the lexer hand it code, a lone space
// and code as one token; it must give what the token-by-token fold gives, also where lead
// bytes step over spaces and quotes.
TEST(PhpTokenizerNormalize, MatchesTheTokenByTokenFold) {
  std::mt19937 rng(11);
  // Holds lead bytes of two-, three- and four-byte characters, mostly followed by bytes that do
  // not complete them, so that the lexer steps over spaces and quotes it would otherwise act on.
  const std::string alphabet = "<?php'\"\\/#*\n\r\t\f  <<<EOT;>=$xab\xC3\xA9\xD8\xE6\xF0";
  for (int round = 0; round < 4000; ++round) {
    // Odd rounds start inside PHP; even rounds also cover plain HTML and tags that arise by
    // chance.
    std::string src = round % 2 ? "<?php " : "";
    const int len = static_cast<int>(rng() % 80);
    for (int i = 0; i < len; ++i) src += alphabet[rng() % alphabet.size()];
    ASSERT_EQ(PhpTokenizer::normalize(src).view(), token_by_token_fold(src))
        << utils::debug_quoted(src);
  }
  const std::string long_src = "<?php /** doc\n * line\n */\n$a = 'x' . \"y\\\"z\"; // end\n" +
                               std::string(100, 'q') + " \xE6 '  ' \xD8  b  #c\n?>html  ";
  EXPECT_EQ(PhpTokenizer::normalize(long_src).view(), token_by_token_fold(long_src));
}

TEST(PhpTokenizerNormalize, HaltCompilerLookalikesStartNoTail) {
  const std::string_view kSrcs[] = {
      "<?php $__halt_compiler(); /* c */",
      "<?php my__halt_compiler(); /* c */",
      "<?php '__halt_compiler();' /* c */",
      "<?php __halt_compiler(1); /* c */",
  };
  for (std::string_view src : kSrcs) {
    EXPECT_EQ(PhpTokenizer::normalize(src).view().find("/* c */"), std::string_view::npos) << src;
  }
}

TEST(PhpTokenizerNormalize, BorrowsCleanInput) {
  // Single tabs are left as they are, so this input is borrowed; the lone newline in the last
  // check counts as a change and forces a copy.
  std::string src = "<?php $a\t=\t1;";
  utils::CowBytes r = PhpTokenizer::normalize(src);
  EXPECT_TRUE(r.is_borrowed());
  EXPECT_EQ(r.view(), src);
  EXPECT_FALSE(PhpTokenizer::normalize("<?php a;\nb;").is_borrowed());
}

TEST(PhpTokenizerParseNumber, Cases) {
  struct Case {
    std::string_view text;
    std::optional<uint32_t> want;
  };
  // "0101" is octal, 64 + 1 = 65, but "08" has a digit that is not octal and is read as decimal 8.
  // The last two cases sit on either side of the 32-bit limit.
  const Case kCases[] = {
      {"0x41", 65},
      {"0101", 65},
      {"65", 65},
      {" 65 ", 65},
      {"+65", 65},
      {"0X1f", 31},
      {"08", 8},
      {"0", 0},
      {"00", 0},
      {"0x", std::nullopt},
      {"ff", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
  };
  for (const Case& c : kCases) EXPECT_EQ(PhpTokenizer::parse_number(c.text), c.want) << c.text;
}

TEST(PhpTokenizerNormalizeForScanning, Decodes) {
  struct Case {
    std::string_view src;
    std::string_view want;
  };
  // chr() takes one XOR, 64^1 = 65, but not two, and results above ASCII, such as 200, stay as
  // written. Percent decoding repeats: "%2541" becomes "%41" and then "A". Entities are decoded
  // once, so "&amp;lt;" stops at "&lt;", and 55296 stays because it is a surrogate and no valid
  // character.
  const Case kCases[] = {
      {"<?php $f = chr(65);", "<?php $f='A';"},
      {"<?php $f = chr(0x41).chr(0101);", "<?php $f='AA';"},
      {"<?php chr(1); CHR ( 65 );", "<?php '\x01';'A';"},
      {"<?php chr(64^1);", "<?php 'A';"},
      {"<?php chr(200);", "<?php chr(200);"},
      {"<?php chr(65^1^2);", "<?php chr(65^1^2);"},
      {"<?php \"\\x41\\101\\xff\\777\";", "<?php \"AA\\xff\\777\";"},
      {"<?php $u = '%41%2541%e9';", "<?php $u='AA%e9';"},
      {"<?php $h = '&lt;&#65;&#x41;&#55296;&nbsp;&amp;lt;&foo;&LT;';",
       "<?php $h='<AA&#55296; &lt;&foo;&LT;';"},
      {"<?php\neval($x);", "<?php eval($x);"},
      {"<?php $a = 'ev' . 'al';", "<?php $a='eval';"},
      {"<?php @eval ( $_POST [ 'x' ] ) ;", "<?php eval($_POST [ 'x' ]);"},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(PhpTokenizer::normalize_for_scanning(c.src), c.want) << c.src;
}

TEST(PhpTokenizerNormalizeForScanning, DecodingStopsAfterTenIterations) {
  // "%" encoded k times before "41": "%25...2541" with k "25"s needs k+1 percent passes.
  auto encoded = [](int k) {
    std::string s = "%";
    for (int i = 0; i < k; ++i) s += "25";
    return s + "41";
  };
  // One pass removes one "25", so 19 of them plus the final "%41" use up 20 passes. With 20, the
  // budget ends just before the last step and "%41" remains.
  EXPECT_EQ(PhpTokenizer::normalize_for_scanning("<?php '" + encoded(19) + "';"), "<?php 'A';");
  EXPECT_EQ(PhpTokenizer::normalize_for_scanning("<?php '" + encoded(20) + "';"), "<?php '%41';");
}

TEST(PhpTokenizerNormalizeForScanning, InvalidUtf8BecomesReplacement) {
  // The byte 0xFF cannot occur in UTF-8; it turns into U+FFFD, written here as its three bytes.
  EXPECT_EQ(PhpTokenizer::normalize_for_scanning("<?php '\xff';"), "<?php '\xEF\xBF\xBD';");
}

}  // namespace
}  // namespace scanner::php_tokenizer
