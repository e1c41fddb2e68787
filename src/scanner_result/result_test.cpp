/*
 * Exercises a scan result as a plain value: filing by kind, merging, refiling of admin tools, exit
 * code and the exact summary text. Most tests build findings with det(), run one operation and
 * compare the lists through names(), which keeps order, so a changed order fails as a missing
 * entry does. Tests that expect no change copy the result first and compare it whole with the
 * defaulted equality, which covers every field.
 */
#include "scanner_result/result.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "utils/log.hpp"

namespace scanner::result {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The kind given here decides the list that add_detection picks. Size, hashes and offsets keep
// their defaults, as the tests work with names and kinds.
Detection det(std::string name, DetectionKind kind, std::string path = "/w/a.php") {
  Detection d;
  d.path = std::move(path);
  d.signature_name = std::move(name);
  d.kind = kind;
  return d;
}

std::vector<std::string> names(const std::vector<Detection>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.signature_name);
  return out;
}

TEST(ScanResult, ErrorResultCarriesOnlyTheTexts) {
  const auto r = ScanResult::error_result("/var/www", "v1");
  ScanResult want;
  // Equality compares all members, so a counter, time or flag set by error_result would fail here
  // as well.
  want.scan_path = "/var/www";
  want.db_version = "v1";
  EXPECT_EQ(r, want);
}

TEST(ScanResult, AddDetectionFilesByKind) {
  ScanResult r;
  // Kinds 0 to 6 each have a list, while 7 lies outside the enum. The name repeats the number, so
  // a list's names tell which kinds landed in it.
  for (int k = 0; k <= 7; ++k)
    r.add_detection(det(std::to_string(k), static_cast<DetectionKind>(k)));
  r.add_detection(det("255", static_cast<DetectionKind>(255)));
  // Unknown kinds queue behind the real PHP finding in the order they were added; they are neither
  // dropped nor refused.
  EXPECT_EQ(names(r.php_malware), (std::vector<std::string>{"0", "7", "255"}));
  EXPECT_EQ(names(r.js_malware), std::vector<std::string>{"1"});
  EXPECT_EQ(names(r.phishing), std::vector<std::string>{"2"});
  EXPECT_EQ(names(r.adware), std::vector<std::string>{"3"});
  EXPECT_EQ(names(r.suspicious), std::vector<std::string>{"4"});
  EXPECT_EQ(names(r.extended_suspicious), std::vector<std::string>{"5"});
  EXPECT_EQ(names(r.cloudhash), std::vector<std::string>{"6"});
}

TEST(ScanResult, ExitCodeFromTheLists) {
  struct Case {
    DetectionKind kind;
    int want;
  };
  const Case kCases[] = {
      {DetectionKind::PhpMalware, 2},         {DetectionKind::JsMalware, 2},
      {DetectionKind::CloudHash, 2},          {DetectionKind::Suspicious, 1},
      {DetectionKind::Phishing, 0},           {DetectionKind::Adware, 0},
      {DetectionKind::ExtendedSuspicious, 0},
  };
  EXPECT_EQ(ScanResult{}.exit_code(), 0);
  for (const auto& c : kCases) {
    ScanResult r;
    r.add_detection(det("x", c.kind));
    EXPECT_EQ(r.exit_code(), c.want) << static_cast<int>(c.kind);
  }
  // The suspicious finding goes in first, so the 2 comes from the precedence of the critical lists
  // and not from insertion order.
  ScanResult both;
  both.add_detection(det("s", DetectionKind::Suspicious));
  both.add_detection(det("m", DetectionKind::PhpMalware));
  EXPECT_EQ(both.exit_code(), 2);
}

TEST(ScanResult, MergeAppendsAndAdds) {
  // Both sides carry version "v", which merge requires. Their paths differ, so the check below
  // shows whose path survives.
  ScanResult a = ScanResult::error_result("/a", "v");
  a.add_detection(det("a1", DetectionKind::PhpMalware));
  a.errors.push_back({"/a/x", "e1"});
  a.total_files = 3;
  a.skipped_smart = 1;
  a.skipped_vm = 4;
  a.scan_time = 1500ms;
  ScanResult b = ScanResult::error_result("/b", "v");
  b.add_detection(det("b1", DetectionKind::PhpMalware));
  b.add_detection(det("b2", DetectionKind::Suspicious));
  b.errors.push_back({"/b/y", "e2"});
  b.total_files = 4;
  b.skipped_smart = 2;
  b.skipped_vm = 1;
  b.scan_time = 700ms;
  b.cas_time = 5ns;
  b.interrupted = true;

  // `b` is moved from here, so everything after this looks at `a` alone.
  ASSERT_TRUE(a.merge(std::move(b)).has_value());
  EXPECT_EQ(a.scan_path, "/a");
  // The receiver's own finding comes first, which a merge that put the other side in front would
  // break.
  EXPECT_EQ(names(a.php_malware), (std::vector<std::string>{"a1", "b1"}));
  EXPECT_EQ(names(a.suspicious), std::vector<std::string>{"b2"});
  EXPECT_EQ(a.errors, (std::vector<ScanError>{{"/a/x", "e1"}, {"/b/y", "e2"}}));
  EXPECT_EQ(a.total_files, 7u);
  EXPECT_EQ(a.skipped_smart, 3u);
  EXPECT_EQ(a.skipped_vm, 5u);
  // 1500 ms + 700 ms = 2200 ms. The CAS time was set in `b` only and is added to zero.
  EXPECT_EQ(a.scan_time, 2200ms);
  EXPECT_EQ(a.cas_time, 5ns);
  EXPECT_TRUE(a.interrupted);
}

TEST(ScanResult, MergeRefusals) {
  ScanResult a = ScanResult::error_result("/a", "v1");
  // The versions are compared before anything else, and the message quotes the receiver's version
  // first.
  auto e = a.merge(ScanResult::error_result("/b", "v2"));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message, "Cannot merge ScanResults with different db_versions: 'v1' vs 'v2'");

  a.total_files = 1;
  // The receiver already holds the largest count, so one more nanosecond cannot be represented.
  a.finder_time = Duration(std::numeric_limits<Duration::rep>::max());
  ScanResult b = ScanResult::error_result("/b", "v1");
  // The counter is set on both sides so that a merge that added counters before checking durations
  // would leave 2 here and fail the comparison with `before`.
  b.total_files = 1;
  b.finder_time = 1ns;
  const ScanResult before = a;
  e = a.merge(std::move(b));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message, "overflow when adding durations");
  EXPECT_EQ(a, before);
}

TEST(ScanResult, AdminToolsStayWithDetectionOn) {
  ScanResult r;
  // This name would be moved and renamed with the switch off, as the next test shows, so equality
  // proves that the call returned early.
  r.add_detection(det("X-INJ-admin-tools", DetectionKind::PhpMalware));
  const ScanResult before = r;
  r.sanitize_admin_tools_detections(true);
  EXPECT_EQ(r, before);
}

TEST(ScanResult, AdminToolsAreRefiled) {
  ScanResult r;
  // An entry already in the target list must stay in front of the arrivals.
  r.add_detection(det("ES-existing", DetectionKind::ExtendedSuspicious));
  r.add_detection(det("P0", DetectionKind::PhpMalware));
  r.add_detection(det("X-INJ-admin-tools", DetectionKind::PhpMalware));  // position 1
  r.add_detection(det("P2", DetectionKind::PhpMalware));
  r.add_detection(det("Y-BLKH-SA-Admin.Tool", DetectionKind::PhpMalware));  // position 3
  r.add_detection(det("Z-SA-admin.tools", DetectionKind::Suspicious));
  r.add_detection(det("C-blkh-ADMIN-TOOLS", DetectionKind::CloudHash));
  r.add_detection(det("J-admin_tools", DetectionKind::JsMalware));  // '_' is no separator
  // These two names match the admin-tool pattern, but their lists are not visited, so they stay
  // where they are.
  r.add_detection(det("admin-tools", DetectionKind::Phishing));
  r.add_detection(det("admin-tools", DetectionKind::Adware));

  r.sanitize_admin_tools_detections(false);
  EXPECT_EQ(names(r.php_malware), (std::vector<std::string>{"P0", "P2"}));
  EXPECT_EQ(names(r.js_malware), std::vector<std::string>{"J-admin_tools"});
  EXPECT_TRUE(r.suspicious.empty());
  EXPECT_TRUE(r.cloudhash.empty());
  EXPECT_EQ(names(r.phishing), std::vector<std::string>{"admin-tools"});
  EXPECT_EQ(names(r.adware), std::vector<std::string>{"admin-tools"});
  // The PHP list gives up position 3 before position 1, so "Y" precedes "X". The suspicious and
  // cloud-hash findings follow because their lists are visited later.
  EXPECT_EQ(names(r.extended_suspicious),
            (std::vector<std::string>{"ES-existing", "Y-ESUS-Admin.Tool", "X-ESUS-admin-tools",
                                      "Z-ESUS-admin.tools", "C-ESUS-ADMIN-TOOLS"}));
  // The kind must change together with the list; otherwise filing these findings again would send
  // them back to the old one.
  for (const auto& d : r.extended_suspicious) EXPECT_EQ(d.kind, DetectionKind::ExtendedSuspicious);
}

TEST(ScanResult, EsusRenaming) {
  struct Case {
    const char* name;
    const char* want;
  };
  // Every row matches the admin-tool pattern, so each one moves even when no infix is found and
  // the name stays as it was. In "A-SA-B-INJ-admin.tool" the "B" gives the second infix a dash of
  // its own, so both are replaced.
  const Case kCases[] = {
      {"X-INJ-admin-tools", "X-ESUS-admin-tools"},
      {"X-SA-INJ-admin-tools", "X-ESUS-INJ-admin-tools"},  // matches do not overlap
      {"X-BLKH-SA-admin-tools", "X-ESUS-admin-tools"},
      {"X-blkh-admin-tools", "X-ESUS-admin-tools"},
      {"A-SA-B-INJ-admin.tool", "A-ESUS-B-ESUS-admin.tool"},
      {"admin-tools", "admin-tools"},
      {"X-SAadmin-tools", "X-SAadmin-tools"},
  };
  for (const auto& c : kCases) {
    ScanResult r;
    r.add_detection(det(c.name, DetectionKind::Suspicious));
    r.sanitize_admin_tools_detections(false);
    // The assertion must be fatal, because the next line indexes the list.
    ASSERT_EQ(r.extended_suspicious.size(), 1u) << c.name;
    EXPECT_EQ(r.extended_suspicious[0].signature_name, c.want);
  }
}

TEST(ScanResult, SummaryOfAnErrorResult) {
  // With all counters and times at zero, the skip lines, the stage block and the error count are
  // absent, while the detection lines appear with zeros.
  EXPECT_EQ(ScanResult::error_result("/x", "").summary_text(),
            "\n"
            "=== Scan Summary ===\n"
            "Files scanned: 0/0\n"
            "Scan time: 0.00s\n"
            "Finder time: 0.00s\n"
            "\n"
            "Detections:\n"
            "  PHP Malware: 0\n"
            "  JS Malware: 0\n"
            "  Phishing: 0\n"
            "  Adware: 0\n"
            "  Suspicious: 0\n"
            "  Extended Suspicious: 0\n"
            "  Cloud Hash: 0\n"
            "\n"
            "Total Critical: 0\n"
            "Total Suspicious: 0\n");
}

TEST(ScanResult, SummaryWithEverything) {
  ScanResult r;
  r.scanned_files = 9;
  r.total_files = 10;
  // This alone brings out the size and smart lines too, both showing 0. The VM line depends on its
  // own counter.
  r.skipped_early_hs = 1;
  r.skipped_vm = 2;
  r.scan_time = 1500ms;
  // 2.004999999 s lies just under the rounding step, so two decimals give 2.00.
  r.finder_time = 2s + 4999999ns;
  // This is the time that opens the stage block; the smart and CAS times set below could not do
  // so.
  r.scan_time_preg = 10ms;
  // 0.126 s rounds up to 0.13, so the text is rounded and not cut off.
  r.smart_time_hs = 126ms;
  r.cas_time = 3s;
  r.add_detection(det("a", DetectionKind::PhpMalware));
  r.add_detection(det("b", DetectionKind::CloudHash));
  r.add_detection(det("c", DetectionKind::Suspicious));
  // It has a line of its own but enters no total: critical is 1 PHP + 1 cloud hash = 2, and
  // suspicious stays 1.
  r.add_detection(det("d", DetectionKind::ExtendedSuspicious));
  r.errors.push_back({"/p", "boom"});
  EXPECT_EQ(r.summary_text(),
            "\n"
            "=== Scan Summary ===\n"
            "Files scanned: 9/10\n"
            "  Skipped (size): 0\n"
            "  Skipped (smart): 0\n"
            "  Skipped (early HS): 1\n"
            "  Skipped (VM): 2\n"
            "Scan time: 1.50s\n"
            "Finder time: 2.00s\n"
            "Deobfuscate time: 0.00s\n"
            "Hyperscan scan: 0.00s\n"
            "Hyperscan smart: 0.13s\n"
            "PCRE2 scan: 0.01s\n"
            "PCRE2 smart: 0.00s\n"
            "CAS time: 3.00s\n"
            "\n"
            "Detections:\n"
            "  PHP Malware: 1\n"
            "  JS Malware: 0\n"
            "  Phishing: 0\n"
            "  Adware: 0\n"
            "  Suspicious: 1\n"
            "  Extended Suspicious: 1\n"
            "  Cloud Hash: 1\n"
            "\n"
            "Total Critical: 2\n"
            "Total Suspicious: 1\n"
            "\n"
            "Errors: 1\n");
}

TEST(ScanResult, StageLinesNeedADeobfuscationHyperscanOrPcreTime) {
  // Pointers to members let one loop body set a single field per pass, on a fresh result, so no
  // field can hide the effect of another.
  for (Duration ScanResult::*field :
       {&ScanResult::smart_time_hs, &ScanResult::cas_time, &ScanResult::smart_time_preg}) {
    ScanResult r;
    r.*field = 1s;
    EXPECT_EQ(r.summary_text().find("Hyperscan scan"), std::string::npos);
  }
  for (Duration ScanResult::*field :
       {&ScanResult::deobfuscate_time, &ScanResult::scan_time_hs, &ScanResult::scan_time_preg}) {
    ScanResult r;
    // One nanosecond prints as 0.00 yet opens the block, since the condition looks at the raw
    // count. The CAS line closes the block, so finding it shows that the block was written to its
    // end.
    r.*field = 1ns;
    EXPECT_NE(r.summary_text().find("CAS time: 0.00s\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace scanner::result
