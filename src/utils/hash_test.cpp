/*
 * Checks the digests, the normalized SHA-1, the CRC-32 and the hex helpers. Known values pin the
 * basic functions, and the streaming hashers are then compared with the one-shot functions over
 * many piece sizes. The normalized hash is also compared with the plain SHA-1 of text filtered
 * byte by byte in the test, so its buffering and its vector path are held to a simple reference.
 */
#include "utils/hash.hpp"

#include <gtest/gtest.h>

#include <string>

#include "utils/hex.hpp"

namespace utils {
namespace {

using namespace std::string_literals;

// SHA-1 of no bytes at all, used both for the one-shot function and for a hasher that was never
// updated.
constexpr const char* kEmptySha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

TEST(Hash, KnownDigests) {
  EXPECT_EQ(sha1_hex(""), kEmptySha1);
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

// The limits of the kept range are 0x21 and 0x7F: space (0x20) goes, DEL (0x7F) stays, and both
// bytes of a UTF-8 "é" go because they are above 0x7F.
TEST(Hash, Sha1NormalizedDropsSpaceControlAndNonAscii) {
  struct Case {
    std::string in;
    std::string same_as;  // sha1_hex of this
  };
  const Case kCases[] = {
      {" \t\n", ""},
      {"a b", "ab"},
      {"\xC3\xA9"s, ""},
      {"~\x7F"s, "~\x7F"s},
      {"\x01<?php\r\n eval ( $x ) ;\x80\xFF"s, "<?phpeval($x);"},
  };
  for (const auto& c : kCases) EXPECT_EQ(sha1_normalized(c.in), sha1_hex(c.same_as));
  // Longer than the internal buffer.
  std::string big;
  std::string kept;
  // This makes 60000 input bytes of which 20000 are kept, so the 4096-byte buffer has to be
  // flushed several times.
  for (int i = 0; i < 20000; ++i) {
    big += "x \n";
    kept += "x";
  }
  EXPECT_EQ(sha1_normalized(big), sha1_hex(kept));
}

// Every byte value, at lengths around the internal buffer's, against a plain filter.
TEST(Hash, Sha1NormalizedKeepsExactlyTheBytes21To7FAtEveryLength) {
  // 40 rounds of 256 values give 10240 bytes; 95 values of each round are kept, 3800 in all.
  std::string all;
  for (int i = 0; i < 40; ++i) {
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  }
  for (size_t len : {size_t{0}, size_t{1}, size_t{255}, size_t{4095}, size_t{4096}, size_t{4097},
                     size_t{8192}, all.size()}) {
    const std::string_view in(all.data(), len);
    std::string kept;
    for (char c : in) {
      // Plain char may be signed, and bytes from 0x80 up would then compare as negative numbers.
      const auto u = static_cast<unsigned char>(c);
      if (u >= 0x21 && u <= 0x7F) kept.push_back(c);
    }
    EXPECT_EQ(sha1_normalized(in), sha1_hex(kept)) << len;
  }
}

// Given in pieces of every awkward size, over text that is all kept, all dropped or mixed, the
// hash is the one of the whole text.
TEST(Hash, Sha1NormalizedHasherOverPieces) {
  std::string mixed;
  // One round in seven adds four bytes that are all dropped; the others add three that are all
  // kept.
  for (int i = 0; i < 3000; ++i) mixed += (i % 7 == 0) ? "\t\xC3\xA9 " : "ab{";
  const std::string kTexts[] = {std::string(20000, 'k'), std::string(9000, ' '), mixed};
  // The sizes lie around 16, the width of a vector group, and 4096, the size of the buffer, so
  // pieces end just before, on and just after both limits.
  const size_t kPieces[] = {1, 7, 15, 16, 17, 31, 4095, 4096, 4097};
  for (const auto& text : kTexts) {
    const std::string want = sha1_normalized(text);
    for (size_t piece : kPieces) {
      Sha1NormalizedHasher h;
      for (size_t at = 0; at < text.size(); at += piece) {
        h.update(std::string_view(text).substr(at, piece));
      }
      EXPECT_EQ(h.finish_hex(), want) << piece;
    }
  }
  // The loop above compares the hasher only with sha1_normalized, which uses the same hasher; this
  // filter ties the result to an independent one.
  std::string kept;
  for (char c : mixed) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x21 && u <= 0x7F) kept.push_back(c);
  }
  EXPECT_EQ(sha1_normalized(mixed), sha1_hex(kept));
  EXPECT_EQ(sha1_normalized(std::string(20000, 'k')), sha1_hex(std::string(20000, 'k')));
}

// The plain digests over pieces (a file read in chunks) are those of the whole text.
TEST(Hash, PlainHashersOverPieces) {
  std::string text(200000, 'x');
  // Varying every thirteenth byte makes the pieces differ, so a lost or swapped piece would change
  // the digest.
  for (size_t i = 0; i < text.size(); i += 13) text[i] = static_cast<char>(i % 251);
  for (size_t piece : {size_t{1}, size_t{4096}, size_t{65536}, text.size()}) {
    Sha1Hasher h1;
    Sha256Hasher h256;
    for (size_t at = 0; at < text.size(); at += piece) {
      h1.update(std::string_view(text).substr(at, piece));
      h256.update(std::string_view(text).substr(at, piece));
    }
    EXPECT_EQ(h1.finish(), sha1(text)) << piece;
    EXPECT_EQ(h256.finish(), sha256(text)) << piece;
  }
  Sha1Hasher empty;
  EXPECT_EQ(hex::encode(empty.finish()), kEmptySha1);
}

TEST(Hex, EncodeDigests) {
  Sha1Digest d1{};
  d1[0] = 0x0A;
  d1[19] = 0xFF;
  EXPECT_EQ(hex::encode(d1),
            "0a00000000000000000000000000000000000"
            "0ff");
  EXPECT_EQ(hex::encode(sha256("abc")).size(), 64u);
  EXPECT_EQ(hex::encode_bytes("\x01\xab"s), "01ab");
}

TEST(Hex, Decode) {
  struct Case {
    std::string in;
    std::optional<std::vector<std::uint8_t>> want;
  };
  // The two bytes of "é" pass the length check and fail as digits. Empty input gives an empty
  // vector, which is not the same as nullopt.
  const Case kCases[] = {
      {"0aFf", std::vector<std::uint8_t>{0x0A, 0xFF}},
      {"abc", std::nullopt},
      {"zz", std::nullopt},
      {"0g", std::nullopt},
      {"\xC3\xA9"s, std::nullopt},
      {"", std::vector<std::uint8_t>{}},
  };
  for (const auto& c : kCases) EXPECT_EQ(hex::decode(c.in), c.want) << c.in;
}

TEST(Crc32, KnownValues) {
  EXPECT_EQ(crc32(""), 0u);
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
  // An embedded zero byte counts as data, so the length must come from the view and not from a
  // terminator.
  EXPECT_EQ(crc32("a"s + '\0' + "b"), crc32(std::string_view("a\0b", 3)));
}

TEST(HexDigit, Values) {
  static_assert(hex::digit_value('0') == 0 && hex::digit_value('9') == 9);
  static_assert(hex::digit_value('a') == 10 && hex::digit_value('F') == 15);
  // These include the direct neighbours of the accepted ranges: '/' and ':' around the digits, '@'
  // and 'G' around A to F, '`' and 'g' around a to f.
  for (const char c : std::string("gG/:@`\0 x"s)) {
    EXPECT_EQ(hex::digit_value(c), -1) << static_cast<int>(c);
    EXPECT_FALSE(hex::is_digit(c));
  }
}

}  // namespace
}  // namespace utils
