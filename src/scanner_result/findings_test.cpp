/*
 * Compares completed findings with digests taken straight from utils, and the extension and path
 * tests with small tables. The SHA-1 checks mostly relate two inputs, which must hash alike or
 * differ, so they state which bytes count without pinning a digest. Table rows stream their input
 * into the failure message, since a loop would otherwise not show which row broke.
 */
#include "scanner_result/findings.hpp"

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"
#include "utils/hash.hpp"

namespace scanner {
namespace {

using detection::Detection;
using detection::DetectionKind;

// The kind changes only when PHP malware meets a JavaScript extension. The other rows show that
// neither condition is enough alone, and the rest of the partial must come through untouched.
TEST(BuildDetection, FillsHashesContextAndJsKind) {
  struct Case {
    DetectionKind in;
    bool js;
    DetectionKind out;
  };
  const Case kCases[] = {
      {DetectionKind::PhpMalware, true, DetectionKind::JsMalware},
      {DetectionKind::PhpMalware, false, DetectionKind::PhpMalware},
      {DetectionKind::Suspicious, true, DetectionKind::Suspicious},
      {DetectionKind::Adware, true, DetectionKind::Adware},
  };
  // The double blank and the newline vanish in normalised text, so a SHA-256 taken over that text
  // instead of the raw bytes would fail below.
  const std::string raw = "<?php  eval($x); // note\n";
  detection::DetectionContext ctx{"/srv/www/a.php", 1234, 1700000000, 1600000000};
  for (const auto& c : kCases) {
    Detection partial;
    partial.signature_name = "Sig";
    partial.signature_id = 42;
    partial.offset = 6;
    partial.length = 5;
    partial.kind = c.in;
    Detection d = build_detection(partial, raw, c.js, ctx);
    EXPECT_EQ(d.kind, c.out);
    EXPECT_EQ(d.sha256, utils::sha256_hex(raw));
    EXPECT_EQ(d.sha1, compute_sha1(raw));
    EXPECT_EQ(d.path, "/srv/www/a.php");
    EXPECT_EQ(d.size, 1234u);
    EXPECT_EQ(d.mtime, 1700000000);
    EXPECT_EQ(d.created, 1600000000);
    EXPECT_EQ(d.signature_name, "Sig");
    EXPECT_EQ(d.signature_id, 42u);
    EXPECT_EQ(d.offset, 6u);
    EXPECT_EQ(d.length, 5u);
  }
}

TEST(ComputeSha1, ElfIsHashedRaw) {
  // The literal is split because a hex escape takes in every hex digit that follows, and 'E' is
  // one.
  const std::string elf(
      "\x7f"
      "ELF",
      4);
  EXPECT_EQ(compute_sha1(elf), utils::sha1_hex(elf));
  // Blanks count for ELF content only.
  const std::string elf_blank(
      "\x7f"
      "ELF \n",
      6);
  EXPECT_EQ(compute_sha1(elf_blank), utils::sha1_hex(elf_blank));
  EXPECT_NE(compute_sha1(elf_blank), compute_sha1(elf));
  // Three of the four magic bytes are not ELF, so this content takes the text route and its blank
  // and newline drop out of the hash.
  const std::string short_magic(
      "\x7f"
      "EL \n",
      5);
  EXPECT_EQ(compute_sha1(short_magic), utils::sha1_normalized("\x7f"
                                                              "EL"));
}

TEST(ComputeSha1, InsensitiveToLayoutAndNonAscii) {
  EXPECT_EQ(compute_sha1("<?php echo 1;\n\t$a = 2;"), compute_sha1("<?php echo 1; $a = 2;  "));
  // C2 A0 is the UTF-8 no-break space. Both of its bytes are ignored, just as the plain blank is.
  EXPECT_EQ(compute_sha1("<?php echo 'x';"), compute_sha1("<?php echo\xC2\xA0'x';"));
  EXPECT_NE(compute_sha1("<?php echo 1;"), compute_sha1("<?php echo 2;"));
  EXPECT_EQ(compute_sha1("x").size(), 40u);
}

TEST(ComputeTesmiraHashes, Pair) {
  auto [sha256, sha1] = compute_tesmira_hashes("abc");
  // This is the well-known SHA-256 test value for "abc", so it ties the first member to the
  // standard and not to utils.
  EXPECT_EQ(sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha1, compute_sha1("abc"));
}

TEST(IsPureBinaryExtension, Table) {
  struct Case {
    const char* ext;
    bool expected;
  };
  // The upper-case row pins the precondition: the function does not fold case, so a caller that
  // skips lower-casing gets false.
  const Case kCases[] = {{"woff2", true}, {"WOFF2", false}, {"eot", true},  {"wasm", true},
                         {"flac", true},  {"svg", false},   {"png", false}, {"jpg", false},
                         {"", false},     {"php", false}};
  for (const auto& c : kCases) EXPECT_EQ(is_pure_binary_extension(c.ext), c.expected) << c.ext;
}

TEST(IsCrontabFile, Table) {
  struct Case {
    std::string path;
    bool expected;
  };
  // The match is anchored at the start of the path, so the same directories under /home do not
  // count. The byte FF never occurs in valid UTF-8.
  const Case kCases[] = {
      {"/var/spool/cron/crontabs/root", true},
      {"/VAR/SPOOL/CRON/root", true},
      {"/var/spool/cron", true},
      {"/etc/crontab", false},
      {"/etc/cron.d/job", false},
      {"/home/u/var/spool/cron/x", false},
      {"/var/spool/cron/\xff", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(is_crontab_file(c.path), c.expected) << c.path;
}

TEST(MakeVulnEsusDetection, NamesAndZeroes) {
  Detection d = make_vuln_esus_detection("/a/b.php", {"CVE-1", "CVE-2"}, "content");
  EXPECT_EQ(d.signature_name, "VULN-ESUS-CVE-1,CVE-2");
  EXPECT_EQ(d.kind, DetectionKind::ExtendedSuspicious);
  EXPECT_EQ(d.path, "/a/b.php");
  EXPECT_EQ(d.sha256, utils::sha256_hex("content"));
  EXPECT_EQ(d.sha1, compute_sha1("content"));
  EXPECT_EQ(d.signature_id, 0u);
  // The size stays 0 although the content has seven bytes, as this builder does not derive it.
  EXPECT_EQ(d.size, 0u);
  EXPECT_EQ(make_vuln_esus_detection("/x", {}, "").signature_name, "VULN-ESUS-");
}

TEST(Sha256OrWarn, PresentAbsentEmpty) {
  test_support::LogCapture logs("quorvane=debug");
  EXPECT_EQ(sha256_or_warn(std::string("abc"), "/p", "CloudScan"), "abc");
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(sha256_or_warn(std::nullopt, "/p", "CloudScan"), "");
  // A present but empty hash is handled like an absent one, hence two warnings in total.
  EXPECT_EQ(sha256_or_warn(std::string(), "/q", "CloudScan"), "");
  auto warned = logs.matching(utils::log::Level::Warn, "CloudScan: missing/empty sha256 for");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_NE(warned[0].find("\"/p\""), std::string::npos);
}

}  // namespace
}  // namespace scanner
