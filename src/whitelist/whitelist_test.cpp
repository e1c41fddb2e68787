/*
 * Writes whitelist databases and ignore lists into a temporary directory, loads them and checks
 * lookups, counts, log lines and error texts. build_whitelist() produces the binary layout from
 * hex digests, and one test then alters its bytes to get a bucket with a torn record. Where log
 * lines matter, a LogCapture is created before the load that writes them. The environment test
 * changes PATH_IGN_SUS for the whole process, so it removes the variable at the end.
 */
#include "whitelist/whitelist.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "utils/hex.hpp"

namespace whitelist {
namespace {

namespace fs = std::filesystem;

using test_support::LogCapture;
using test_support::TempDir;

// Needs valid, non-empty hex: the decode result is dereferenced without a test.
std::string digest_bytes(std::string_view hex) {
  auto d = utils::hex::decode(hex);
  return std::string(d->begin(), d->end());
}

// Builds a whitelist file from digests (hex), sorted per bucket as the host tools write it.
std::string build_whitelist(std::vector<std::string> hexes) {
  std::array<std::vector<std::string>, 256> buckets;
  for (const auto& h : hexes) {
    std::string d = digest_bytes(h);
    // Without the cast a first byte such as 0xff could be a negative index where char is signed.
    buckets[static_cast<unsigned char>(d[0])].push_back(d);
  }
  std::string header(1024, '\0');
  std::string body;
  for (int i = 0; i < 256; ++i) {
    // std::string compares its characters as unsigned bytes, the same order the lookup's memcmp
    // expects.
    std::sort(buckets[i].begin(), buckets[i].end());
    std::uint32_t len = buckets[i].size() * 20;
    // Lowest byte first: two digests make 40 bytes, stored as 28 00 00 00 in hex.
    for (int k = 0; k < 4; ++k) header[i * 4 + k] = static_cast<char>((len >> (8 * k)) & 0xFF);
    for (const auto& d : buckets[i]) body += d;
  }
  return header + body;
}

TEST(WhitelistDb, LooksUpDigestsInTheirBucket) {
  TempDir dir;
  // a and b share bucket 0x3a and are passed in descending order, so the lookups also depend on
  // the sort; c lands in the last bucket, 255.
  const std::string a = "3a" + std::string(38, '1');
  const std::string b = "3a" + std::string(38, '0');
  const std::string c = "ff" + std::string(38, 'e');
  const auto p = dir.write("wl.db", build_whitelist({a, b, c}));
  LogCapture log;
  auto db = WhitelistDb::load(p);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  EXPECT_EQ(db->record_count(), 3u);
  EXPECT_TRUE(log.contains("Loaded 3 known files from"));

  struct Case {
    std::string hex;
    bool found;
  } cases[] = {
      {a, true},
      {b, true},
      {c, true},
      {"3A" + std::string(38, '1'), true},   // upper-case hex decodes too
      {"3a" + std::string(38, '2'), false},  // same bucket, absent
      {"00" + std::string(38, '0'), false},  // empty bucket
      {a.substr(0, 39), false},              // 39 characters
      {a + "00", false},                     // 21 bytes
      {"zz" + std::string(38, '0'), false},  // not hex
  };
  for (const auto& c2 : cases) EXPECT_EQ(db->contains(c2.hex), c2.found) << c2.hex;
}

TEST(WhitelistDb, HeaderOnlyFileHoldsNothing) {
  TempDir dir;
  const auto p = dir.write("wl.db", std::string(1024, '\0'));
  auto db = WhitelistDb::load(p);
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(db->record_count(), 0u);
  EXPECT_FALSE(db->contains(std::string(40, '0')));
}

TEST(WhitelistDb, PartialTrailingRecordIsNeverSeen) {
  TempDir dir;
  const std::string a = "10" + std::string(38, '1');
  std::string file = build_whitelist({a});
  // Bucket 0x10 claims 30 bytes: one record and a 10-byte stub.
  file[0x10 * 4] = 30;
  file += std::string(10, '\x10');
  const auto p = dir.write("wl.db", file);
  // The file has 1024 + 20 + 10 = 1054 bytes, so the 30 claimed bytes can be read and the load
  // succeeds. The lookup then searches 30 / 20 = 1 record and leaves the stub out.
  auto db = WhitelistDb::load(p);
  ASSERT_TRUE(db.has_value());
  EXPECT_TRUE(db->contains(a));
  EXPECT_FALSE(db->contains("10" + std::string(18, '1') + std::string(20, '0')));
}

TEST(WhitelistDb, LoadErrors) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string content;
    bool create;
    std::string message;
  } cases[] = {
      {"missing.db", "", false, "Failed to open whitelist database: \""},
      {"short.db", std::string(1000, '\0'), true, "Failed to read whitelist header"},
      {"chunk.db", std::string(4, '\0') + std::string("\x28\0\0\0", 4) + std::string(1016, '\0'),
       true, "Failed to read whitelist chunk 1"},
  };
  // chunk.db is a complete header whose entry 1 claims 40 bytes. That is below the file size of
  // 1024, so the length check passes and the error comes from the read that finds no data.
  for (const auto& c : cases) {
    const fs::path p = c.create ? dir.write(c.name, c.content) : dir.path() / c.name;
    auto db = WhitelistDb::load(p);
    ASSERT_FALSE(db.has_value()) << c.name;
    // rfind from position 0 is a prefix test; the open error goes on with the quoted path.
    EXPECT_EQ(db.error().message.rfind(c.message, 0), 0u) << db.error().message;
    EXPECT_FALSE(OptionalWhitelist::load_if_exists(p).has_value());
  }
}

TEST(IgnoreHashList, StoresTrimmedNonCommentLinesOnce) {
  TempDir dir;
  const std::string h(64, 'a');
  // h appears once with spaces and a CRLF ending and once bare; after trimming both are the same
  // entry, so two hashes remain out of three lines.
  const auto p = dir.write(
      "ign.txt", "# comment\n\n  " + h + "  \r\n" + h + "\n" + std::string(64, 'B') + "\n");
  LogCapture log;
  auto list = IgnoreHashList::load(p);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), 2u);
  EXPECT_TRUE(list->contains(h));
  // Stored as written: upper-case lines load but a lower-case digest never meets them.
  EXPECT_FALSE(list->contains(std::string(64, 'b')));
  EXPECT_TRUE(log.contains("Loaded 2 ignore hashes from"));
}

TEST(IgnoreHashList, DefaultFollowsEnvironment) {
  TempDir dir;
  const std::string h(64, 'c');
  const auto good = dir.write("ign.txt", h + "\n");
  // The first line is valid, but the second is not UTF-8, and the failed load discards both: the
  // expected size is 0.
  const auto bad = dir.write("bad.txt", h + "\n\xff\xfe\n");
  struct Case {
    fs::path path;
    size_t size;
    std::string log;
  } cases[] = {
      {good, 1, "Loaded 1 ignore hashes"},
      {dir.path() / "missing.txt", 0, "Ignore-hashes file not found at"},
      {bad, 0, "Could not load ignore-hashes from"},
  };
  for (const auto& c : cases) {
    setenv("PATH_IGN_SUS", c.path.c_str(), 1);
    // A new capture for each case, so that a line logged by an earlier case cannot satisfy this
    // one.
    LogCapture log;
    auto list = IgnoreHashList::load_default();
    EXPECT_EQ(list.size(), c.size) << c.path;
    EXPECT_TRUE(log.contains(c.log)) << c.path;
  }
  // Otherwise later tests in this process would inherit a path inside the temporary directory.
  unsetenv("PATH_IGN_SUS");
}

}  // namespace
}  // namespace whitelist
