/*
 * Pins the number and text helpers to fixed results, mostly at the edges where a small change
 * would show: signed zero, the ends of the 64-bit range, halves in rounding, and texts that are
 * almost valid. Tables and loops print the failing input, since a bare mismatch would not say
 * which case broke.
 */
#include "php_vm_builtins/scalar_core.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace php_vm::builtins::scalar {
namespace {

TEST(FloatPlainText, ShortestWithoutExponent) {
  // A null want skips the text comparison: 1.5e300 takes 301 digits and 5e-324 has 323 zeros after
  // the point, so only the missing exponent and the round trip are checked.
  struct Case {
    double value;
    const char* want;
  } const kCases[] = {
      {1.0, "1"},
      {0.1, "0.1"},
      {1e21, "1000000000000000000000"},
      {-0.0, "-0"},
      {0.0, "0"},
      {-2.5, "-2.5"},
      {1e-7, "0.0000001"},
      {123456.789, "123456.789"},
      {1.5e300, nullptr},
      {5e-324, nullptr},
  };
  for (const auto& c : kCases) {
    const std::string text = float_plain_text(c.value);
    if (c.want != nullptr) {
      EXPECT_EQ(text, c.want);
    }
    EXPECT_EQ(text.find('e'), std::string::npos) << text;
    // Always reads back as the same double.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), c.value) << text;
  }
}

TEST(ParseFloatText, WholeTextGrammar) {
  EXPECT_EQ(parse_float_text("1.5"), 1.5);
  EXPECT_EQ(parse_float_text("-2e3"), -2000.0);
  EXPECT_EQ(parse_float_text(".5"), 0.5);
  EXPECT_EQ(parse_float_text("5."), 5.0);
  EXPECT_EQ(parse_float_text("INF"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_float_text("-Infinity"), -std::numeric_limits<double>::infinity());
  // NaN never equals itself, so isnan has to do the check.
  EXPECT_TRUE(std::isnan(*parse_float_text("nan")));
  EXPECT_EQ(parse_float_text("1e400"), std::numeric_limits<double>::infinity());
  for (const char* bad : {"", " 1", "1 ", "1e", ".", "+", "0x10", "1.2.3", "nan(1)", "1,5"}) {
    EXPECT_EQ(parse_float_text(bad), std::nullopt) << bad;
  }
}

TEST(ParseDecimalI64, DigitsOnly) {
  EXPECT_EQ(parse_decimal_i64("+42"), 42);
  EXPECT_EQ(parse_decimal_i64("-9223372036854775808"), INT64_MIN);
  // One past the largest int64, while the line above sits exactly on the smallest.
  EXPECT_EQ(parse_decimal_i64("9223372036854775808"), std::nullopt);
  EXPECT_EQ(parse_decimal_i64("1.5"), std::nullopt);
  EXPECT_EQ(parse_decimal_i64(""), std::nullopt);
  EXPECT_EQ(parse_decimal_i64(" 5"), std::nullopt);
  EXPECT_EQ(parse_decimal_i64("ff"), std::nullopt);
}

TEST(IntegerPowers, ExactOrNothing) {
  EXPECT_EQ(exact_int_pow(2, 10), 1024);
  EXPECT_EQ(exact_int_pow(0, 0), 1);
  EXPECT_EQ(exact_int_pow(-3, 3), -27);
  EXPECT_EQ(exact_int_pow(2, 62), std::int64_t{1} << 62);
  // (-2)^63 is exactly the smallest int64; 2^63 is one more than the largest.
  EXPECT_EQ(exact_int_pow(-2, 63), INT64_MIN);
  EXPECT_EQ(exact_int_pow(2, 63), std::nullopt);
  EXPECT_EQ(exact_int_pow(2, 64), std::nullopt);
  EXPECT_EQ(exact_int_pow(2, -1), std::nullopt);
  EXPECT_EQ(exact_int_pow(1, 63), 1);
}

TEST(Round, HalvesAwayFromZeroWithoutCorrection) {
  // 1.005 is stored slightly low, so times 100 it stays under 100.5 and rounds to 100.
  EXPECT_EQ(round_to_precision(1.005, 2), 1.0);
  EXPECT_EQ(round_to_precision(2.5, 0), 3.0);
  EXPECT_EQ(round_to_precision(-2.5, 0), -3.0);
  EXPECT_EQ(round_to_precision(1234.5678, -2), 1200.0);
  // Here the product comes out as 505.5, so the half rounds up to 506.
  EXPECT_EQ(round_to_precision(5.055, 2), 5.06);
  EXPECT_EQ(round_to_precision(3.7, 0), 4.0);
}

// "42abc" is hex throughout, 0x42ABC = 273084, and "255" is 0x255 = 597. In "-0x10" the sign
// stands before the prefix, so nothing is stripped and the read fails.
TEST(IntvalWithBase, PrefixesAndFallbacks) {
  struct Case {
    const char* text;
    std::int64_t base;
    std::int64_t want;
  } const kCases[] = {
      {"ff", 16, 255},         {"0x1A", 16, 26}, {"42abc", 16, 273084}, {"12xyz", 16, 0},
      {"0777", 8, 511},        {"0b101", 2, 5},  {"12", 36, 12},        {"z", 36, 0},
      {"255", 16, 597},        {"1.5", 16, 0},   {"1e3", 0, 1000},      {" 1f ", 16, 31},
      {"-0x10", 16, 0},        {"-10", 16, -16}, {"", 16, 0},           {"0x0x1", 16, 1},
      {"1e400", 0, INT64_MAX}, {"nan", 7, 0},    {"-2.9", 3, -2},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(intval_with_base(c.text, c.base), c.want) << c.text << " " << c.base;
  }
}

TEST(DottedIpv4, FilterRules) {
  EXPECT_EQ(parse_dotted_ipv4("192.168.001.010"), 0xC0A8010Au);
  EXPECT_TRUE(parse_dotted_ipv4("+1.2.3.4"));
  // "1.2.3." has four parts, but the last one is empty.
  for (const char* bad : {"256.1.1.1", "1.2.3", "1.2.3.4.5", "::1", "-1.2.3.4", "1.2.3.", ""}) {
    EXPECT_FALSE(parse_dotted_ipv4(bad)) << bad;
  }
}

TEST(UnserializeUnescape, HexPairsOnly) {
  EXPECT_EQ(unserialize_unescape("\\41"), "A");
  EXPECT_EQ(unserialize_unescape("a\\4"), "a\\4");
  // g is no hex digit, so the first backslash stays; 7e is byte 126, the tilde.
  EXPECT_EQ(unserialize_unescape("\\4g\\7e"), "\\4g~");
  EXPECT_EQ(unserialize_unescape("\\41\\"), "A\\");
}

TEST(SaturatingInt, Bounds) {
  EXPECT_EQ(saturating_int(1e300), INT64_MAX);
  EXPECT_EQ(saturating_int(-1e300), INT64_MIN);
  EXPECT_EQ(saturating_int(std::nan("")), 0);
  EXPECT_EQ(saturating_int(-3.99), -3);
}

}  // namespace
}  // namespace php_vm::builtins::scalar
