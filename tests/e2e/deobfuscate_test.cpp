// --deobfuscate seen from outside: payloads hidden under every wrapping technique of the
// fixtures are found by a signature that matches only the decoded payload, and only with the
// option; the interpreter stage gives the same report whatever the number of scan threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "tests/e2e/json_scan.hpp"
#include "tests/e2e/run_binary.hpp"
#include "tests/support/obfuscated_php.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const auto& kLists = kReportLists;

// (file, signature) of every entry of one report list, sorted.
std::vector<std::pair<std::string, std::string>> entries(const Json& report, const char* list) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!report.is_object() || !report.contains(list)) return out;
  for (const auto& e : report[list]) out.emplace_back(e.value("fn", ""), e.value("sn", ""));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DeobfuscateE2E, PayloadsFoundOnlyWithDeobfuscate) {
  ASSERT_TRUE(fs::exists(support_tool("make_tesmira_db"))) << "fixture tools not built";
  TempDir work;
  ASSERT_TRUE(build_php_signature_db(work, {{"QV-PHP-9101-marker", "echo\\s*\"MARKER_[0-9]+\""}}));
  const fs::path db = work.path() / "sigs.db";
  TempDir site;
  std::set<std::string> expected;
  std::set<std::string> expected_without;
  for (const auto& f : test_support::obfuscated_php_fixtures()) {
    site.write(f.name + ".php", f.content);
    expected.insert(f.name + ".php");
    if (f.plain_base64) expected_without.insert(f.name + ".php");
  }
  const auto with =
      scan({"--avdb", db.string(), "--path", site.path().string(), "--deobfuscate"}, work);
  std::set<std::string> found;
  for (const auto& [fn, sn] : entries(with.report, "php_malware")) {
    EXPECT_EQ(sn, "QV-PHP-9101-marker") << fn;
    found.insert(fs::path(fn).filename().string());
  }
  EXPECT_EQ(found, expected) << with.run.err.substr(0, 4000);

  // Without the option only the bare eval(base64_decode(...)) files are opened, by the inline
  // base64 expansion.
  const auto without = scan({"--avdb", db.string(), "--path", site.path().string()}, work);
  std::set<std::string> found_without;
  for (const auto& [fn, sn] : entries(without.report, "php_malware")) {
    found_without.insert(fs::path(fn).filename().string());
  }
  EXPECT_EQ(found_without, expected_without) << without.run.err.substr(0, 2000);
  for (const char* l : kLists) {
    if (std::string_view(l) != "php_malware") {
      EXPECT_TRUE(entries(without.report, l).empty()) << l;
    }
  }
}

// With eight scan threads feeding four interpreter workers, a file that arrives while the four
// are busy runs on its own scan thread: no file skips the interpreter, and every file is
// reported exactly as with one scan thread, except for runs that reached their time budget on
// a loaded machine.
TEST(DeobfuscateE2E, WebshellCorpusSameReportWithOneAndEightJobs) {
#if defined(QV_SANITIZE)
  // Under the sanitizers most interpreter runs end at their time budget, so a sequential pass
  // over the corpus takes many minutes and its verdicts depend on machine load.
  GTEST_SKIP() << "not run in sanitizer builds";
#endif
  const fs::path corpus = fs::path(QV_CORPUS_DIR) / "webshells";
  if (!fs::exists(corpus)) GTEST_SKIP() << "corpus not present";
  TempDir work;
  const Env debug = {{"QUORVANE_LOG", "quorvane::scanner=debug"}};
  auto scan_jobs = [&](const char* jobs) {
    const fs::path json = work.path() / (std::string("r") + jobs + ".json");
    Scan s{e2e::run({"--path", corpus.string(), "--deobfuscate", "--jobs", jobs, "--quiet",
                     "--json_report", json.string()},
                    debug),
           Json()};
    if (fs::exists(json)) s.report = Json::parse(slurp(json), nullptr, false);
    return s;
  };
  const Scan one = scan_jobs("1");
  ASSERT_EQ(one.run.signal, 0);
  EXPECT_EQ(one.run.exit_code, 2) << one.run.err.substr(0, 2000);
  const Scan eight = scan_jobs("8");
  ASSERT_EQ(eight.run.signal, 0);
  EXPECT_EQ(eight.run.exit_code, 2);
  // The lines of runs a scan skipped, and of those that ran into their time budget (2 s at
  // least), whose outcome depends on the machine's load.
  auto skipped_lines = [](const std::string& err, bool with_timeouts) {
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
      if (line.find("VM skipped") != std::string::npos) {
        lines.push_back(line);
      } else if (with_timeouts && line.find("VM no useful result") != std::string::npos) {
        const size_t at = line.rfind("vm_ms=");
        if (at != std::string::npos && std::strtoull(line.c_str() + at + 6, nullptr, 10) >= 2000) {
          lines.push_back(line);
        }
      }
    }
    return lines;
  };
  EXPECT_TRUE(skipped_lines(one.run.err, false).empty());
  EXPECT_TRUE(skipped_lines(eight.run.err, false).empty());
  auto skipped = skipped_lines(eight.run.err, true);
  for (auto& l : skipped_lines(one.run.err, true)) skipped.push_back(std::move(l));
  auto was_skipped = [&](const std::string& fn) {
    // The log line shows the path quoted: quotes and backslashes escaped.
    std::string name;
    for (char c : fs::path(fn).filename().string()) {
      if (c == '"' || c == '\\') name.push_back('\\');
      name.push_back(c);
    }
    return std::any_of(skipped.begin(), skipped.end(),
                       [&](const std::string& l) { return l.find(name) != std::string::npos; });
  };
  for (const char* l : kLists) {
    const auto a = entries(one.report, l);
    const auto b = entries(eight.report, l);
    std::vector<std::pair<std::string, std::string>> differ;
    std::set_symmetric_difference(a.begin(), a.end(), b.begin(), b.end(),
                                  std::back_inserter(differ));
    for (const auto& [fn, sn] : differ)
      EXPECT_TRUE(was_skipped(fn)) << l << ": " << fn << " " << sn;
  }
}

// A real shell wrapped in one eval(base64_decode(...)) around goto-tangled code: a signature on
// its hex escapes matches only the file's expanded text (every unwrapped text has the escapes
// decoded), and the option that unwraps more must not lose it.
TEST(DeobfuscateE2E, ShellFoundWithoutTheOptionIsFoundWithIt) {
  ASSERT_TRUE(fs::exists(support_tool("make_tesmira_db"))) << "fixture tools not built";
  const fs::path shell = fs::path(QV_CORPUS_DIR) / "webshells/php/xd30.txt";
  if (!fs::exists(shell)) GTEST_SKIP() << "corpus not present: " << shell;
  TempDir work;
  const std::string expression = "(?:\\\\x[0-9a-f]{2}){7}";
  ASSERT_TRUE(build_php_signature_db(work, {{"QV-PHP-9201-escapes", expression}}));
  const fs::path db = work.path() / "sigs.db";
  for (bool deobfuscate : {false, true}) {
    SCOPED_TRACE(deobfuscate ? "with --deobfuscate" : "without");
    std::vector<std::string> args = {"--avdb",       db.string(), "--file",
                                     shell.string(), "--jobs",    "1"};
    if (deobfuscate) args.push_back("--deobfuscate");
    const auto r = scan(args, work);
    EXPECT_EQ(r.run.exit_code, 2) << r.run.err.substr(0, 2000);
    const auto found = entries(r.report, "php_malware");
    ASSERT_EQ(found.size(), 1u) << r.run.err.substr(0, 2000);
    EXPECT_EQ(found[0].second, "QV-PHP-9201-escapes");
  }
}

// Code an "if (...)", "&&" or "?" hands to eval reads, once spliced, after the condition; an
// expression that wants a statement start before the call still finds it in the captured code
// matched as a program of its own. A file that already matches keeps its finding.
TEST(DeobfuscateE2E, GuardedEvalPayloadFoundAsItsOwnProgram) {
  ASSERT_TRUE(fs::exists(support_tool("make_tesmira_db"))) << "fixture tools not built";
  TempDir work;
  const std::string expression = R"((?:^|[;{}]\s*)call_user_func\s*\(\s*['"]assert)";
  ASSERT_TRUE(build_php_signature_db(work, {{"QV-PHP-9301-statement-call", expression}}));
  const fs::path db = work.path() / "sigs.db";
  // ROT13 of "call_user_func('assert',$_POST['x']);".
  const std::string rot = R"('pnyy_hfre_shap(\'nffreg\',$_CBFG[\'k\']);')";
  TempDir site;
  site.write("if.php", "<?php\nif ($c = str_rot13(" + rot + ")) eval($c);\n");
  site.write("and.php", "<?php\n($c = str_rot13(" + rot + ")) && eval($c);\n");
  site.write("ternary.php", "<?php\n$c = str_rot13(" + rot + ");\n$c ? eval($c) : null;\n");
  site.write("braces.php", "<?php\nif (1) { eval(str_rot13(" + rot + ")); }\n");
  site.write("clean.php", "<?php\nif ($c = str_rot13('rpub 1;')) eval($c);\n");
  const auto r = scan({"--avdb", db.string(), "--path", site.path().string(), "-y"}, work);
  EXPECT_EQ(r.run.exit_code, 2) << r.run.err.substr(0, 2000);
  std::set<std::string> found;
  for (const auto& [fn, sn] : entries(r.report, "php_malware")) {
    EXPECT_EQ(sn, "QV-PHP-9301-statement-call") << fn;
    found.insert(fs::path(fn).filename().string());
  }
  const std::set<std::string> expected = {"and.php", "braces.php", "if.php", "ternary.php"};
  EXPECT_EQ(found, expected) << r.run.err.substr(0, 2000);
}

// A web shell hidden as a create_function body that an eval'd layer decodes: the result choice
// picks the layer, which still holds the body encoded; the body is matched as a capture of
// its own. So is the first of two evals, whose code the splice leaves out.
TEST(DeobfuscateE2E, CapturePassedOverByTheChoiceIsFound) {
  ASSERT_TRUE(fs::exists(support_tool("make_tesmira_db"))) << "fixture tools not built";
  TempDir work;
  const std::string expression = R"(call_user_func\s*\(\s*['"]assert)";
  ASSERT_TRUE(build_php_signature_db(work, {{"QV-PHP-9302-call", expression}}));
  const fs::path db = work.path() / "sigs.db";
  const std::string shell = encode_base64("call_user_func('assert',$_POST['x']);");
  const std::string layer = "$f=create_function('', base64_decode('" + shell + "')); $f();";
  const std::string clean = encode_base64("echo 'a clean page of this site';");
  TempDir site;
  site.write("layered.php",
             "<?php $d=strrev('edoced_46esab'); eval($d('" + encode_base64(layer) + "'));\n");
  site.write("two.php", "<?php $d=strrev('edoced_46esab'); eval($d('" + shell + "')); eval($d('" +
                            clean + "'));\n");
  site.write("clean.php", "<?php $d=strrev('edoced_46esab'); eval($d('" + clean + "')); eval($d('" +
                              encode_base64("echo 'and one more line';") + "'));\n");
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(jobs);
    const auto r =
        scan({"--avdb", db.string(), "--path", site.path().string(), "-y", "--jobs", jobs}, work);
    EXPECT_EQ(r.run.exit_code, 2) << r.run.err.substr(0, 2000);
    std::set<std::string> found;
    for (const auto& [fn, sn] : entries(r.report, "php_malware")) {
      EXPECT_EQ(sn, "QV-PHP-9302-call") << fn;
      found.insert(fs::path(fn).filename().string());
    }
    const std::set<std::string> expected = {"layered.php", "two.php"};
    EXPECT_EQ(found, expected) << r.run.err.substr(0, 2000);
  }
}

}  // namespace
}  // namespace e2e
