/*
 * Compares rendered text with exact expected lines, then writes a large result to disk and reads
 * it back. render() takes the report time as an argument, which makes its output fully
 * predictable; write() uses the current time, so its test checks only the structure and that the
 * time is the same throughout.
 */
#include "report/csv_report.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace report::csv_report {
namespace {

namespace fs = std::filesystem;
using scanner::detection::Detection;
using scanner::detection::DetectionKind;
using scanner::result::ScanResult;

// Gives every detection the same plain values, so a test names only what it is about. The negative
// `created` shows that times before 1970 keep their sign.
Detection det(DetectionKind kind, std::string name, std::string path, uint64_t id = 7) {
  Detection d;
  d.kind = kind;
  d.signature_name = std::move(name);
  d.path = std::move(path);
  d.signature_id = id;
  d.sha1 = "s1";
  d.sha256 = "s256";
  d.size = 10;
  d.mtime = 1600000000;
  d.created = -5;
  return d;
}

TEST(CsvReport, EmptyResultGivesEmptyText) {
  EXPECT_EQ(CsvReport::render(ScanResult{}, 1, false), "");
}

TEST(CsvReport, RecordsInKindOrderWithCodes) {
  ScanResult r;
  // Filled out of order on purpose: the lists, not insertion, decide the order.
  r.cloudhash.push_back(det(DetectionKind::CloudHash, "C", "/c"));
  r.extended_suspicious.push_back(det(DetectionKind::ExtendedSuspicious, "E", "/e"));
  r.suspicious.push_back(det(DetectionKind::Suspicious, "S", "/s"));
  r.adware.push_back(det(DetectionKind::Adware, "A", "/a"));
  r.phishing.push_back(det(DetectionKind::Phishing, "F", "/f"));
  r.js_malware.push_back(det(DetectionKind::JsMalware, "J", "/j"));
  // This id is 2^32 + 255, so passing it through a 32-bit type would turn it into 255.
  r.php_malware.push_back(det(DetectionKind::PhpMalware, "P", "/p", 4294967551ull));
  EXPECT_EQ(CsvReport::render(r, 1700000000, false),
            "p,/p,,-5,1600000000,10,1700000000,4294967551,s1,P,s256\n"
            "j,/j,,-5,1600000000,10,1700000000,7,s1,J,s256\n"
            "p,/f,,-5,1600000000,10,1700000000,7,s1,F,s256\n"
            "p,/a,,-5,1600000000,10,1700000000,7,s1,A,s256\n"
            "s,/s,,-5,1600000000,10,1700000000,7,s1,S,s256\n"
            "es,/e,,-5,1600000000,10,1700000000,7,s1,E,s256\n"
            "c,/c,,-5,1600000000,10,1700000000,7,s1,C,s256\n");
}

TEST(CsvReport, QuotingAndBase64) {
  struct Case {
    std::string path;
    std::string name;
    bool b64;
    std::string want_prefix;
  };
  // Base64 text has no commas, quotes or line breaks, so an encoded path is never quoted, while
  // the same path in plain form is.
  const std::vector<Case> kCases = {
      {"/w/a,b.php", "N", false, "p,\"/w/a,b.php\",,"},
      {"/w/a,b.php", "N", true, "p,L3cvYSxiLnBocA==,,"},
      {"/w/q\"x", "N", false, "p,\"/w/q\"\"x\",,"},
      {"/w/line\nbreak", "N", false, "p,\"/w/line\nbreak\",,"},
      {"/w/\xff", "N", true, "p,L3cv/w==,,"},  // the raw bytes, so names stay distinct
      {"/w/\xff", "N", false, "p,/w/\xEF\xBF\xBD,,"},
  };
  for (const auto& c : kCases) {
    ScanResult r;
    r.php_malware.push_back(det(DetectionKind::PhpMalware, c.name, c.path));
    const std::string got = CsvReport::render(r, 1, c.b64);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(got.rfind(c.want_prefix, 0), 0u) << got;
  }
  ScanResult named;
  named.suspicious.push_back(det(DetectionKind::Suspicious, "a,\"b\"", "/x"));
  // Quoting applies to the signature name as well as to the path.
  EXPECT_EQ(CsvReport::render(named, 1, false),
            "s,/x,,-5,1600000000,10,1,7,s1,\"a,\"\"b\"\"\",s256\n");
}

TEST(CsvReport, WriteStreamsEveryRecordWithOneReportTime) {
  char tmpl[] = "/tmp/qv_csv_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  ScanResult r;
  // A record is about 50 bytes, so 1000 of them make some 50 KB and the 8 KiB buffer is flushed
  // several times.
  for (int i = 0; i < 1000; ++i) {  // well past one buffer
    r.suspicious.push_back(det(DetectionKind::Suspicious, "S", "/w/" + std::to_string(i)));
  }
  // Neither x nor y exists yet, so the write must also create the parent directories.
  const fs::path target = dir / "x" / "y" / "r.csv";
  ASSERT_TRUE(CsvReport::write(r, target, false).has_value());
  std::ifstream in(target);
  std::string line;
  std::set<std::string> times;
  size_t n = 0;
  while (std::getline(in, line)) {
    ++n;
    size_t field = 0, start = 0;
    // Runs one step past the last character, so the final field, which no comma follows, is
    // counted too. Splitting at each comma works because no value here needs quotes.
    for (size_t i = 0; i <= line.size(); ++i) {
      if (i == line.size() || line[i] == ',') {
        // Counting from 0, field 6 is the report time.
        if (field == 6) times.insert(line.substr(start, i - start));
        ++field;
        start = i + 1;
      }
    }
    EXPECT_EQ(field, 11u) << line;
  }
  EXPECT_EQ(n, 1000u);
  EXPECT_EQ(times.size(), 1u);

  // The write above made x a directory, so it cannot be replaced by a report and an error must
  // come back.
  EXPECT_FALSE(CsvReport::write(r, dir / "x", false).has_value());  // a directory
  fs::remove_all(dir);
}

}  // namespace
}  // namespace report::csv_report
