/*
 * Checks the JSON report from a hand-built ScanResult through to its text and its file. Passing a
 * fixed time and fixed statistics makes the output repeatable, so the golden tests can compare
 * exact text. Other tests parse the text with nlohmann::json, which also proves that it is valid
 * JSON, and then look at key order, counts or repaired strings. The last one writes to a temporary
 * directory and reads the file back.
 */
#include "report/json_report.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace report::json_report {
namespace {

namespace fs = std::filesystem;
using scanner::detection::Detection;
using scanner::detection::DetectionKind;
using scanner::result::ScanResult;
using namespace std::chrono_literals;

// The size, times and hashes set here appear literally in EntryGolden, so a change to them must be
// made there too. Tests vary only the kind, name, id and path.
Detection det(DetectionKind kind, std::string name, uint64_t id = 0,
              std::string path = "/w/a.php") {
  Detection d;
  d.path = std::move(path);
  d.signature_name = std::move(name);
  d.signature_id = id;
  d.kind = kind;
  d.sha256 = std::string(64, 'a');
  d.sha1 = std::string(40, 'b');
  d.size = 12;
  d.mtime = 1700000000;
  d.created = 0;
  return d;
}

// The I/O counts all differ, so two fields swapped on the way to the document would show up in the
// golden text. The system time is a whole number on purpose: it must print as 2.0.
proc_stats::ProcStats stats() {
  proc_stats::ProcStats s;
  s.user_cpu_secs = 0.25;
  s.system_cpu_secs = 2;
  s.rchar = 1;
  s.wchar = 2;
  s.syscr = 3;
  s.syscw = 4;
  s.read_bytes = 5;
  s.write_bytes = 6;
  s.cancelled_write_bytes = 7;
  s.peak_rss_bytes = 8192;
  return s;
}

// Compares the whole document, which fixes key order, two-space indentation, "[]" for empty lists
// and the absence of a final line feed. The 1500 ms scan time must come out as 1.5 seconds, and
// unset durations as 0.0. The version string is spelled out, so this text changes along with the
// scanner version.
TEST(JsonReport, EmptyResultGolden) {
  ScanResult r;
  r.scan_path = "/var/www";
  r.db_version = "2024.1";
  r.scan_time = 1500ms;
  r.total_files = 3;
  r.scanned_files = 2;
  const std::string got = JsonReport::from_scan_result(r, 1700000123, stats()).to_pretty_string();
  EXPECT_EQ(got,
            "{\n"
            "  \"summary\": {\n"
            "    \"scan_path\": \"/var/www\",\n"
            "    \"scanner_version\": \"quorvane-33.3.8\",\n"
            "    \"db_version\": \"2024.1\",\n"
            "    \"scan_time\": 1.5,\n"
            "    \"report_time\": 1700000123,\n"
            "    \"total_files\": 3,\n"
            "    \"scanned_files\": 2,\n"
            "    \"finder_time\": 0.0,\n"
            "    \"deobfuscate_time\": 0.0,\n"
            "    \"scan_time_hs\": 0.0,\n"
            "    \"smart_time_hs\": 0.0,\n"
            "    \"scan_time_preg\": 0.0,\n"
            "    \"smart_time_preg\": 0.0,\n"
            "    \"cas_time\": 0.0,\n"
            "    \"mem_peak\": 8192,\n"
            "    \"counters\": {\n"
            "      \"php_malware\": 0,\n"
            "      \"js_malware\": 0,\n"
            "      \"phishing\": 0,\n"
            "      \"adware\": 0,\n"
            "      \"suspicious\": 0,\n"
            "      \"cloudhash\": 0\n"
            "    },\n"
            "    \"cpu_user\": 0.25,\n"
            "    \"cpu_system\": 2.0,\n"
            "    \"rchar\": 1,\n"
            "    \"wchar\": 2,\n"
            "    \"syscr\": 3,\n"
            "    \"syscw\": 4,\n"
            "    \"read_bytes\": 5,\n"
            "    \"write_bytes\": 6,\n"
            "    \"cancelled_write_bytes\": 7\n"
            "  },\n"
            "  \"php_malware\": [],\n"
            "  \"js_malware\": [],\n"
            "  \"cloudhash\": [],\n"
            "  \"phishing\": [],\n"
            "  \"suspicious\": [],\n"
            "  \"extended-suspicious\": [],\n"
            "  \"adware\": []\n"
            "}");
}

// The path holds two quotes and a backslash, each of which must gain a backslash in the output. Id
// 255 must appear as 000000ff. Only the php_malware array is compared, and its trailing comma is
// expected because other arrays follow it.
TEST(JsonReport, EntryGolden) {
  ScanResult r;
  r.php_malware.push_back(det(DetectionKind::PhpMalware, "Bad.Sig", 255, "/w/\"q\"\\.php"));
  const std::string got = JsonReport::from_scan_result(r, 42, stats()).to_pretty_string();
  const std::string want =
      "  \"php_malware\": [\n"
      "    {\n"
      "      \"fn\": \"/w/\\\"q\\\"\\\\.php\",\n"
      "      \"sigid\": \"id_000000ff\",\n"
      "      \"sn\": \"Bad.Sig\",\n"
      "      \"et\": 42,\n"
      "      \"sz\": 12,\n"
      "      \"ct\": 0,\n"
      "      \"mt\": 1700000000,\n"
      "      \"sha256\": \"" +
      std::string(64, 'a') +
      "\",\n"
      "      \"hash\": \"" +
      std::string(40, 'b') +
      "\"\n"
      "    }\n"
      "  ],\n";
  EXPECT_NE(got.find(want), std::string::npos) << got;
}

// Both suspicious lists exceed the cap of 200, one of them by a single entry, while the 300 PHP
// detections show that other lists are not cut.
TEST(JsonReport, KeyOrderCapsAndCounters) {
  ScanResult r;
  for (int i = 0; i < 250; ++i) r.suspicious.push_back(det(DetectionKind::Suspicious, "S"));
  for (int i = 0; i < 201; ++i) {
    r.extended_suspicious.push_back(det(DetectionKind::ExtendedSuspicious, "E"));
  }
  for (int i = 0; i < 300; ++i) r.php_malware.push_back(det(DetectionKind::PhpMalware, "P"));
  r.adware.push_back(det(DetectionKind::Adware, "A"));
  // ordered_json keeps members in document order; the plain json type sorts its keys and would
  // hide a wrong order.
  const auto doc =
      nlohmann::ordered_json::parse(JsonReport::from_scan_result(r, 1, stats()).to_pretty_string());

  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"summary", "php_malware", "js_malware", "cloudhash",
                                      "phishing", "suspicious", "extended-suspicious", "adware"}));
  EXPECT_EQ(doc["suspicious"].size(), 200u);
  EXPECT_EQ(doc["extended-suspicious"].size(), 200u);
  EXPECT_EQ(doc["php_malware"].size(), 300u);
  const auto& counters = doc["summary"]["counters"];
  // Counters come from the full lists, so this one stays at 250 although the array holds 200.
  EXPECT_EQ(counters["suspicious"], 250);
  EXPECT_EQ(counters["php_malware"], 300);
  EXPECT_EQ(counters["adware"], 1);
  EXPECT_FALSE(counters.contains("extended_suspicious"));

  std::vector<std::string> summary_keys;
  for (const auto& [k, v] : doc["summary"].items()) summary_keys.push_back(k);
  EXPECT_EQ(summary_keys.front(), "scan_path");
  // Fifteen members, scan_path to mem_peak, come first, which puts the nested object at index 15.
  EXPECT_EQ(summary_keys[15], "counters");
  EXPECT_EQ(summary_keys.back(), "cancelled_write_bytes");
}

TEST(JsonReport, SignatureIds) {
  struct Case {
    DetectionKind kind;
    std::string name;
    uint64_t id;
    std::string want_sigid;
    std::string want_sn;
  };
  // 4294967551 is 2^32 + 255, so only 255 survives the cut to 32 bits. Id 0 still gives eight
  // digits. In the extended-suspicious row the numeric id 77 is ignored, and the prefixed name
  // serves as both id and name.
  const std::vector<Case> kCases = {
      {DetectionKind::PhpMalware, "X", 4294967551ull, "id_000000ff", "X"},
      {DetectionKind::Suspicious, "S", 0, "id_00000000", "S"},
      {DetectionKind::CloudHash, "C", 0xDEADBEEF, "id_deadbeef", "C"},
      {DetectionKind::ExtendedSuspicious, "SMW-ESUS-123", 77, "id_SMW-ESUS-123", "id_SMW-ESUS-123"},
  };
  for (const auto& c : kCases) {
    const auto e = entry_of(det(c.kind, c.name, c.id), 5);
    EXPECT_EQ(e.sigid, c.want_sigid) << c.name;
    EXPECT_EQ(e.name, c.want_sn) << c.name;
  }
}

TEST(JsonReport, InvalidUtf8AndControlCharactersStayValidJson) {
  ScanResult r;
  r.scan_path = "/w/\xff";
  r.db_version = "v\x01";
  // C3 opens a two-byte character that never arrives, so it becomes one U+FFFD. FE and FF cannot
  // occur in UTF-8 and are replaced one by one. The tab is valid text and must survive the round
  // trip through its escape.
  r.php_malware.push_back(det(DetectionKind::PhpMalware, "N\xc3", 1, "/w/\xfe\xff\tx.php"));
  const std::string text = JsonReport::from_scan_result(r, 1, stats()).to_pretty_string();
  const auto doc = nlohmann::json::parse(text);  // throws on invalid output
  EXPECT_EQ(doc["php_malware"][0]["fn"], "/w/\xEF\xBF\xBD\xEF\xBF\xBD\tx.php");
  EXPECT_EQ(doc["php_malware"][0]["sn"], "N\xEF\xBF\xBD");
  EXPECT_EQ(doc["summary"]["scan_path"], "/w/\xEF\xBF\xBD");
  // Searches the raw text, since parsing would turn the escape back into the control byte.
  EXPECT_NE(text.find("\"v\\u0001\""), std::string::npos);

  // A sequence cut short is one U+FFFD, not one per byte.
  ScanResult cut;
  cut.php_malware.push_back(det(DetectionKind::PhpMalware, "N", 1, "/w/\xE2\x82.php"));
  const auto cut_doc =
      nlohmann::json::parse(JsonReport::from_scan_result(cut, 1, stats()).to_pretty_string());
  EXPECT_EQ(cut_doc["php_malware"][0]["fn"], "/w/\xEF\xBF\xBD.php");
}

TEST(JsonReport, CorpusPathsNeverBreakTheDocument) {
  // Every file name of the shared corpus as a detection path: the output must parse.
  const fs::path corpus = fs::path(QV_CORPUS_DIR);
  // The corpus is optional; without it the test is skipped, not failed.
  if (!fs::is_directory(corpus)) GTEST_SKIP() << "no corpus";
  ScanResult r;
  std::error_code ec;
  // With an error code the iterator does not throw: on failure it becomes the end iterator and the
  // loop stops with the paths gathered so far. The limit of 5000 bounds the size of the document.
  for (auto it = fs::recursive_directory_iterator(corpus, ec);
       it != fs::recursive_directory_iterator() && r.php_malware.size() < 5000; it.increment(ec)) {
    r.php_malware.push_back(det(DetectionKind::PhpMalware, "S", 1, it->path().native()));
  }
  const std::string text = JsonReport::from_scan_result(r, 1, stats()).to_pretty_string();
  // accept() reports a syntax error as false, where parse() would throw.
  EXPECT_TRUE(nlohmann::json::accept(text));
}

TEST(JsonReport, WriteCreatesTheDirectoryChain) {
  // mkdtemp replaces the X characters in place, so the template must be a writable array.
  char tmpl[] = "/tmp/qv_json_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  ScanResult r;
  r.scan_path = "/x";
  const auto doc = JsonReport::from_scan_result(r, 1, stats());
  // Neither "a" nor "b" exists yet, so write() has to create two levels.
  const fs::path target = dir / "a" / "b" / "report.json";
  ASSERT_TRUE(doc.write(target).has_value());
  std::ifstream in(target);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), doc.to_pretty_string());  // no trailing line feed

  // A regular file stands where a parent directory is needed, so creating the directories fails,
  // and that must come back as an error value.
  std::ofstream(dir / "file") << "x";
  auto bad = doc.write(dir / "file" / "report.json");
  EXPECT_FALSE(bad.has_value());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace report::json_report
