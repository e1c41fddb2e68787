/*
 * Table tests that pin the exact bytes of the three text forms; a failing row prints its input.
 */
#include "report/text.hpp"

#include <gtest/gtest.h>

namespace report::text {
namespace {

TEST(Text, LossyUtf8ReplacesMaximalInvalidSubparts) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string r = "\xEF\xBF\xBD";
  // The literals split after \xff because a hex escape would swallow the following b. E0 A0 begins
  // a valid three-byte character and so counts as one cut-off sequence, while F0 cannot be
  // followed by 80, which leaves three separate bad bytes.
  const std::vector<Case> kCases = {
      {"plain/ascii", "plain/ascii"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"a\xff"
       "b",
       "a" + r + "b"},
      {"\xe0\xa0", r},  // truncated sequence: one replacement
      {"\xf0\x80\x80"
       "A",
       r + r + r + "A"},            // overlong start: each byte alone
      {"\xed\xa0\x80", r + r + r},  // surrogate
      {"\xc3", r},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(lossy_utf8(c.in), c.want) << c.in;
}

TEST(Text, DebugQuoted) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The row with a zero byte passes its length, as a plain C string would end before it.
  const std::vector<Case> kCases = {
      {"/var/www", "\"/var/www\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"t\tn\nr\r", "\"t\\tn\\nr\\r\""},
      {std::string("z\0", 2), "\"z\\0\""},
      {"\x1b", "\"\\u{1b}\""},
      {"/x/\xff\xfe", "\"/x/\\xff\\xfe\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& c : kCases) EXPECT_EQ(debug_quoted(c.in), c.want) << c.in;
}

TEST(Text, Base64) {
  struct Case {
    const char* in;
    const char* want;
  };
  // One, two and three input bytes give two, one and no '='. FF FE FD shows '/' from the standard
  // alphabet.
  const Case kCases[] = {{"", ""},
                         {"f", "Zg=="},
                         {"fo", "Zm8="},
                         {"foo", "Zm9v"},
                         {"\xff\xfe\xfd", "//79"},
                         {"/var/www/a,b", "L3Zhci93d3cvYSxi"}};
  for (const auto& c : kCases) EXPECT_EQ(base64_encode(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace report::text
