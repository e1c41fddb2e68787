/*
 * Pins down the small decoding passes with tables of inputs and the exact bytes expected back.
 * Escapes, percent codes, PHP integers, XOR expressions, chr() calls, joined literals and HTML
 * references are each called directly, and the tests share no state. Inputs that must stay
 * unchanged sit beside those that decode, so a pass that becomes too eager fails as well.
 */
#include <gtest/gtest.h>

#include <string>

#include "scanner_normalize/normalize.hpp"

namespace scanner::normalize {
namespace {

struct Case {
  std::string in;
  std::string want;
};

TEST(DecodingPasses, Escapes) {
  // Octal needs at least two digits, so \1 stays, while hex accepts one. \777 is 511, too big for
  // a byte, and gives a question mark.
  const Case kCases[] = {
      {"\\x4", "\x04"}, {"\\X41", "A"}, {"\\x41\\x42", "AB"}, {"\\101", "A"},        {"\\12", "\n"},
      {"\\777", "?"},   {"\\8", "\\8"}, {"\\x", "\\x"},       {"\\xE9", "\xC3\xA9"}, {"\\1", "\\1"},
      {"", ""},
  };
  for (const Case& c : kCases) EXPECT_EQ(decode_escapes(c.in), c.want) << c.in;
}

TEST(DecodingPasses, UrlDecode) {
  // Decoding goes two rounds deep: %2541 becomes %41 and then A, while %252541 stops at %41. Each
  // code is taken as a code point, so %C3%A9 yields two characters, four bytes in UTF-8.
  const Case kCases[] = {
      {"%2541", "A"}, {"%252541", "%41"}, {"%e9", "\xC3\xA9"}, {"%C3%A9", "\xC3\x83\xC2\xA9"},
      {"%%41", "%A"}, {"x%4", "x%4"},     {"%41%42", "AB"},    {"none", "none"},
  };
  for (const Case& c : kCases) EXPECT_EQ(url_decode_content(c.in), c.want) << c.in;
}

TEST(DecodingPasses, PhpIntAndXor) {
  struct IntCase {
    std::string_view text;
    int64_t want;
  };
  // A leading 0 means octal (0101 is 64 + 1), and malformed or overflowing text gives 0.
  const IntCase kInts[] = {
      {"0x", 0},    {"09", 0},    {"ff", 0},
      {"0X1F", 31}, {"0101", 65}, {" 65 ", 65},
      {"-5", -5},   {"", 0},      {"99999999999999999999", 0},
      {"0", 0},
  };
  for (const IntCase& c : kInts) EXPECT_EQ(parse_php_int(c.text), c.want) << c.text;
  // An empty operand counts as 0. In the last case 0x41^0x01 is 64, and 64^2 is 66.
  EXPECT_EQ(compute_xor_expression("65^1"), 64);
  EXPECT_EQ(compute_xor_expression("^65"), 65);
  EXPECT_EQ(compute_xor_expression("65^"), 65);
  EXPECT_EQ(compute_xor_expression("0x41^0x01^2"), 66);
}

TEST(DecodingPasses, ChrCalls) {
  const Case kCases[] = {
      {"chr(101)", "'e'"},      {"chr(0x41)", "'A'"},       {"chr(0101)", "'A'"},
      {"chr(65^1)", "'@'"},     {"chr(0)", "'?'"},          {"chr(300)", "'?'"},
      {"chr($x)", "chr($x)"},   {"chr(65+1)", "chr(65+1)"}, {"CHR ( 65 )", "'A'"},
      {"achr(65)", "achr(65)"}, {"chr(233)", "'\xC3\xA9'"}, {"no call", "no call"},
  };
  for (const Case& c : kCases) EXPECT_EQ(decode_chr_calls(c.in), c.want) << c.in;
}

TEST(DecodingPasses, RemoveStringConcat) {
  // Only the quotes next to the operator go, so unlike outer quotes survive as they were.
  const Case kCases[] = {
      {"'ev' . 'al'", "'eval'"},
      {"\"a\"+'b'", "\"ab'"},
      {"$a . $b", "$a . $b"},
      {"'a'.'b'.'c'", "'abc'"},
      {"x", "x"},
  };
  for (const Case& c : kCases) EXPECT_EQ(remove_string_concat(c.in), c.want) << c.in;
}

TEST(HtmlEntities, DecodeSingle) {
  const Case kCases[] = {
      {"&amp;", "&"},
      {"&#x41;", "A"},
      {"&#X65;", "e"},
      {"&#101;", "e"},
      {"&# 101 ;", "e"},
      {"&#0;", std::string(1, '\0')},
      {"&#xD800;", "&#xD800;"},
      {"&#1114112;", "&#1114112;"},
      {"&#99999999999;", "&#99999999999;"},
      {"&Alpha;", "\xCE\x91"},
      {"&alpha;", "\xCE\xB1"},
      {"&ALPHA;", "&ALPHA;"},
      {"&Sigma;", "\xCE\xA3"},
      {"&omega;", "\xCF\x89"},
      {"&Eacute;", "\xC3\xA9"},
      {"&AMP;", "&"},
      {"&sigmaf;", "&sigmaf;"},
      {"&hearts;", "&hearts;"},
      {"&trade;", "\xE2\x84\xA2"},
      {"&at;", "@"},
      {"amp;", "amp;"},
      {"&;", "&;"},
  };
  for (const Case& c : kCases) EXPECT_EQ(decode_single_entity(c.in), c.want) << c.in;
}

TEST(HtmlEntities, DecodeRepeatedly) {
  auto layered = [](int amps) {
    std::string s = "&";
    for (int i = 0; i < amps; ++i) s += "amp;";
    return s + "lt;";
  };
  // Each pass peels one layer. Nine layers take nine passes and lt; the tenth, so with ten layers
  // the text still holds a reference when the passes run out.
  const Case kCases[] = {
      {"&amp;lt;", "<"},
      {layered(9), "<"},
      {layered(10), "&lt;"},
      {"&amp ;", "&"},
      {"&nbsp;&NBSP;", "  "},
      {"&amp", "&amp"},
      {"&" + std::string(21, 'a') + ";", "&" + std::string(21, 'a') + ";"},
      {"a & b", "a & b"},
      {"&#101;val", "eval"},
  };
  for (const Case& c : kCases) EXPECT_EQ(decode_html_entities(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace scanner::normalize
