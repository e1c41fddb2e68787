/*
 * Checks the unescaping, entity, URL and string-folding helpers against tables of input and
 * expected output, each failure printing its input. The folding is also compared with a regular
 * expression applied until nothing changes, first on fixed samples, then on random text, then on a
 * directory of files if it is present. The cases are independent of each other and share only the
 * reference function.
 */
#include "deobfuscator_helpers/string_ops.hpp"

#include <gtest/gtest.h>

#include "deobfuscator_helpers/safe_exec.hpp"

namespace deobfuscator::helpers {
namespace {

using namespace std::string_literals;

// Letter escapes such as "\n" stay as two characters here, unlike in the C-style tests below, and
// a lone backslash at the end is kept. The s suffix matters: without it the expected text would
// end at its embedded zero byte.
TEST(PhpStripslashes, ResolvesQuotesBackslashAndZeroOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\\'a\\0", "'a\0"s}, {"a\\\\b", "a\\b"},           {"\\n", "\\n"}, {"x\\", "x\\"},
      {"\\\"", "\""},       {"\xC3\xA9\\'", "\xC3\xA9'"},  // U+00E9 goes through the byte view and
                                                           // back
  };
  for (const auto& c : cases) EXPECT_EQ(safe_exec::php_stripslashes(c.in), c.out) << c.in;
}

// Octal escapes take at most three digits, so "\0123" is byte 10 followed by "3". "\400" would be
// 256, above a byte, so only the backslash goes and "400" remains. An "\x" without a hex digit
// leaves the "x".
TEST(Stripcslashes, CStyleEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\\x41\\x4a\\x", "AJx"},
      {"\\X41", "A"},
      {"\\q", "q"},
      {"\\101\\0", "A\0"s},
      {"\\400", "400"},
      {"\\012", "\n"},
      {"\\0123", "\n3"},
      {"\\377", "\xEF\xBF\xBD"},  // 0xFF alone is not UTF-8
      {"\\a\\b\\f\\n\\r\\t\\v", "\x07\x08\x0C\x0A\x0D\x09\x0B"},
      {"\\x4g", "\x04g"},
      {"tail\\", "tail\\"},
      {"\\\xC3\xA9", "\xC3\xA9"},  // a UTF-8 character after a backslash comes through
      {"\\xe9", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(string_ops::stripcslashes(c.in), c.out) << c.in;
}

// The last input is a raw 0xE9 with no escape at all: every byte of the result becomes one
// character, whether an escape produced it or not.
TEST(StripcslashesLatin1, GivesByteText) {
  EXPECT_EQ(string_ops::stripcslashes_latin1("\\xe9"), "\xC3\xA9");
  EXPECT_EQ(string_ops::stripcslashes_latin1("\\101\\x42"), "AB");
  EXPECT_EQ(string_ops::stripcslashes_latin1("\xE9"), "\xC3\xA9");
}

// "\377" is 255 and comes out as the two bytes C3 BF, while the same bytes typed directly would
// pass through untouched. Only bytes made by an escape are widened.
TEST(StripcslashesText, KeepsUtf8AndReadsEscapedBytesAsLatin1) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\\xe9", "\xC3\xA9"},
      {"\xC3\xA9", "\xC3\xA9"},  // UTF-8 text is not encoded again
      {"\xD0\x9F\\x41\\101",
       "\xD0\x9F"
       "AA"},
      {"\\\xC3\xB1", "\xC3\xB1"},  // a UTF-8 character after a backslash
      {"\\377\\0", "\xC3\xBF" + std::string(1, '\0')},
      {"tail\\", "tail\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(string_ops::stripcslashes_text(c.in), c.out) << c.in;
}

// "&amp;lt;" ends as "<", yet "&amp;amp;" stops at "&amp;": an ampersand that was just decoded can
// start another reference, but not a second "&amp;". The closing semicolon is optional for numeric
// references, and out-of-range numbers stay as text.
TEST(HtmlEntityDecode, NamedAndNumericReferences) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"&lt;b&gt; &#65;&#x42;&#X43 &#8364; &nbsp;", "<b> ABC \xE2\x82\xAC \xC2\xA0"},
      {"&#xD800", "&#xD800"},
      {"&#99999999999", "&#99999999999"},
      {"&#xg", "&#xg"},
      {"&#Xg", "&#xg"},
      {"&#a", "&#a"},
      {"&amp;amp;", "&amp;"},
      {"&amp;lt;", "<"},
      {"&amp;#65;", "A"},
      {"&#65B", "AB"},
      {"&eacute;", "&eacute;"},
      {"&#0;", "\0"s},
      {"&#x110000;", "&#x110000;"},
      {"a & b", "a & b"},
      {"&", "&"},
      {"&#", "&#"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_exec::html_entity_decode(c.in), c.out) << c.in;
}

// In "%+A" the plus stays a plus, because a malformed escape copies the two characters after "%"
// along with it. Those are counted as characters, not bytes, so "%" before a two-byte letter and
// "1" copies four bytes.
TEST(Urldecode, PlusAndPercentEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a+b%20c%2", "a b c%2"},
      {"%zz%41", "%zzA"},
      {"%+A", "%+A"},
      {"%", "%"},
      {"%E9", "\xC3\xA9"},
      {"%4", "%4"},
      {"%\xC3\xA9"
       "1",
       "%\xC3\xA9"
       "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(string_ops::urldecode(c.in), c.out) << c.in;
}

// In "''.''.''" the second quote starts a joint that ends at the fourth, and the fifth starts
// another, leaving the outer two. A joint needs at least one operator and may mix quote kinds.
TEST(ConcatStringsInContent, FoldsJointsToAFixpoint) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"$f = 'base' . '64' . '_decode';", "$f = 'base64_decode';"},
      {"no quotes here", "no quotes here"},
      {"'a'..'b'", "'ab'"},
      {"'a' . $x", "'a' . $x"},
      {"'ba' + 'se' + '64'", "'base64'"},
      {"\"ev\".'al'", "\"eval'"},
      {"'a'\n.\n'b'", "'ab'"},
      {"'a' . + 'b'", "'a' . + 'b'"},  // white space inside the operator run
      {"''.''.''", "''"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(string_ops::concat_strings_in_content(c.in), c.out) << c.in;
    EXPECT_EQ(string_ops::concat_strings_in_content_owned(std::string(c.in)), c.out) << c.in;
  }
  // A text without a joint comes back in its own buffer.
  std::string plain(1 << 16, 'q');
  // Quotes with only a blank between them are tried as a joint and refused, so the search runs to
  // the end without writing.
  plain += "'a' 'b'";
  // The text must be long for this to mean anything: a short string may keep its characters inside
  // the object, and then a move changes their address.
  const char* buffer = plain.data();
  EXPECT_EQ(string_ops::concat_strings_in_content_owned(std::move(plain)).data(), buffer);
}

}  // namespace
}  // namespace deobfuscator::helpers

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "pcre2_utils/quick.hpp"

namespace deobfuscator::helpers {
namespace {

// The folding is written by hand for speed; it must agree with the expression it stands for.
std::string concat_by_expression(std::string text) {
  // Ends because every match removes at least three characters, so the text shrinks until a round
  // finds nothing.
  for (;;) {
    std::string next =
        pcre2_utils::quick::replace_all_str(R"re(['"]\s*?[.+]+\s*?['"])re", text, "");
    if (next == text) return text;
    text.swap(next);
  }
}

TEST(ConcatStringsInContent, AgreesWithTheExpressionOnRealFiles) {
  const std::string samples[] = {
      "'a'\t.\v'b' \"c\"+\"d\" '' . . '' x'.'y '\n+\n'",
      "\"\"\"\"..''++''",
      "'\xC3\xA9' . '\xE2\x82\xAC'",
  };
  for (const auto& s : samples)
    EXPECT_EQ(string_ops::concat_strings_in_content(s), concat_by_expression(s)) << s;
  // Random runs of quotes, operators and spaces, where removing one joint can make the next
  // (several rounds), for both forms.
  std::mt19937 rng(5);
  // Four of the ten characters are quotes, which makes joints frequent. In ''.'.' the first round
  // removes the middle joint and leaves '.' which is itself a joint, so the second round gives an
  // empty text.
  const std::string alphabet = "''\"\".+ \tab";
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int len = static_cast<int>(rng() % 40);
    for (int i = 0; i < len; ++i) text += alphabet[rng() % alphabet.size()];
    const std::string want = concat_by_expression(text);
    // ASSERT rather than EXPECT, so one disagreement ends the test instead of repeating over
    // thousands of rounds.
    ASSERT_EQ(string_ops::concat_strings_in_content(text), want) << text;
    ASSERT_EQ(string_ops::concat_strings_in_content_owned(text), want) << text;
  }
  const std::filesystem::path root = QV_CORPUS_DIR "/webshells";
  // The samples and random rounds have already run at this point; only the comparison on files is
  // left out.
  if (!std::filesystem::exists(root)) GTEST_SKIP() << "corpus absent";
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    // Binary mode keeps the bytes exactly as stored, so both sides fold the same text.
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string text = ss.str();
    EXPECT_EQ(string_ops::concat_strings_in_content(text), concat_by_expression(text)) << e.path();
  }
}

}  // namespace
}  // namespace deobfuscator::helpers
