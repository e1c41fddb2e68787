/*
 * Pins down the lookup rules with a table of small texts, then checks the file-reading wrapper on
 * real files in a temporary directory. The table calls find_hxia_value directly, so a failing row
 * points at the line rules and not at file access.
 */
#include "hxia_config/hxia_config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace {

using hxia_config::find_hxia_value;

TEST(HxiaConfig, LookupTable) {
  struct Case {
    const char* name;
    std::string text;
    const char* section;
    const char* key;
    // An empty string and nullopt are different results: `k: ""` is found with an empty value,
    // while `k:` counts as a header and finds nothing.
    std::optional<std::string> expected;
  };
  // Each row isolates one rule, and several fix behaviour that a YAML parser would not share, such
  // as the comment kept in "2048 # MiB". A change to the line handling should be weighed against
  // these rows.
  const Case kCases[] = {
      {"double quotes stripped", "MALWARE_SCANNING:\n  detect_admin_tools: \"true\"\n",
       "MALWARE_SCANNING", "detect_admin_tools", "true"},
      {"single quotes stripped", "MALWARE_SCANNING:\ndetect_admin_tools: 'false'\n",
       "MALWARE_SCANNING", "detect_admin_tools", "false"},
      {"mixed runs of quotes", "S:\nk: '\"'v'\"\n", "S", "k", "v"},
      {"blanks inside quotes kept", "S:\nk: \"  a b  \"\n", "S", "k", "  a b  "},
      {"ram value", "MALWARE_SCAN_INTENSITY:\n  user_scan_ram: 2048\n", "MALWARE_SCAN_INTENSITY",
       "user_scan_ram", "2048"},
      {"comment after value stays", "S:\nuser_scan_ram: 2048 # MiB\n", "S", "user_scan_ram",
       "2048 # MiB"},
      {"empty quoted value", "S:\nk: \"\"\n", "S", "k", ""},
      {"trailing blank trimmed first, so a header", "S:\nk: \n", "S", "k", std::nullopt},
      {"key with bare colon is a header", "S:\nk:\nk2: x\n", "S", "k", std::nullopt},
      {"bare colon ends the section", "S:\nk:\nother: 1\n", "S", "other", std::nullopt},
      {"header with blank is an entry", "S:\nMALWARE SCANNING:\nk: v\n", "S", "k", "v"},
      {"header with blank is not the section", "MALWARE SCANNING:\nk: v\n", "MALWARE SCANNING", "k",
       std::nullopt},
      {"indented header and entry", "   S:\n\t  k:  v\n", "S", "k", "v"},
      {"tab inside header", "A\tB:\nk: v\n", "A\tB", "k", "v"},
      {"key before any header", "k: v\nS:\nj: w\n", "S", "k", std::nullopt},
      {"section ends at next header", "S:\na: 1\nT:\nk: v\n", "S", "k", std::nullopt},
      {"section searched twice", "S:\na: 1\nT:\nk: t\nS:\nk: s\n", "S", "k", "s"},
      {"first match wins", "S:\nk: 1\nk: 2\n", "S", "k", "1"},
      {"letter case counts", "s:\nK: v\n", "S", "k", std::nullopt},
      {"comment lines skipped", "S:\n# k: no\n  #k: no\nk: yes\n", "S", "k", "yes"},
      {"CRLF and no final newline", "S:\r\nk: v\r\nj: w", "S", "j", "w"},
      {"CR removed before value", "S:\r\nk: v\r\n", "S", "k", "v"},
      {"value keeps later colons", "S:\nurl: http://x:1\n", "S", "url", "http://x:1"},
      {"key trimmed", "S:\n  k   : v\n", "S", "k", "v"},
      {"empty file", "", "S", "k", std::nullopt},
  };
  for (const auto& c : kCases) {
    // The row's name is printed on failure, and EXPECT lets the remaining rows run.
    EXPECT_EQ(find_hxia_value(c.text, c.section, c.key), c.expected) << c.name;
  }
}

TEST(HxiaConfig, FileReading) {
  test_support::TempDir dir;
  const auto good = dir / "merged.config";
  // The stream is a temporary that closes at the end of the statement, so the text is on file
  // before the lookup opens it.
  std::ofstream(good, std::ios::binary) << "MALWARE_SCANNING:\n  detect_admin_tools: \"true\"\n";
  EXPECT_EQ(hxia_config::read_hxia_config_from(good, "MALWARE_SCANNING", "detect_admin_tools"),
            "true");

  EXPECT_EQ(
      hxia_config::read_hxia_config_from(dir / "missing", "MALWARE_SCANNING", "detect_admin_tools"),
      std::nullopt);

  const auto bad = dir / "latin1.config";
  // The section and key are present and plain ASCII, so only the encoding can make the lookup
  // fail: 0xE9 opens a three-byte UTF-8 sequence and the "t" after it cannot continue one.
  std::ofstream(bad, std::ios::binary) << "MALWARE_SCANNING:\n  detect_admin_tools: \xe9t\xe9\n";
  EXPECT_EQ(hxia_config::read_hxia_config_from(bad, "MALWARE_SCANNING", "detect_admin_tools"),
            std::nullopt);

  // A directory cannot be read as a file.
  EXPECT_EQ(hxia_config::read_hxia_config_from(dir.path(), "S", "k"), std::nullopt);
}

}  // namespace
