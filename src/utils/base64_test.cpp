/*
 * Checks the codec with fixed tables and one sweep over all byte values. Accepted pairs are run in
 * both directions, while refused texts must give the exact kind and offset. The sweep ties the
 * header's symbol test to the alphabet the codec really uses.
 */
#include "utils/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace utils::base64 {
namespace {

using namespace std::string_literals;
using Kind = DecodeError::Kind;

TEST(Base64, EncodeAndRoundTrip) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // The `s` suffix keeps the NUL in the fourth non-empty input. The last two rows reach '/' and
  // '+', the values 63 and 62.
  const Case kCases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"\xFF\xFE\x00"s, "//4A"},
      {"\xFB\xFF"s, "+/8="},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(encode(c.bytes), c.text);
    auto back = decode_strict(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.bytes);
  }
}

TEST(Base64, StrictDecodeRefusals) {
  struct Case {
    std::string text;
    Kind kind;
    std::size_t offset;
    unsigned char byte;
  };
  // The length is checked before the symbols, so "Zm9v Zg==" with 9 characters fails on length,
  // while "Zm9v\nZg=" has 8 and fails at the newline.
  const Case kCases[] = {
      {"Zg=", Kind::kLength, 3, 0},
      {"Zm9v Zg==", Kind::kLength, 9, 0},
      {"Zm9v\nZg=", Kind::kSymbol, 4, '\n'},
      {"Z===", Kind::kSymbol, 1, '='},      // padding too early in the group
      {"Zg==Zm9v", Kind::kSymbol, 2, '='},  // padding before the last group
      {"Zm=v", Kind::kSymbol, 3, 'v'},      // symbol after padding
      {"Zh==", Kind::kLastSymbol, 1, 'h'},  // non-zero unused bits
      {"Zm9=", Kind::kLastSymbol, 2, '9'},
      {"Zm-v", Kind::kSymbol, 2, '-'},  // URL-safe alphabet is not accepted
  };
  for (const auto& c : kCases) {
    auto r = decode_strict(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    EXPECT_EQ(r.error().offset, c.offset) << c.text;
    // A length refusal has no offending character to compare.
    if (c.kind != Kind::kLength) {
      EXPECT_EQ(r.error().byte, c.byte) << c.text;
    }
  }
}

TEST(Base64, SymbolsAreExactlyTheAlphabet) {
  int symbols = 0;
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    if (!is_symbol(c)) continue;
    ++symbols;
    // Every symbol round-trips through a canonical group.
    auto d = decode_strict(std::string{c, 'A', 'A', 'A'});
    ASSERT_TRUE(d.has_value()) << b;
    // The first symbol is the top six bits of the group, so encoding the decoded bytes must give
    // it back.
    EXPECT_EQ(encode(*d)[0], c);
  }
  // 26 + 26 + 10 + 2; with each one decodable, no symbol is missing or extra.
  EXPECT_EQ(symbols, 64);
  EXPECT_FALSE(is_symbol('='));
  EXPECT_FALSE(is_symbol('-'));
  EXPECT_FALSE(is_symbol('_'));
}

}  // namespace
}  // namespace utils::base64
