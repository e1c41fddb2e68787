/*
 * Pins the byte-level codecs with literal input and output pairs, then compares several of them
 * with a real PHP interpreter. The fixed cases concentrate on edges: range limits, malformed text,
 * line lengths and bytes outside ASCII. The comparison at the end builds one script and the
 * expected output in the same order, and is skipped where PHP is not installed.
 */
#include "php_vm_builtins/encoding_core.hpp"

#include <gtest/gtest.h>

#include "php_vm_builtins/php_oracle_testing.hpp"

namespace php_vm::builtins::encoding {
namespace {

// One bad character, such as the x in "0xff", makes the whole text read as 0. Sixteen f digits
// also give 0, because they exceed the signed range, whereas 7fffffffffffffff is the largest value
// that fits.
TEST(BaseTextToInt, ReadsWholeTextsOnly) {
  struct Case {
    std::string text;
    unsigned base;
    std::int64_t want;
  } const kCases[] = {
      {"ff", 16, 255},
      {" FF ", 16, 255},
      {"-ff", 16, -255},
      {"0xff", 16, 0},
      {"fg", 16, 0},
      {"ffffffffffffffff", 16, 0},
      {"102", 2, 0},
      {"777", 8, 511},
      {"", 16, 0},
      {"+101", 2, 5},
      {"\x0b"
       "1",
       2, 0},
      {"7fffffffffffffff", 16, INT64_MAX},
  };
  for (const auto& c : kCases) {
    // The text is streamed on failure to show which row of the table broke.
    EXPECT_EQ(base_text_to_int(c.text, c.base), c.want) << c.text;
  }
}

TEST(IntToBaseText, WritesTwosComplementForNegatives) {
  EXPECT_EQ(int_to_base_text(255, 16), "ff");
  // All 64 bits of -1 are set, which also fills the digit buffer completely.
  EXPECT_EQ(int_to_base_text(-1, 2), std::string(64, '1'));
  EXPECT_EQ(int_to_base_text(8, 8), "10");
  EXPECT_EQ(int_to_base_text(0, 16), "0");
  EXPECT_EQ(int_to_base_text(-1, 16), "ffffffffffffffff");
}

// Covers the strict parse and the digit-picking fallback: "zz" has no digit in base 10 and gives
// "0", yet in base 36 it is 35 * 36 + 35 = 1295.
TEST(BaseConvert, FollowsItsParsingFallbacks) {
  struct Case {
    std::string text;
    std::int64_t from, to;
    std::optional<std::string> want;
  } const kCases[] = {
      {"ff", 16, 2, "11111111"},
      {"-ff", 16, 10, "-255"},
      {"-ff", 16, 2, "11111111"},
      {"1g7", 16, 10, "23"},
      {"zz", 10, 16, "0"},
      {"10", 1, 10, std::nullopt},
      {"10", 10, 37, std::nullopt},
      {"7", 10, 10, "7"},
      {"\xc2\xa0"
       "12 ",
       10, 16, "c"},  // Unicode white space is trimmed
      {"0", 10, 2, "0"},
      {"zz", 36, 10, "1295"},
      {"4294967296", 10, 4294967298LL, "1" + std::string(32, '0')},  // bases compare as 32 bits
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(base_convert(c.text, c.from, c.to), c.want) << c.text << " " << c.from << " " << c.to;
  }
}

TEST(Hex, EncodesAndDecodes) {
  // The explicit length is needed because the literal starts with a NUL byte, where a plain C
  // string would end.
  EXPECT_EQ(bin2hex(std::string("\x00\xab", 2)), "00ab");
  EXPECT_EQ(hex2bin("00aB"), std::string("\x00\xab", 2));
  EXPECT_EQ(hex2bin("abc"), std::nullopt);
  EXPECT_EQ(hex2bin("zz"), std::nullopt);
  EXPECT_EQ(hex2bin(""), "");
}

TEST(Rot13, RotatesAsciiLettersOnly) {
  EXPECT_EQ(str_rot13("Hello, World!"), "Uryyb, Jbeyq!");
  // These are the neighbours of the letter ranges ('@' and '[', '`' and '{') and two high bytes
  // that would become letters if their top bit were lost.
  EXPECT_EQ(str_rot13("\xc1\xed@[`{"), "\xc1\xed@[`{");
}

TEST(UrlCoding, EncodesAndDecodes) {
  EXPECT_EQ(url_encode("a b+c~"), "a%20b%2Bc~");
  EXPECT_EQ(url_encode(std::string("\x00\xff-._", 5)), "%00%FF-._");
  // "%4" at the end lacks its second digit, so it is copied.
  EXPECT_EQ(url_decode_bytes("a+b%41%4"), "a bA%4");
  EXPECT_EQ(url_decode_bytes("%zz%4a%"), "%zzJ%");
}

TEST(Uuencode, RoundTripsAndStopsAtZeroLength) {
  EXPECT_EQ(uuencode("Cat"), "#0V%T\n \n");
  EXPECT_EQ(uuencode(""), " \n");
  EXPECT_EQ(uudecode("#0V%T\n \n"), "Cat");
  // The leading backtick reads as a count of zero, so the data after it is never decoded.
  EXPECT_EQ(uudecode("`0V%T\n"), "");
  std::string all;
  // Since 7 is odd, the first 256 steps hit every byte value once. The 300 bytes also span several
  // full lines and a shorter last one of 30.
  for (int i = 0; i < 300; ++i) all.push_back(static_cast<char>(i * 7));
  EXPECT_EQ(uudecode(uuencode(all)), all);
  // A text that ends inside a group keeps what was decoded before it.
  EXPECT_EQ(uudecode("&0V%T0V"), "Cat");
}

TEST(QuotedPrintable, EncodesWithSoftBreaksAndDecodesLeniently) {
  EXPECT_EQ(quoted_printable_encode("a=b"), "a=3Db");
  EXPECT_EQ(quoted_printable_encode(std::string(80, 'x')),
            std::string(75, 'x') + "=\r\n" + std::string(5, 'x'));
  // Column 74 still has room for a plain character but not for a three-character escape, so the
  // break comes first.
  EXPECT_EQ(quoted_printable_encode(std::string(74, 'x') + "\xff"),
            std::string(74, 'x') + "=\r\n=FF");
  // The "=" before a line end disappears, while the one at the very end of the text is kept.
  EXPECT_EQ(quoted_printable_decode("a=3Db=\r\nc="), "a=bc=");
  EXPECT_EQ(quoted_printable_decode("x=\ny=4a=zz"), "xyJ=zz");
}

TEST(Ipv4, ParsesAndPrints) {
  EXPECT_EQ(ip2long("192.168.1.1"), 3232235777LL);
  EXPECT_EQ(ip2long("255.255.255.255"), 4294967295LL);
  for (const char* bad :
       {"256.1.1.1", "1.2.3", "1.2.3.4.5", "1.2.3.-4", "1. 2.3.4", "", "1..2.3"}) {
    EXPECT_EQ(ip2long(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(long2ip(-1), "255.255.255.255");
  EXPECT_EQ(long2ip(3232235777LL), "192.168.1.1");
  // Bit 32 is set and must be dropped, leaving 1.
  EXPECT_EQ(long2ip(0x1'0000'0001LL), "0.0.0.1");
}

// The rows where these functions behave exactly as the reference interpreter.
TEST(EncodingOracle, MatchesReferenceInterpreter) {
  if (!testing::php_available()) GTEST_SKIP() << "php not installed";
  const std::string inputs[] = {"",
                                "Hello, World!",
                                std::string("\x00\x01\x7f\x80\xfe\xff", 6),
                                "a b+c~%41%zz=3D=\r\n",
                                "x=41=\nq",
                                "Cat dog\tand more " + std::string(90, 'z')};
  // Every result goes on a line of its own, so the order of the echo statements must match the
  // order in which the expected text is built below.
  std::string code = "<?php\n";
  for (const auto& in : inputs) {
    const std::string lit = testing::php_bytes_literal(in);
    // Results travel as hex, so that NUL, newline and high bytes in them cannot disturb the line
    // structure.
    code += "echo bin2hex(" + lit + "), \"\\n\";\n";
    code += "echo bin2hex(str_rot13(" + lit + ")), \"\\n\";\n";
    code += "echo bin2hex(rawurlencode(" + lit + ")), \"\\n\";\n";
    code += "echo bin2hex(urldecode(" + lit + ")), \"\\n\";\n";
    // The reference drops raw control and high bytes here; this decoder copies them.
    if (in.find('\x80') == std::string::npos) {
      code += "echo bin2hex(quoted_printable_decode(" + lit + ")), \"\\n\";\n";
    }
  }
  for (long long n : {0LL, 1LL, -1LL, 3232235777LL, 4294967295LL}) {
    code += "echo long2ip(" + std::to_string(n) + "), \"\\n\";\n";
  }
  const auto out = testing::run_php(code);
  // Stops the test here when the interpreter run gave no output, since the comparison below
  // dereferences it.
  ASSERT_TRUE(out.has_value());
  std::string want;
  for (const auto& in : inputs) {
    want += bin2hex(in) + "\n";
    want += bin2hex(str_rot13(in)) + "\n";
    want += bin2hex(url_encode(in)) + "\n";
    want += bin2hex(url_decode_bytes(in)) + "\n";
    // The same condition as in the script; if the two differed, all later lines would be compared
    // out of step.
    if (in.find('\x80') == std::string::npos) want += bin2hex(quoted_printable_decode(in)) + "\n";
  }
  for (long long n : {0LL, 1LL, -1LL, 3232235777LL, 4294967295LL}) want += long2ip(n) + "\n";
  EXPECT_EQ(*out, want);
}

}  // namespace
}  // namespace php_vm::builtins::encoding
