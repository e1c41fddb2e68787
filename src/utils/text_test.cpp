#include "utils/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace utils {
namespace {

using namespace std::string_literals;

TEST(StripBom, Cases) {
  struct Case {
    std::string in;
    std::string want;
    bool borrowed;
  };
  const Case kCases[] = {
      {"\xEF\xBB\xBF"
       "abc"s,
       "abc", true},
      {"\xEF\xBB\xBF"s, "", true},
      {"\xFF\xFE\x41\x00\x42\x00"s, "AB", false},
      {"\xFE\xFF\x00\x41\x00\x42"s, "AB", false},
      // Odd length: not UTF-16, mark kept.
      {"\xFF\xFE\x41\x00\x42"s, "\xFF\xFE\x41\x00\x42"s, true},
      // Too short to convert.
      {"\xFF\xFE"s, "\xFF\xFE"s, true},
      // Unpaired high surrogate (LE), returned unchanged with its mark.
      {"\xFF\xFE\x00\xD8\x41\x00"s, "\xFF\xFE\x00\xD8\x41\x00"s, true},
      // Unpaired low surrogate (BE).
      {"\xFE\xFF\xDC\x00\x00\x41"s, "\xFE\xFF\xDC\x00\x00\x41"s, true},
      // Surrogate pair U+1F600 and a two-byte character U+00E9.
      {"\xFF\xFE\x3D\xD8\x00\xDE\xE9\x00"s, "\xF0\x9F\x98\x80\xC3\xA9"s, false},
      {"plain"s, "plain", true},
      {""s, "", true},
  };
  for (const auto& c : kCases) {
    auto r = strip_bom_and_convert(c.in);
    EXPECT_EQ(std::string(r.view()), c.want);
    EXPECT_EQ(r.is_borrowed(), c.borrowed);
    if (r.is_borrowed()) {
      // A borrowed result points into the input: no copy was made.
      EXPECT_GE(r.view().data(), c.in.data());
      EXPECT_LE(r.view().data() + r.view().size(), c.in.data() + c.in.size());
    }
  }
}

TEST(NormalizeLineEndings, Cases) {
  struct Case {
    std::string in;
    std::string want;
    bool borrowed;
  };
  const Case kCases[] = {
      {"a\r\nb\rc\r", "a\nb\nc\n", false},
      {"a\nb", "a\nb", true},
      {"\r\r\n\n", "\n\n\n", false},
      {"\r", "\n", false},
      {"", "", true},
  };
  for (const auto& c : kCases) {
    auto r = normalize_line_endings(c.in);
    EXPECT_EQ(std::string(r.view()), c.want) << c.in;
    EXPECT_EQ(r.is_borrowed(), c.borrowed) << c.in;
  }
  const std::string in = "x\ny";
  EXPECT_EQ(normalize_line_endings(in).view().data(), in.data());
}

TEST(TrimUnicodeWhitespace, Cases) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case kCases[] = {
      {"  a b  ", "a b"},
      {"\t\n\r\v\fx", "x"},
      {"\xC2\xA0php\xE3\x80\x80", "php"},    // NBSP and ideographic space
      {"\xE2\x80\x83js\xE2\x80\xA8", "js"},  // em space, line separator
      {"\xC3\xA9", "\xC3\xA9"},              // é is not space
      {"\xFF ", "\xFF"},                     // invalid byte kept
      {"   ", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(trim_unicode_whitespace(c.in), c.want) << c.in;
}

TEST(ToLowerUnicode, Cases) {
  EXPECT_EQ(to_lower_unicode("PHP.Js"), "php.js");
  EXPECT_EQ(to_lower_unicode("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ
  EXPECT_EQ(to_lower_unicode("\xD0\x9F\xD0\xA5"), "\xD0\xBF\xD1\x85");    // ПХ
  EXPECT_EQ(to_lower_unicode("A\xFF"
                             "B"),
            "a\xFF"
            "b");
}

}  // namespace
}  // namespace utils
