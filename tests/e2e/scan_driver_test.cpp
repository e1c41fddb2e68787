// End-to-end scans of temporary trees: detections, reports, selection and exit codes.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/json_scan.hpp"
#include "tests/e2e/run_binary.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Runs the scanner on temporary trees and compares its JSON report, exit code and log text with
// what each tree was built to yield. Apart from the corpus test, each test fills a TempDir, calls
// scan() with a second directory for work files, and reads the report through entries() or
// files_in(). The exit codes pinned here are 0 for no finding, 1 for a suspicious file, 2 for
// malware and 3 for a run that failed.
constexpr const auto& kLists = kReportLists;

// The length 18 is passed because the header holds NUL bytes, where a plain C string would end.
// The literal is split after \x7f since E is a hex digit and would be read into the escape. Byte
// 16 holds 4, the ELF type of a core dump.
std::string elf_core() {
  return std::string(
             "\x7f"
             "ELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x04\x00",
             18) +
         "core";
}

// (file, signature) of every entry of one report list, in report order.
std::vector<std::pair<std::string, std::string>> entries(const Json& report, const char* list) {
  std::vector<std::pair<std::string, std::string>> out;
  // A missing report looks the same as an empty list, so a test that expects no findings needs the
  // exit code as well.
  if (!report.is_object() || !report.contains(list)) return out;
  for (const auto& e : report[list]) out.emplace_back(e.value("fn", ""), e.value("sn", ""));
  return out;
}

// Sorting lets runs that visit files in different orders compare equal. Duplicates stay: two
// tool.bin files in different folders give two names.
std::vector<std::string> files_in(const Json& report, const char* list) {
  std::vector<std::string> out;
  for (auto& [fn, sn] : entries(report, list)) out.push_back(fs::path(fn).filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ScanDriverE2E, DetectsAndReports) {
  TempDir t;
  t.write("site/index.php", "<?php echo 'hello';\n");
  t.write("site/js/app.js", "console.log(1);\n");
  t.write("site/up/shell.php", kShell);
  TempDir work;
  const fs::path csv = work.path() / "r.csv";
  const Scan s = scan({"--path", t.path().string() + "/site", "--csv_report", csv.string()}, work);
  EXPECT_EQ(s.run.exit_code, 2) << s.run.err;
  ASSERT_TRUE(s.report.is_object()) << s.run.err;
  const auto php = entries(s.report, "php_malware");
  ASSERT_EQ(php.size(), 1u) << s.report.dump();
  EXPECT_EQ(php[0].first, (t.path() / "site/up/shell.php").string());
  EXPECT_EQ(s.report["summary"]["total_files"], 3);
  EXPECT_EQ(s.report["summary"]["scanned_files"], 3);
  // One detection gives one CSV line, so a header row would fail here.
  EXPECT_EQ(lines_of(slurp(csv)).size(), 1u);
  EXPECT_TRUE(contains(s.run.err, "Found 3 files to scan")) << s.run.err;

  TempDir clean;
  clean.write("index.php", "<?php echo 'hello';\n");
  const Scan c = scan({"--path", clean.path().string()}, work);
  EXPECT_EQ(c.run.exit_code, 0) << c.run.err;
  for (const char* l : kLists) EXPECT_TRUE(entries(c.report, l).empty()) << l;
}

TEST(ScanDriverE2E, FileAndListingAgreeWithTheWalk) {
  TempDir t;
  const fs::path shell = t.write("a/shell.php", kShell);
  const fs::path tool = t.write("a/tool.bin", elf_executable("x"));
  t.write("a/clean.php", "<?php echo 1;\n");
  TempDir work;
  const auto walk = scan({"--path", (t.path() / "a").string(), "--use-heuristics"}, work);
  ASSERT_EQ(walk.run.exit_code, 2) << walk.run.err;
  const auto by_file = scan({"--file", shell.string()}, work);
  EXPECT_EQ(by_file.run.exit_code, 2) << by_file.run.err;
  std::vector<std::pair<std::string, std::string>> walk_shell;
  // The walk ran with heuristics and also lists tool.bin in php_malware; the --file run saw only
  // the shell, so only its entries are compared.
  for (const auto& e : entries(walk.report, "php_malware")) {
    if (e.first == shell.string()) walk_shell.push_back(e);
  }
  ASSERT_EQ(walk_shell.size(), 1u);
  EXPECT_EQ(entries(by_file.report, "php_malware"), walk_shell);

  // Line ends are mixed and one line is blank. A \r left on the name of tool.bin would point to a
  // file that does not exist, and its finding would be lost.
  const fs::path plain = work.write("list.txt", shell.string() + "\n" + tool.string() + "\r\n\n" +
                                                    (t.path() / "a/clean.php").string() + "\n");
  const fs::path b64 =
      work.write("list.b64", encode_base64(shell.string()) + "\n" + encode_base64(tool.string()) +
                                 "\n" + encode_base64((t.path() / "a/clean.php").string()));
  const auto listed = scan({"--listing", plain.string(), "--use-heuristics"}, work);
  const auto listed64 =
      scan({"--listing", b64.string(), "--encode-b64-filenames", "--use-heuristics"}, work);
  EXPECT_EQ(listed.run.exit_code, 2) << listed.run.err;
  for (const char* l : kLists) {
    // The walk may order files differently from the listing, so only sorted names are compared.
    // The two listings share one order, so the next check can demand equal paths, signatures and
    // order.
    EXPECT_EQ(files_in(listed.report, l), files_in(walk.report, l)) << l;
    EXPECT_EQ(entries(listed64.report, l), entries(listed.report, l)) << l;
  }
  // Pins the walk's own result, since empty lists would also agree above.
  EXPECT_EQ(files_in(walk.report, "php_malware"),
            (std::vector<std::string>{"shell.php", "tool.bin"}));
}

TEST(ScanDriverE2E, ParallelRunsMatchTheSequentialRun) {
  TempDir t;
  // 3000 files in 30 folders; every 50th carries a malware line, every 70th is an ELF file.
  for (int i = 0; i < 3000; ++i) {
    const char* ext[] = {"php", "js", "html", "css", "txt", "inc"};
    const std::string rel = fmt::format("d{}/f{}.{}", i % 30, i, ext[i % 6]);
    std::string body = "<?php\n// file " + std::to_string(i) + "\necho 'ok';\n";
    if (i % 50 == 0) body += kShell;
    // Replaces the whole body, malware line included: file 350 is a multiple of both 50 and 70 and
    // ends up as an ELF file only.
    if (i % 70 == 0) body = elf_executable(std::to_string(i));
    t.write(rel, body);
  }
  TempDir work;
  const std::string root = t.path().string();
  const auto seq = scan({"--path", root, "--use-heuristics"}, work);
  const auto par = scan({"--path", root, "--use-heuristics", "--parallel"}, work);
  const auto jobs =
      scan({"--path", root, "--use-heuristics", "--jobs", "4", "--batch-size", "700"}, work);
  ASSERT_EQ(seq.run.exit_code, 2) << seq.run.err;
  EXPECT_EQ(par.run.exit_code, 2);
  EXPECT_EQ(jobs.run.exit_code, 2);
  EXPECT_TRUE(contains(jobs.run.err, "Scanning with 4 parallel threads"));
  EXPECT_EQ(seq.report["summary"]["scanned_files"], 3000);
  // The multiples of 70 from 0 to 2940 number 43; files with the malware line can only add to
  // that.
  EXPECT_GE(entries(seq.report, "php_malware").size(), 43u);  // 43 ELF files at least
  for (const char* l : kLists) {
    // entries() keeps report order, so findings written in the order threads finish would fail
    // here.
    EXPECT_EQ(entries(par.report, l), entries(seq.report, l)) << l;
    EXPECT_EQ(entries(jobs.report, l), entries(seq.report, l)) << l;
  }
}

TEST(ScanDriverE2E, Selection) {
  TempDir t;
  const std::string exe = elf_executable("payload");
  t.write("w/.git/objects/a.bin", exe);
  t.write("w/.svn/b.bin", exe);
  t.write("w/halvexia/c.bin", exe);
  t.write("w/keep/tool.bin", exe);
  t.write("w/keep/tool.php", exe);
  t.write("w/skipme/tool.bin", exe);
  t.write("w/core.bin", elf_core());
  // Padding gives files of 200 and 201 bytes, one on each side of the --size 200 limit, which
  // still admits 200. The executable itself must not exceed 200 bytes, or the unsigned subtraction
  // wraps to a huge count.
  t.write("w/exact.bin", exe + std::string(200 - exe.size(), 'x'));
  t.write("w/over.bin", exe + std::string(201 - exe.size(), 'x'));
  t.write("w/empty.bin", "");
  TempDir outside;
  const fs::path secret = outside.write("secret.bin", exe);
  fs::create_symlink(secret, t.path() / "w/link.bin");
  const std::string w = (t.path() / "w").string();
  TempDir work;
  using V = std::vector<std::string>;
  // found must be in sorted order, as files_in() returns it. With heuristics alone, nothing is
  // expected from .git, .svn, halvexia, the core dump, the empty file or the link. The two
  // tool.bin names come from keep and skipme. The symlink row filters on the link's name but
  // expects the name of its target.
  struct Case {
    std::vector<std::string> args;
    V found;
  } cases[] = {
      {{"--use-heuristics"}, V{"exact.bin", "over.bin", "tool.bin", "tool.bin", "tool.php"}},
      {{"--use-heuristics", "--size", "200"}, V{"exact.bin", "tool.bin", "tool.bin", "tool.php"}},
      {{"--use-heuristics", "--fast"}, V{"tool.php"}},
      {{"--use-heuristics", "--scan", "bin", "--size", "200"},
       V{"exact.bin", "tool.bin", "tool.bin"}},
      {{"--use-heuristics", "--skip", "bin"}, V{"tool.php"}},
      {{"--use-heuristics", "--ignore-filenames", "**/skipme/**,*over.bin"},
       V{"exact.bin", "tool.bin", "tool.php"}},
      {{"--use-heuristics", "--only-filepaths", w + "/keep/*"}, V{"tool.bin", "tool.php"}},
      {{"--use-heuristics", "--follow-symlinks", "--only-filepaths", "*link.bin"}, V{"secret.bin"}},
      {{"--use-heuristics-ignore"}, V{}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"--path", w};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto s = scan(args, work);
    EXPECT_EQ(s.run.exit_code, c.found.empty() ? 0 : 2) << c.args[1] << s.run.err;
    EXPECT_EQ(files_in(s.report, "php_malware"), c.found) << c.args.back();
  }
  // With this switch the same ELF content goes to the suspicious list and the exit code drops from
  // 2 to 1.
  const auto sus = scan({"--path", w, "--use-heuristics-suspicious", "--scan", "php"}, work);
  EXPECT_EQ(files_in(sus.report, "suspicious"), V{"tool.php"});
  EXPECT_EQ(sus.run.exit_code, 1);

  // Without --follow-symlinks the walk never lists a link.
  const auto link_walk =
      scan({"--path", w, "--use-heuristics", "--only-filepaths", "*link.bin"}, work);
  EXPECT_TRUE(files_in(link_walk.report, "php_malware").empty());
}

TEST(ScanDriverE2E, FollowedLinksReportTheirTarget) {
  TempDir outside;
  const fs::path secret = outside.write("secret.php", kShell);
  TempDir t;
  t.write("w/index.php", "<?php echo 1;\n");
  fs::create_symlink(secret, t.path() / "w/link.php");
  TempDir work;
  const std::string root = (t.path() / "w").string();
  // The shell behind the link goes unseen here, so the finding in the next run can come only from
  // following it.
  const auto plain = scan({"--path", root}, work);
  EXPECT_EQ(plain.run.exit_code, 0) << plain.run.err;
  const auto s = scan({"--path", root, "--follow-symlinks"}, work);
  EXPECT_EQ(s.run.exit_code, 2) << s.run.err;
  const auto php = entries(s.report, "php_malware");
  ASSERT_EQ(php.size(), 1u);
  // canonical() also resolves links in the temporary directory's own path, which a plain
  // comparison would trip over.
  EXPECT_EQ(php[0].first, fs::canonical(secret).string());
}

TEST(ScanDriverE2E, StartupFailuresAndDegradation) {
  TempDir t;
  t.write("a.php", "<?php echo 1;\n");
  TempDir work;
  const auto bad_db = scan({"--path", t.path().string(), "--avdb", "/nonexistent/db.avdb"}, work);
  EXPECT_EQ(bad_db.run.exit_code, 3);
  EXPECT_TRUE(
      contains(bad_db.run.err, "Failed to load signature database from \"/nonexistent/db.avdb\""))
      << bad_db.run.err;

  // Unlike a bad signature database, a missing Hyperscan directory does not stop the scan: the
  // clean file still gives 0.
  const auto no_hs = scan({"--path", t.path().string(), "--hs", "/nonexistent/hs"}, work);
  EXPECT_EQ(no_hs.run.exit_code, 0) << no_hs.run.err;
  EXPECT_TRUE(
      contains(no_hs.run.err, "Hyperscan disabled: no databases found at \"/nonexistent/hs\""));

  // A listing whose second line is not UTF-8 cannot be read: the scan fails.
  const fs::path listing = work.write("l.txt", (t.path() / "a.php").string() + "\n\xff\xfe\n");
  // The first line names an existing clean file, so a reader that quietly stopped at the bad line
  // would end with 0 instead of 3.
  const auto bad_list = scan({"--listing", listing.string()}, work);
  EXPECT_EQ(bad_list.run.exit_code, 3) << bad_list.run.err;
  EXPECT_TRUE(contains(bad_list.run.err,
                       "Failed to read listing file: Error reading listing file at line 2"))
      << bad_list.run.err;
}

TEST(ScanDriverE2E, WebshellCorpus) {
  const fs::path corpus = fs::path(QV_CORPUS_DIR) / "webshells";
  if (!fs::exists(corpus)) GTEST_SKIP() << "corpus not present";
  TempDir work;
  const auto a = scan({"--path", corpus.string(), "--parallel"}, work);
  ASSERT_EQ(a.run.signal, 0);
  EXPECT_EQ(a.run.exit_code, 2) << a.run.err.substr(0, 2000);
  // Repeats the parallel run on the same files: neither findings nor their order may depend on
  // thread timing.
  const auto b = scan({"--path", corpus.string(), "--parallel"}, work);
  for (const char* l : kLists) EXPECT_EQ(entries(a.report, l), entries(b.report, l)) << l;
  EXPECT_GT(entries(a.report, "php_malware").size(), 10u);
}

}  // namespace
}  // namespace e2e
