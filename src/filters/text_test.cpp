/*
 * Pins down the edge cases of the text helpers with literal inputs: extension extraction, quoting,
 * UTF-8 repair and strict base64.
 */
#include "filters/text.hpp"

#include <gtest/gtest.h>

namespace filters::text {
namespace {

// Covers hidden files, a trailing dot, a dot in a directory name and a double suffix. The last two
// rows show that an invalid byte empties the result while a valid two-byte letter passes through
// unchanged.
TEST(Text, LowerExtension) {
  struct Case {
    std::string path;
    std::string ext;
  } cases[] = {
      {"/a/b.PHP", "php"}, {"/a/.htaccess", ""}, {"/a/site.htaccess", "htaccess"},
      {"/a/g.", ""},       {"/a/readme", ""},    {"/a.d/readme", ""},
      {"x.tar.GZ", "gz"},  {"/a/b.\xff", ""},    {"/a/b.ph\xc3\xa9", "ph\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(lower_extension(c.path), c.ext) << c.path;
}

TEST(Text, QuotedAndLossy) {
  EXPECT_EQ(quoted("/a b/\"c\"\\"), "\"/a b/\\\"c\\\"\\\\\"");
  EXPECT_EQ(quoted("a\nb\xff"), "\"a\\nb\\xff\"");
  // The literals are split because b is a hex digit and would otherwise extend the escape before
  // it.
  EXPECT_EQ(lossy_utf8("a\xff"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_TRUE(is_valid_utf8("gr\xc3\xbc\xc3\x9f"));
  EXPECT_FALSE(is_valid_utf8("\xc0\x80"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
}

// In "YQ==" the Q is 16, binary 010000, whose four unused bits are zero. The R in "YR==" is 17, so
// a stray bit is set and the input is refused.
TEST(Text, StrictBase64) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  } cases[] = {
      {"L2hvbWU=", true, "/home"}, {"", true, ""},          {"YQ==", true, "a"},
      {"YWI=", true, "ab"},        {"YQ=", false, ""},      {"YR==", false, ""},  // non-canonical
      {"Y Q==", false, ""},        {"YQ==YQ==", false, ""}, {"Y===", false, ""},
      {"L2hv!!", false, ""},
  };
  for (const auto& c : cases) {
    std::string out, err;
    EXPECT_EQ(base64_decode(c.in, out, err), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.in;
    } else {
      EXPECT_FALSE(err.empty()) << c.in;
    }
  }
}

}  // namespace
}  // namespace filters::text
