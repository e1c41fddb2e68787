// The listing file of a normal scan: one path per line, optionally in base64.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "scanner/scanner.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace scanner {
namespace {

using test_support::LogCapture;
using test_support::TempDir;
namespace fs = std::filesystem;

TEST(Listing, PlainLines) {
  TempDir t;
  const auto a = t.write("a.php", "x");
  const auto b = t.write("dir/b.php", "");
  fs::create_directories((t / "sub"));
  const auto listing = t.write("list.txt", a.string() + "  \r\n\r\n   \n" + b.string() + "\n" +
                                               (t / "gone").string() + "\n" + (t / "sub").string() +
                                               "\n" + a.string() + "\n");
  LogCapture log("quorvane=trace");
  auto r = Scanner::read_listing_file(listing, false);
  ASSERT_TRUE(r.has_value()) << r.error().chain();
  // Unfiltered: empty files and directories pass; a path listed twice is scanned once.
  EXPECT_EQ(*r, (std::vector<fs::path>{a, b, (t / "sub")}));
  EXPECT_TRUE(
      log.contains("Listing file: path does not exist, skipping: \"" + (t / "gone").string()));
}

TEST(Listing, Base64Lines) {
  TempDir t;
  const auto a = t.write("a.php", "x");
  // "<root>/a.php" in base64, a line that is no base64, and bytes that are not UTF-8.
  std::string b64;
  {
    static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string s = a.string();
    for (size_t i = 0; i < s.size(); i += 3) {
      uint32_t n = (uint8_t)s[i] << 16;
      if (i + 1 < s.size()) n |= (uint8_t)s[i + 1] << 8;
      if (i + 2 < s.size()) n |= (uint8_t)s[i + 2];
      b64 += tbl[(n >> 18) & 63];
      b64 += tbl[(n >> 12) & 63];
      b64 += i + 1 < s.size() ? tbl[(n >> 6) & 63] : '=';
      b64 += i + 2 < s.size() ? tbl[n & 63] : '=';
    }
  }
  const auto listing = t.write("list.b64", b64 + "\r\n!!!\n/w==\n");
  LogCapture log("quorvane=trace");
  auto r = Scanner::read_listing_file(listing, true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, std::vector<fs::path>{a});
  EXPECT_TRUE(log.contains("Skipping invalid base64 on line 2:"));
  // The decoded bytes are looked up as they are, not after a UTF-8 repair.
  EXPECT_TRUE(log.contains("Listing file: path does not exist, skipping: \"\\xff\""));
}

TEST(Listing, Errors) {
  TempDir t;
  const auto a = t.write("a.php", "x");
  const auto bad = t.write("bad.txt", a.string() + "\n" + a.string() + "\n\xff\xfe\n" + a.string());
  auto r = Scanner::read_listing_file(bad, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Error reading listing file at line 3");
  auto m = Scanner::read_listing_file((t / "missing.txt"), false);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message,
            "Cannot open listing file: \"" + (t / "missing.txt").string() + "\"");
}

}  // namespace
}  // namespace scanner
