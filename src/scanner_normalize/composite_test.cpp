#include <gtest/gtest.h>

#include <string>

#include "scanner_normalize/normalize.hpp"

namespace scanner::normalize {
namespace {

struct Case {
  std::string in;
  std::string want;
};

TEST(NormalizeLikePhp, Cases) {
  // The chr row needs two steps: the calls first become 'e'.'v', then the joint between the inner
  // quotes is removed, which leaves 'ev'. The title of Cyrillic letters alone stays, while the one
  // that mixes scripts is folded.
  const Case kCases[] = {
      {"< ? PHP echo 1;", "<?php echo 1;"},
      {"one\xC2\xA0two\n", "one two"},
      {"$x = 'ev' . 'al';", "$x='eval';"},
      {" \t\n ", ""},
      {"<title>B\xD0\xB0nk login</title>", "<title>Bank login</title>"},
      {"<title>\xD0\xB0\xD0\xB1</title>", "<title>\xD0\xB0\xD0\xB1</title>"},
      {"x = chr(101).chr(118)", "x='ev'"},
      {"\\x65\\x76al", "eval"},
      {"%65val", "eval"},
      {"&#101;val", "eval"},
  };
  for (const Case& c : kCases) EXPECT_EQ(normalize_like_php(c.in), c.want) << c.in;
}

TEST(NormalizeRegexBased, FirstOperandChr) {
  // normalize_regex_based reads only the operand before the "^", so 65 gives "A"; decode_chr_calls
  // computes 65 XOR 1 = 64, which is "@". With nothing before the "^" there is no number to read
  // and the first form gives "?".
  EXPECT_EQ(normalize_regex_based("chr(65^1)"), "'A'");
  EXPECT_EQ(decode_chr_calls("chr(65^1)"), "'@'");
  EXPECT_EQ(normalize_regex_based("chr(^65)"), "'?'");
  EXPECT_EQ(normalize_regex_based("a = \\x41 %42 &#67;"), "a=A B C");
}

TEST(NormalizeDeobfuscated, Globals) {
  // Lowercase $globals on its own stays, because the search for "GLOBALS" that guards the
  // expression is case-sensitive. Beside an uppercase one the expression does run, and both are
  // rewritten.
  const Case kCases[] = {
      {"${\"GLOBALS\"}['a']", "$a"},
      {"$GLOBALS['a']", "$a"},
      {"${${\"GLOBALS\"}[\"k\"]}", "$k"},
      {"$globals['a']", "$globals['a']"},
      {"$GLOBALS['a'].$globals[\"b\"]", "$a.$b"},
      {"'\xff'", "'\xEF\xBF\xBD'"},
  };
  for (const Case& c : kCases) EXPECT_EQ(normalize_deobfuscated_content(c.in), c.want) << c.in;
}

TEST(NormalizeDriver, EmptyContentInEverySequence) {
  for (bool deob : {false, true}) {
    for (bool php : {false, true}) {
      for (bool html : {false, true})
        EXPECT_EQ(normalize_content_with_hints("", deob, php, html), "");
    }
  }
}

TEST(NormalizeDriver, WideEncodingFlag) {
  struct FlagCase {
    std::string content;
    bool want;
  };
  // Zero bytes in alternate places count as UTF-16 even without a marker. The explicit length 4 is
  // needed because a plain literal would end at its first zero byte.
  const FlagCase kCases[] = {
      {"", false},
      {"a", false},
      {"\xEF\xBB\xBF", true},
      {"\xFF\xFE", true},
      {"\xFE\xFF", true},
      {"ab", false},
      {"abc", false},
      {std::string("\x00\x00\xFE\xFF", 4), true},
      {std::string("a\0b\0", 4), true},
      {std::string("\0a\0b", 4), true},
      {"abcd", false},
  };
  for (const FlagCase& c : kCases) EXPECT_EQ(had_bom_or_utf16(c.content), c.want);
}

std::string utf16le(std::string_view ascii_or_latin) {
  // Little-endian form: the marker FF FE, then each character as its own byte followed by a zero
  // high byte. This holds for Latin-1 input only, where the byte equals the code point, so E9
  // yields U+00E9.
  std::string out = "\xFF\xFE";
  for (char c : ascii_or_latin) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

TEST(NormalizeDriver, Utf16PlainTextEndsAscii) {
  // Text that arrives as UTF-16 loses its accents even when it is neither PHP nor HTML.
  std::string content = utf16le("caf\xE9 menu");
  EXPECT_EQ(normalize_content_with_hints(content, false, false, false), "cafe menu");
  // The same text as UTF-8 without a marker keeps its accent.
  EXPECT_EQ(normalize_content_with_hints("caf\xC3\xA9 menu", false, false, false),
            "caf\xC3\xA9 menu");
  EXPECT_EQ(normalize_content_with_hints("\xEF\xBB\xBF", false, false, false), "");
}

TEST(NormalizeDriver, Utf16PhpIsDecoded) {
  std::string content = utf16le("<?php eval($_POST['x']);");
  EXPECT_EQ(normalize_content_with_hints(content, false, false, false), "<?php eval($_POST['x']);");
}

TEST(NormalizeDriver, InnerBomKeepsOffsets) {
  // The literal is split because "c" and "d" are hex digits and would otherwise be read as part of
  // the escape before them. The three-byte marker ends up as a single space with the first flag
  // off or on.
  std::string out = normalize_content_with_hints(
      "ab\xEF\xBB\xBF"
      "cd",
      false, false, false);
  EXPECT_EQ(out, "ab cd");
  std::string deob = normalize_content_with_hints(
      "ab\xEF\xBB\xBF"
      "cd",
      true, false, false);
  EXPECT_EQ(deob, "ab cd");
}

TEST(NormalizeDriver, SequenceChoice) {
  // Deobfuscated wins over both hints: no PHP tag padding, no HTML whitespace trimming.
  EXPECT_EQ(normalize_content_with_hints("<?php  x", true, true, true), "<?php x");
  // The html hint does not beat content judged PHP.
  EXPECT_EQ(normalize_content_with_hints("<?xml x='1'?><body> a </body>", false, false, true),
            "<?xml x='1'?><body>a</body>");
  // The html hint selects the HTML sequence for text that is not PHP.
  EXPECT_EQ(normalize_content_with_hints("  x  ", false, false, true), "x");
  EXPECT_EQ(normalize_content_with_hints("  x  ", false, false, false), "x");
}

TEST(NormalizeDriver, PhpTagSpacing) {
  // No blank, one blank or two blanks after the tag all end as exactly one.
  const Case kCases[] = {
      {"<?php$x=1;", "<?php $x=1;"},
      {"<?php echo 1;", "<?php echo 1;"},
      {"<?php  echo 1;", "<?php echo 1;"},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(normalize_content_with_hints(c.in, false, true, false), c.want) << c.in;
}

TEST(NormalizeDriver, PhpSequenceDecodes) {
  // Percent codes and entities are decoded twice: %2541 gives %41 and then "A", and &amp;lt; gives
  // &lt; and then "<". Blanks next to square brackets stay, while those next to round brackets and
  // before ";" go.
  const Case kCases[] = {
      {"<?php eval ( $_POST [ 'x' ] ) ;", "<?php eval($_POST [ 'x' ]);"},
      {"<?php $f = chr(101).chr(118).chr(97).chr(108);", "<?php $f='eval';"},
      {"<?php $h = '&amp;lt;b&amp;gt;';", "<?php $h='<b>';"},
      {"<?php echo '<title>P\xD0\xB0yP\xD0\xB0l</title>';", "<?php echo '<title>PayPal</title>';"},
      {"<?php echo 'caf\xC3\xA9';", "<?php echo 'cafe';"},
      {"<?php $u = '%2541';", "<?php $u='A';"},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(normalize_content_with_hints(c.in, false, false, false), c.want) << c.in;
}

TEST(NormalizeDriver, HtmlSequenceDecodes) {
  // String joints are removed for "+" as well as for ".", so script strings come together too. A
  // character with no Latin counterpart ends as "?", whereas the accented letter keeps its base
  // letter.
  const Case kCases[] = {
      {"<html> <script>var a = \"ev\" + \"al\";</script>",
       "<html><script>var a=\"eval\";</script>"},
      {"<html>%3Cscript%3E", "<html><script>"},
      {"<html>\\x3cscript\\x3e", "<html><script>"},
      {"<html>&amp;lt;script&gt;", "<html><script>"},
      {"<html><title>B\xD0\xB0nk</title>", "<html><title>Bank</title>"},
      {"<div>caf\xC3\xA9 \xE4\xB8\xAD</div>", "<div>cafe ?</div>"},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(normalize_content_with_hints(c.in, false, false, false), c.want) << c.in;
}

}  // namespace
}  // namespace scanner::normalize
