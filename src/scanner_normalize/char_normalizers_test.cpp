/*
 * Pins the character-level passes by example: white-space folding, multibyte replacement,
 * transliteration and look-alike folding. Most tests run a small table of inputs through a pass
 * and compare the result with the wanted text; where an in-place form is called as well, it must
 * give the same text. White-space folding is also compared with a byte-by-byte reference over
 * random input. The table tests pin entry counts and chosen rows, so an edit to the lookup data
 * shows up as a changed number.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "scanner_normalize/confusables.hpp"
#include "scanner_normalize/internal.hpp"
#include "scanner_normalize/normalize.hpp"
#include "tests/support/fold_reference.hpp"

namespace scanner::normalize {
namespace {

struct Case {
  std::string in;
  std::string want;
};

TEST(CharNormalizers, CollapseAndNormalize) {
  // In "a @ b" the at sign ends the first run, so the blank after it starts a second run and two
  // spaces remain. In "x @y" there is only one run, hence one space.
  const Case kCases[] = {
      {"", ""},      {"$a = 1 ;", "$a=1;"}, {"if ( $x )", "if($x)"}, {"a  b", "a b"}, {"@@x", "x"},
      {" \t ", " "}, {"x @y", "x y"},       {"a @ b", "a  b"},       {" a", " a"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(collapse_and_normalize(c.in), c.want) << c.in;
    std::string in_place = c.in;
    internal::collapse_and_normalize_in_place(in_place);
    EXPECT_EQ(in_place, c.want) << c.in;
  }
}

// The rule read byte by byte: at signs dropped; a white-space run (with the at signs right
// after it) dropped after a byte of the left set or before one of the right set (or at the very
// start for the HTML form), else one space.
std::string collapse_reference(std::string_view s, bool drop_leading_run) {
  // The right set has three bytes more than the left: "!", "$" and ")" swallow the white space
  // before them but not the white space after them. So "if ( $x )" loses both blanks inside the
  // brackets, while ") x" keeps its one.
  return test_support::fold_by_byte_rule(s, {.drop_after = "#%&(,.;<=>?^_{}",
                                             .drop_before = "#%&(,.;<=>?^_{}!$)",
                                             .drop_leading_run = drop_leading_run});
}

// The passes move the output in stretches that lone kept spaces join; over random texts of
// words, white space, at signs and punctuation they must give what the byte rule gives.
TEST(CharNormalizers, CollapseMatchesTheByteRule) {
  // The fixed seed gives the same texts on each run, so a failure can be repeated. Lengths go from
  // 0 to 119, and the doubled blanks, newlines and at signs in the alphabet make mixed runs
  // likely.
  std::mt19937 rng(13);
  const std::string alphabet = "ab  \t\n@@,.(=$)!x\x80";
  for (int round = 0; round < 4000; ++round) {
    std::string in;
    const int len = static_cast<int>(rng() % 120);
    for (int k = 0; k < len; ++k) in += alphabet[rng() % alphabet.size()];
    ASSERT_EQ(collapse_and_normalize(in), collapse_reference(in, false)) << in;
    ASSERT_EQ(normalize_html_whitespace(in), collapse_reference(in, true)) << in;
    std::string in_place = in;
    internal::collapse_and_normalize_in_place(in_place);
    ASSERT_EQ(in_place, collapse_reference(in, false)) << in;
  }
}

TEST(CharNormalizers, NormalizeHtmlWhitespace) {
  // A leading run is dropped only at the very start: in "@ a" the at sign comes first, so the
  // blank stays. In "@ !" the blank goes because of the "!" after it.
  const Case kCases[] = {{"  <p> x", "<p>x"}, {" a", "a"}, {"@ a", " a"}, {"@ !", "!"}};
  for (const Case& c : kCases) EXPECT_EQ(normalize_html_whitespace(c.in), c.want) << c.in;
}

TEST(CharNormalizers, NormalizePhpContentBytes) {
  // Unlike the collapse pass, this one leaves the tabs around "=" and the double space in "a  b"
  // as they are.
  const Case kCases[] = {
      {"eval ( $x )", "eval($x)"},
      {"a\t=\tb", "a\t=\tb"},
      {"echo @ $x", "echo $x"},
      {"a  b", "a  b"},
      {"@", ""},
  };
  for (const Case& c : kCases) EXPECT_EQ(normalize_php_content_bytes(c.in), c.want) << c.in;
}

TEST(CharNormalizers, StripMultibyte) {
  // A character with no Latin counterpart gives one "?", whatever its length in bytes. In the last
  // row the lead byte C3 has no second byte: it alone turns into "?" and the "(" is kept.
  const Case kCases[] = {
      {"caf\xC3\xA9", "cafe"},
      {"a\xC2\xA0"
       "b",
       "a b"},
      {"\xE4\xB8\xAD", "?"},
      {"\xF0\x9F\x98\x80", "?"},
      {"\xEF\xBC\xA1\xEF\xBD\x81", "Aa"},
      {"\xD0\xB0\xCE\x91", "aA"},
      {"x\xC3(", "x?("},
  };
  for (const Case& c : kCases) {
    auto r = strip_multibyte_utf8(c.in);
    ASSERT_TRUE(r.has_value()) << c.in;
    EXPECT_EQ(*r, c.want) << c.in;
    std::string in_place = c.in;
    EXPECT_TRUE(strip_multibyte_utf8_in_place(in_place)) << c.in;
    EXPECT_EQ(in_place, c.want) << c.in;
  }
  // No value means that nothing had to change, so a caller must then go on with its own text; the
  // in-place form reports the same with false.
  EXPECT_FALSE(strip_multibyte_utf8("plain ascii").has_value());
  EXPECT_FALSE(strip_multibyte_utf8("").has_value());
  std::string ascii = "plain ascii";
  EXPECT_FALSE(strip_multibyte_utf8_in_place(ascii));
  EXPECT_EQ(ascii, "plain ascii");
}

TEST(CharNormalizers, TransliterationTableSize) {
  int count = 0;
  for (char32_t c = 0x80; c < 0x10000; ++c) count += transliterate_to_latin(c).has_value();
  EXPECT_EQ(count, 392);
  EXPECT_EQ(transliterate_to_latin(0xFF5E), '~');
  // One character gives at most one back: the ligature U+0152 folds to "O", not to two letters.
  EXPECT_EQ(transliterate_to_latin(0x0152), 'O');
  EXPECT_EQ(transliterate_to_latin(0x03BD), 'v');
  EXPECT_FALSE(transliterate_to_latin(U'A').has_value());
}

TEST(CharNormalizers, HomoglyphTitles) {
  // Two rows mark the limits: a title text of 302 characters, and an open tag with 101 characters
  // between its name and the ">", come back unchanged although their titles mix scripts.
  const Case kCases[] = {
      // Cyrillic small a among Latin letters: folded.
      {"<title>B\xD0\xB0nk</title>", "<title>Bank</title>"},
      // Wholly Cyrillic: stays.
      {"<title>\xD0\xB0\xD0\xB0</title>", "<title>\xD0\xB0\xD0\xB0</title>"},
      {"<title>\xD0\xB0</title>", "<title>\xD0\xB0</title>"},
      {"<TITLE x=1>  P\xD0\xB0y 10</TITLE>", "<TITLE x=1>  Pay lO</TITLE>"},
      {"<title>" + std::string(301, 'x') + "\xD0\xB0</title>",
       "<title>" + std::string(301, 'x') + "\xD0\xB0</title>"},
      {"<title " + std::string(100, 'a') + ">B\xD0\xB0nk</title>",
       "<title " + std::string(100, 'a') + ">B\xD0\xB0nk</title>"},
      {"<tit>", "<tit>"},
  };
  for (const Case& c : kCases) EXPECT_EQ(homoglyph_normalize_titles(c.in), c.want) << c.in;
}

TEST(Confusables, TableCountsAndRows) {
  using confusables::confusable_to_ascii;
  // The public data available here (Unicode 10.0 confusables) yields 1,560 rows.
  EXPECT_EQ(confusables::table_size(), 1560u);
  std::map<char32_t, int> per_target;
  for (char32_t c = 0; c <= 0x1F800; ++c) {
    if (auto t = confusable_to_ascii(c)) ++per_target[*t];
  }
  // Checked before the subscripts below, which would insert an entry for a missing target and so
  // change the size.
  EXPECT_EQ(per_target.size(), 95u);
  const std::pair<char32_t, int> kSources[] = {{'o', 75}, {'l', 70},  {'O', 45},
                                               {'i', 38}, {'\'', 36}, {'X', 35}};
  for (auto [target, n] : kSources) EXPECT_EQ(per_target[target], n) << static_cast<char>(target);
  for (char32_t never : {U'0', U'1', U'I', U'm'}) EXPECT_EQ(per_target.count(never), 0u);

  struct Row {
    char32_t from;
    std::optional<char32_t> to;
  };
  const Row kRows[] = {
      {U'0', U'O'},         {U'1', U'l'},
      {U'`', U'\''},        {0xA0, U' '},
      {0xC2, U' '},         {0xE9, U'e'},
      {0xED, U'i'},         {0xE8, std::nullopt},
      {0x430, U'a'},        {0x391, U'A'},
      {0x1D400, U'A'},      {0x1D7CE, U'O'},
      {0x1F768, U'T'},      {0x1F769, std::nullopt},
      {U'a', std::nullopt}, {U'Z', std::nullopt},
  };
  for (const Row& r : kRows)
    EXPECT_EQ(confusable_to_ascii(r.from), r.to) << std::hex << static_cast<uint32_t>(r.from);
  int below_0100 = 0;
  for (char32_t c = 0; c < 0x100; ++c) below_0100 += confusable_to_ascii(c).has_value();
  EXPECT_EQ(below_0100, 10);
}

TEST(Confusables, HomoglyphNormalizeKeepsUnmapped) {
  // Folding is not limited to non-ASCII input: the digits of "10" come out as "lO".
  EXPECT_EQ(homoglyph_normalize("p\xD0\xB0yp\xD0\xB0l 10"), "paypal lO");
  EXPECT_EQ(homoglyph_normalize("\xC3\xA8"), "\xC3\xA8");
  // U+00C2 and U+00A0 each fold to a space, so four bytes shrink to two.
  EXPECT_EQ(homoglyph_normalize("\xC3\x82\xC2\xA0"), "  ");
}

}  // namespace
}  // namespace scanner::normalize
