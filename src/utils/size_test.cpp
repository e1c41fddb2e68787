/*
 * Runs parse_size over one table of accepted texts and one of rejected texts, then pins the
 * wording of the errors. The tables hold both sides of the 64-bit limits, so a change to the order
 * of the suffix, digit and range checks tends to show here.
 */
#include "utils/size.hpp"

#include <gtest/gtest.h>

namespace utils {
namespace {

TEST(ParseSize, AcceptedTexts) {
  struct Case {
    const char* text;
    std::uint64_t want;
  };
  // The last two rows are the largest values that fit, without a unit and with G; one more G would
  // be 2^64.
  const Case kCases[] = {
      {"1G", 1073741824ull},
      {"1g", 1073741824ull},
      {"1GB", 1073741824ull},
      {"1gb", 1073741824ull},
      {" 1G ", 1073741824ull},
      {"650K", 665600},
      {"100M", 104857600},
      {"1048576", 1048576},
      {"+5k", 5120},
      {"0", 0},
      {"7B", 7},
      {"2mB", 2097152},
      {"\t3K\n", 3072},
      {"18446744073709551615", UINT64_MAX},
      {"17179869183G", 17179869183ull << 30},
  };
  for (const auto& c : kCases) {
    auto r = parse_size(c.text);
    // Stops the test before `*r`, which is undefined on an error.
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(ParseSize, RejectedTexts) {
  struct Case {
    const char* text;
    SizeParseError want;
  };
  // "1KiB" loses its B, but "i" is no unit letter, so "1Ki" fails at the digit check. The last
  // three rows separate a product that is too large (Overflow) from digits that already exceed 64
  // bits (InvalidNumber).
  const Case kCases[] = {
      {"", SizeParseError::Empty},
      {"   ", SizeParseError::Empty},
      {"K", SizeParseError::InvalidNumber},
      {"B", SizeParseError::InvalidNumber},
      {"KB", SizeParseError::InvalidNumber},
      {"MB", SizeParseError::InvalidNumber},
      {"-1", SizeParseError::InvalidNumber},
      {"1.5G", SizeParseError::InvalidNumber},
      {"10 K", SizeParseError::InvalidNumber},
      {"1T", SizeParseError::InvalidNumber},
      {"1KiB", SizeParseError::InvalidNumber},
      {"abc", SizeParseError::InvalidNumber},
      {"+", SizeParseError::InvalidNumber},
      {"++1", SizeParseError::InvalidNumber},
      {"17179869184G", SizeParseError::Overflow},
      {"18446744073709551616", SizeParseError::InvalidNumber},
      {"123456789012345678901", SizeParseError::InvalidNumber},
  };
  for (const auto& c : kCases) {
    auto r = parse_size(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.want) << c.text;
  }
}

// Whole strings are compared, so rewording a message needs a matching change here.
TEST(ParseSize, ErrorTexts) {
  EXPECT_EQ(to_string(SizeParseError::Empty), "Empty size string");
  EXPECT_EQ(to_string(SizeParseError::InvalidNumber), "Invalid number in size string");
  EXPECT_EQ(to_string(SizeParseError::Overflow), "Size value overflow");
  EXPECT_EQ(debug_name(SizeParseError::Overflow), "Overflow");
}

}  // namespace
}  // namespace utils
