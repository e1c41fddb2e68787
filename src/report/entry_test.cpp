/*
 * Pins how entry_of fills an entry: first a plain field copy, then a table of awkward paths run
 * through both repair modes, with base64 on top of one of them.
 */
#include "report/entry.hpp"

#include <gtest/gtest.h>

#include <string>

namespace report {
namespace {

using scanner::detection::Detection;
using scanner::detection::DetectionKind;

TEST(DetectionEntry, CopiesTheDetection) {
  Detection d;
  d.path = "/w/a.php";
  d.signature_name = "Sig";
  // Four hex digits, so the expected id also shows the zero padding to eight.
  d.signature_id = 0x1234;
  d.offset = 7;
  d.size = 100;
  d.created = 1600000000;
  d.mtime = 1700000000;
  d.sha256 = std::string(64, 'a');
  d.sha1 = std::string(40, 'b');
  const DetectionEntry e = entry_of(d, 42);
  EXPECT_EQ(e.fn, "/w/a.php");
  EXPECT_EQ(e.sigid, "id_00001234");
  EXPECT_EQ(e.name, "Sig");
  EXPECT_EQ(e.pos, 7u);
  EXPECT_EQ(e.sz, 100u);
  EXPECT_EQ(e.ct, 1600000000);
  EXPECT_EQ(e.mt, 1700000000);
  EXPECT_EQ(e.et, 42);
  EXPECT_EQ(e.sha256, d.sha256);
  EXPECT_EQ(e.sha1, d.sha1);
}

TEST(DetectionEntry, PathText) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string path;
    EntryOptions options;
    std::string want;
  };
  // E2 82 begins a three-byte character whose last byte is missing: the default repair gives one
  // U+FFFD for the pair, the per-byte one gives two. "77+9" encodes EF BF BD, whereas the raw FF
  // would encode as "/w==".
  const Case kCases[] = {
      {"/w/\xE2\x82.php", {}, "/w/" + r + ".php"},
      {"/w/\xE2\x82.php", {utils::Utf8Repair::kPerByte, false}, "/w/" + r + r + ".php"},
      {"/var/www/a.php", {utils::Utf8Repair::kPerByte, true}, "L3Zhci93d3cvYS5waHA="},
      // The base64 is of the repaired text, not of the raw bytes.
      {"\xFF", {utils::Utf8Repair::kPerByte, true}, "77+9"},
  };
  for (const auto& c : kCases) {
    Detection d;
    d.path = c.path;
    EXPECT_EQ(entry_of(d, 0, c.options).fn, c.want) << c.path;
  }
}

}  // namespace
}  // namespace report
