/*
 * Checks the filter's decisions on small hand-built contents, chosen so that one test at a time
 * can decide the outcome. The helper cuts header and tail from a content string, and a table runs
 * through extension, header and content cases. Separate tests call the filter directly for inputs
 * the helper cannot produce, such as absent content.
 */
#include "filters/smart_filter.hpp"

#include <gtest/gtest.h>

#include <string>

namespace filters {
namespace {

using D = SmartScanDecision;
using R = SmartFilterReason;

// Calls the filter the way the per-file gate does.
std::pair<D, R> decide(const SmartFilter& f, std::string_view ext, const std::string& content) {
  const std::string_view c(content);
  std::optional<std::string_view> tail;
  // Below two bytes the tail stays absent, which the filter treats as not being a whole JPEG.
  if (c.size() >= 2) tail = c.substr(c.size() - 2);
  return f.should_scan_smart(ext, c.substr(0, std::min<size_t>(c.size(), 17)), c, tail);
}

TEST(SmartFilter, Decisions) {
  const SmartFilter f;
  // The 0x01 filler matches neither expression, so only the start and end markers matter.
  const std::string jpeg_clean =
      std::string("\xff\xd8\xff\xe0") + std::string(40, '\x01') + "\xff\xd9";
  // The explicit length keeps the embedded zero byte, at which a plain literal would end. No byte
  // here is in the printable range, so the header expression finds no run of ten.
  const std::string binary = std::string("\x01\x02\x03\x00\x9f\x80", 6) + std::string(30, '\x05');
  // 7 + 20 = 27 bytes, so text appended to it lies beyond the 17 header bytes and can only be seen
  // by the content search.
  const std::string elf = std::string(
                              "\x7f"
                              "ELF\x02\x01\x01",
                              7) +
                          std::string(20, '\0');
  // The extension rows reuse the dull binary, so nothing but the extension can cause the scan. The
  // zip row does the opposite: its content would match both expressions, which proves that the
  // extension is looked at first.
  struct Case {
    std::string name;
    std::string ext;
    std::string content;
    D decision;
    R reason;
  } cases[] = {
      {"php by extension", "php", binary, D::Scan, R::CriticalExtension},
      {"htaccess extension", "htaccess", binary, D::Scan, R::CriticalExtension},
      {"suspected extension", "suspected", binary, D::Scan, R::CriticalExtension},
      {"json extension", "json", binary, D::Scan, R::CriticalExtension},
      {"zip is esus-only", "zip", "<?php eval($_POST[1]);", D::EsusOnly, R::CriticalExtension},
      {"whole jpeg without words", "jpg", jpeg_clean, D::Skip, R::NotInteresting},
      {"jpeg with trailer", "jpg", jpeg_clean + "eval(", D::Scan, R::InterestingHeader},
      {"jpeg carrying php", "jpg",
       std::string("\xff\xd8") + std::string(20, '\x01') + "<?php x" + "\xff\xd9", D::Scan,
       R::CriticalContent},
      {"text header", "txt", "hello world, nothing", D::Scan, R::InterestingHeader},
      {"php open tag in header", "dat", std::string("\x01\x02<?", 4), D::Scan,
       R::InterestingHeader},
      {"shebang", "", "\x01#!/bin/sh", D::Scan, R::InterestingHeader},
      {"binary without words", "dat", binary, D::Skip, R::NotInteresting},
      {"binary with a word", "dat", binary + "fsockopen", D::Scan, R::CriticalContent},
      {"elf header is never interesting", "bin", elf + "0123456789abcdef", D::Skip,
       R::NotInteresting},
      {"elf with critical word", "bin", elf + "system(", D::Scan, R::CriticalContent},
      {"htaccess file has no extension", "", binary + "RewriteCond", D::Scan, R::CriticalContent},
  };
  for (const auto& c : cases) {
    const auto [d, r] = decide(f, c.ext, c.content);
    EXPECT_EQ(d, c.decision) << c.name;
    // The reason is left unchecked for EsusOnly, so the table does not pin it down.
    if (c.decision != D::EsusOnly) {
      EXPECT_EQ(r, c.reason) << c.name;
    }
  }
}

TEST(SmartFilter, OneByteContentHasNoTail) {
  const SmartFilter f;
  const std::string one = "\xff";
  // One 0xff byte is too short for the two-byte start marker and matches neither expression, hence
  // Skip.
  EXPECT_EQ(f.should_scan_smart("dat", one, std::string_view(one), std::nullopt).first, D::Skip);
  // A lone JPEG start marker without tail is scanned.
  const std::string two = "\xff\xd8";
  EXPECT_EQ(f.should_scan_smart("dat", two, std::nullopt, std::nullopt).first, D::Scan);
}

TEST(SmartFilter, NoContentMeansSkipAfterHeader) {
  const SmartFilter f;
  // Neither header byte is printable and there is no content to search, so the last resort is
  // Skip.
  EXPECT_EQ(f.should_scan_smart("dat", "\x01\x02", std::nullopt, std::nullopt),
            std::make_pair(D::Skip, R::NotInteresting));
}

TEST(SmartFilter, ReasonNames) {
  EXPECT_EQ(to_string(R::CriticalExtension), "CriticalExtension");
  EXPECT_EQ(to_string(R::NotInteresting), "NotInteresting");
}

}  // namespace
}  // namespace filters
