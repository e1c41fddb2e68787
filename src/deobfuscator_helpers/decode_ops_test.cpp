#include "deobfuscator_helpers/decode_ops.hpp"

#include <gtest/gtest.h>

#include "utils/text.hpp"

namespace deobfuscator::helpers::decode_ops {
namespace {

TEST(BytesToLatin1, ValidUtf8StaysInvalidBecomesOneCharacterPerByte) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\xC3\xA9", "\xC3\xA9"},                // e acute stays one character
      {"\xE9", "\xC3\xA9"},                    // the lone byte becomes U+00E9
      {std::string("\xC3(", 2), "\xC3\x83("},  // invalid: U+00C3 and "("
      {"", ""},
      {"abc", "abc"},
      {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},  // encoded surrogate is not UTF-8
      {"\xC0\xAF", "\xC3\x80\xC2\xAF"},              // overlong form
  };
  for (const auto& c : cases) EXPECT_EQ(bytes_to_latin1(c.in), c.out) << c.in;
}

TEST(ByteView, TakesLowEightBitsOfEachCharacter) {
  EXPECT_EQ(byte_view("\xC3\xA9"), "\xE9");
  EXPECT_EQ(byte_view("\xE2\x82\xAC"), "\xAC");  // U+20AC
  EXPECT_EQ(byte_view("a\xFF"
                      "b"),
            "a\xFF"
            "b");  // stray byte counts as itself
  EXPECT_EQ(byte_view(bytes_to_byte_text(std::string("\x00\x80\xFF", 3))),
            std::string("\x00\x80\xFF", 3));
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSequence) {
  EXPECT_EQ(utils::utf8_lossy("a\xE9z"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(utils::utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");  // truncated sequence: one replacement
  EXPECT_EQ(utils::utf8_lossy("\xC3\xA9"), "\xC3\xA9");
}

TEST(DecodeBase64Bytes, StrictThenFilteredThenRepadded) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"YWJj", "abc"},         {"YW Jj", "abc"},  // cleaned
      {"YWI", "ab"},                              // re-padded with one "="
      {"YWJj=", std::nullopt},                    // trailing "=" dropped leaves a multiple of 4
      {"YR==", std::nullopt},                     // non-zero unused bits
      {"", std::nullopt},      {"   ", std::nullopt},
      {"YWJjZ", std::nullopt},  // one character over a multiple of 4
      {"YWJjZA==", "abcd"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_base64_bytes(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace deobfuscator::helpers::decode_ops
