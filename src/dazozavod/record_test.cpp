#include "dazozavod/record.hpp"

#include <gtest/gtest.h>

#include "dazozavod/key.hpp"
#include "dazozavod/verdict.hpp"

namespace dazozavod::record {
namespace {

using verdict::Verdict;

Sha256 digest_of(std::uint8_t fill) {
  Sha256 d;
  d.fill(fill);
  return d;
}

// The bytes of a plain-layout value, built by hand.
std::string plain_value(std::uint64_t last, std::uint8_t code, std::uint8_t fill,
                        std::string_view name) {
  std::string v;
  for (int b = 0; b < 8; ++b) v += static_cast<char>((last >> (8 * b)) & 0xff);
  v += static_cast<char>(code);
  v.append(32, static_cast<char>(fill));
  std::string prefix(name.substr(0, 10));
  prefix.resize(10, '\0');
  v += prefix;
  v += name;
  return v;
}

TEST(DazozAvodRecord, LayoutAndRoundTrip) {
  struct Case {
    std::string name;
    std::optional<Finding> finding;
    std::size_t size;
    std::string prefix;
  };
  const Case kCases[] = {
      {"", std::nullopt, 51, ""},
      {"abc", std::nullopt, 54, "abc"},
      {"SMW-SUS-123456-php", std::nullopt, 69, "SMW-SUS-12"},
      {"unknown", Finding{1, 0xa4cddb18}, 51 + 7 + 7, "unknown"},
      {"", Finding{2, 7}, 58, ""},
  };
  for (const auto& c : kCases) {
    const auto r = DazozAvodRecord::make(Verdict::RX_MALWARE, digest_of(0xab), c.name,
                                         0x0102030405060708ull, c.finding);
    const std::string v = r.serialize();
    EXPECT_EQ(v.size(), c.size) << c.name;
    EXPECT_EQ(r.prefix_text(), c.prefix) << c.name;
    if (!c.finding) {
      EXPECT_EQ(v, plain_value(0x0102030405060708ull, 7, 0xab, c.name));
    }
    auto back = DazozAvodRecord::deserialize(v);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, r) << c.name;
  }
}

TEST(DazozAvodRecord, PrefixIsCutInsideAMultiByteCharacter) {
  // Nine ASCII bytes and a two-byte character: the prefix ends inside it and is not UTF-8.
  const auto r = DazozAvodRecord::make(Verdict::RX_SUSPICIOUS, {}, "123456789\xc3\xa9", 0);
  EXPECT_EQ(r.name_prefix[9], 0xc3);
  EXPECT_EQ(r.prefix_text(), "");
}

TEST(DazozAvodRecord, DecodeErrors) {
  struct Case {
    std::string value;
    std::string message;
  };
  const Case kCases[] = {
      {std::string(50, '\0'), "Record too short: 50 bytes, minimum 51"},
      {"", "Record too short: 0 bytes, minimum 51"},
      {plain_value(1, 15, 0, ""), "Invalid verdict byte: 15"},
      {plain_value(1, 255, 0, "x"), "Invalid verdict byte: 255"},
  };
  for (const auto& c : kCases) {
    auto r = DazozAvodRecord::deserialize(c.value);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, utils::ErrorKind::InvalidData);
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(DazozAvodRecord, PlainRecordsOfOtherWritersStayReadable) {
  // A 51-byte value has an empty name; a name that merely contains a zero byte is no trailer.
  auto empty = DazozAvodRecord::deserialize(plain_value(9, 9, 1, ""));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->verdict, Verdict::RX_GOOD);
  EXPECT_EQ(empty->signature_name, "");
  EXPECT_FALSE(empty->finding);
  const std::string odd("name\0with-zero-inside", 21);
  auto named = DazozAvodRecord::deserialize(plain_value(9, 13, 1, odd));
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->signature_name, odd);
  EXPECT_FALSE(named->finding);
  EXPECT_EQ(named->last_scan, 9u);
  EXPECT_EQ(named->sha256, digest_of(1));
}

TEST(Verdict, Names) {
  EXPECT_EQ(verdict::to_string(Verdict::NEW_FILE), "NEW_FILE");
  EXPECT_EQ(verdict::to_string(Verdict::RX_GOOD), "RX_GOOD");
  EXPECT_EQ(verdict::to_string(Verdict::RX_SUSPICIOUS_IGNORED), "RX_SUSPICIOUS_IGNORED");
  EXPECT_EQ(verdict::from_byte(14), Verdict::RX_SUSPICIOUS_IGNORED);
  EXPECT_FALSE(verdict::from_byte(15));
}

TEST(ComputeKey, HashJoinedWithInode) {
  struct Case {
    std::string path;
    std::uint64_t inode;
    std::int64_t key;
  };
  const Case kCases[] = {
      {"a", 7, 1776707},
      {"a", 1'000'000'007ull, 1776707},
      {"", 0, 53810},
      {"a", 0, 1776700},
  };
  for (const auto& c : kCases) EXPECT_EQ(key::compute_key(c.path, c.inode), c.key) << c.path;
  // Invalid UTF-8 hashes as its replacement character, and the largest key fits.
  EXPECT_EQ(key::compute_key("\xff", 1), key::compute_key("\xef\xbf\xbd", 1));
  EXPECT_GT(key::compute_key(std::string(200, '\xfe'), 999'999'999), 0);
  EXPECT_EQ(key::key_bytes(1776707), std::string("\x43\x1c\x1b\x00\x00\x00\x00\x00", 8));
}

}  // namespace
}  // namespace dazozavod::record
