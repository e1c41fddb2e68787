// The fast path seen from outside: a Hyperscan folder next to a named database, inline verify
// deciding a file, and the same verdicts with the prefilter switched off.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/run_binary.hpp"

namespace e2e {
namespace {

bool has(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

bool sh(const std::string& cmd) { return std::system((cmd + " > /dev/null").c_str()) == 0; }

// A database of our own expressions with numeric ids, and its Hyperscan folder.
struct Fixture {
  TempDir dir;
  std::filesystem::path db;
  bool ready = false;

  explicit Fixture(const std::string& hs_flags) {
    if (!std::filesystem::exists(support_tool("make_tesmira_db")) ||
        !std::filesystem::exists(support_tool("make_hs_db"))) {
      return;
    }
    dir.write("src/_FlexDBShe.txt", "qv_fp_evil\\s*\\(\\s*\\$_POST\nqv_fp_other_[0-9]{3}x\n");
    dir.write("src/_JSVirSig.txt", "qv_fp_miner\\.start\\(\n");
    dir.write("src/names.tsv",
              "QV-PHP-7001-a\tqv_fp_evil\\s*\\(\\s*\\$_POST\n"
              "QV-PHP-7002-b\tqv_fp_other_[0-9]{3}x\n"
              "QV-JS-7003-c\tqv_fp_miner\\.start\\(\n");
    db = dir.path() / "db" / "sigs.db";
    std::filesystem::create_directories(db.parent_path());
    ready = build_signature_db(dir.path() / "src", db) &&
            sh("'" + support_tool("make_hs_db").string() + "' '" + db.string() + "' '" +
               (dir.path() / "hs").string() + "' " + hs_flags);
    dir.write("site/bad.php", "<?php qv_fp_evil( $_POST['x'] );");
    dir.write("site/good.php", "<?php echo 'qv_fp_other_12x';");
    dir.write("site/miner.js", "var m = qv_fp_miner.start(1);");
  }
};

TEST(FastPathE2E, InlineVerifyDecidesAFile) {
  for (const char* flags : {"", "--serialized"}) {
    SCOPED_TRACE(flags);
    Fixture f(flags);
    ASSERT_TRUE(f.ready) << "the fixture database could not be built";
    const auto r = run({"--avdb", f.db.string(), "--hs", (f.dir.path() / "hs").string(), "--file",
                        (f.dir.path() / "site/bad.php").string()});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_TRUE(has(r.err, "Hyperscan enabled: PHP=true, JS=true, SUS=false, CRON=false, version="))
        << r.err;
    EXPECT_TRUE(has(r.err, "Inline verify lookup: 3 unmerged signatures")) << r.err;
    EXPECT_TRUE(has(r.err, std::string(*flags ? "(deserialized)" : "(direct mmap)"))) << r.err;
    EXPECT_TRUE(has(r.err, "SuperPrefilterEngine built: ")) << r.err;
  }
}

TEST(FastPathE2E, SameVerdictsWithAndWithoutPrefilterAndHyperscan) {
  Fixture f("");
  ASSERT_TRUE(f.ready) << "the fixture database could not be built";
  const std::string site = (f.dir.path() / "site").string();
  const std::string hs = (f.dir.path() / "hs").string();
  const std::vector<std::vector<std::string>> runs = {
      {"--avdb", f.db.string(), "--path", site, "--disable-prefilter", "--hs", "/nonexistent"},
      {"--avdb", f.db.string(), "--path", site, "--hs", "/nonexistent"},
      {"--avdb", f.db.string(), "--path", site, "--hs", hs},
      {"--avdb", f.db.string(), "--path", site, "--hs", hs, "--jobs", "8"},
  };
  for (auto args : runs) {
    args.push_back("--json-stdout");
    const auto r = run(args);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_TRUE(has(r.out + r.err, "QV-PHP-7001-a")) << r.out << r.err;
    EXPECT_TRUE(has(r.out + r.err, "QV-JS-7003-c")) << r.out << r.err;
    EXPECT_FALSE(has(r.out + r.err, "QV-PHP-7002-b")) << r.out;
  }
}

// A folder built from the same expressions under other pattern ids (the same version.txt):
// every hit would go unconfirmed and the file pass as clean. The folder is not used, with a
// warning, and the scan is the PCRE2 scan without Hyperscan.
TEST(FastPathE2E, FolderOfAnotherDatabaseIsNotUsed) {
  Fixture f("");
  ASSERT_TRUE(f.ready) << "the fixture database could not be built";
  // A repeated-class tail changes the bytecode of every report of its database.
  f.dir.write("other/_FlexDBShe.txt",
              "qv_fp_evil\\s*\\(\\s*\\$_POST\nqv_fp_other_[0-9]{3}x\nqv_fp_tail_[a-z]+\n");
  f.dir.write("other/_JSVirSig.txt", "qv_fp_miner\\.start\\(\n");
  f.dir.write("other/names.tsv",
              "QV-PHP-9001-a\tqv_fp_evil\\s*\\(\\s*\\$_POST\n"
              "QV-PHP-9002-b\tqv_fp_other_[0-9]{3}x\n"
              "QV-PHP-9004-d\tqv_fp_tail_[a-z]+\n"
              "QV-JS-9003-c\tqv_fp_miner\\.start\\(\n");
  const auto other_db = f.dir.path() / "other-db" / "sigs.db";
  std::filesystem::create_directories(other_db.parent_path());
  ASSERT_TRUE(build_signature_db(f.dir.path() / "other", other_db));
  const auto foreign = f.dir.path() / "foreign-hs";
  ASSERT_TRUE(sh("'" + support_tool("make_hs_db").string() + "' '" + other_db.string() + "' '" +
                 foreign.string() + "'"));
  ASSERT_EQ(slurp(foreign / "version.txt"), slurp(f.dir.path() / "hs" / "version.txt"));

  const auto r = run({"--avdb", f.db.string(), "--hs", foreign.string(), "--path",
                      (f.dir.path() / "site").string(), "--json-stdout"});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_TRUE(has(r.err,
                  "does not belong to the signature database: 4 of its 4 pattern ids are "
                  "unknown to the database; Hyperscan not used"))
      << r.err;
  EXPECT_TRUE(has(r.out + r.err, "QV-PHP-7001-a")) << r.out << r.err;
  EXPECT_TRUE(has(r.out + r.err, "QV-JS-7003-c")) << r.out << r.err;
  EXPECT_FALSE(has(r.out + r.err, "QV-PHP-7002-b")) << r.out;

  // Its own folder is used as before.
  const auto own = run({"--avdb", f.db.string(), "--hs", (f.dir.path() / "hs").string(), "--path",
                        (f.dir.path() / "site").string()});
  EXPECT_FALSE(has(own.err, "does not belong")) << own.err;
  EXPECT_TRUE(has(own.err, "Inline verify lookup: 3 unmerged signatures")) << own.err;
}

TEST(FastPathE2E, EmptyHyperscanFolderSwitchesItOff) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "hs");
  dir.write("site/a.php", "<?php echo 1;");
  const auto r =
      run({"--hs", (dir.path() / "hs").string(), "--path", (dir.path() / "site").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(r.err, "No Hyperscan databases could be loaded")) << r.err;
  EXPECT_TRUE(has(r.err, "Hyperscan disabled: failed to load (")) << r.err;
  EXPECT_FALSE(has(r.err, "Inline verify requires --avdb")) << r.err;
}

// Hyperscan and the inline-verify lookup load while the database is read; what a run logs is
// still what a load in the order of the steps logs: their lines after the prefilter's, none of
// them when the run stops before that step, and no lookup lines when Hyperscan did not load.
TEST(FastPathE2E, StartUpLinesComeInTheOrderOfTheSteps) {
  Fixture f("");
  ASSERT_TRUE(f.ready) << "the fixture database could not be built";
  const std::string hs = (f.dir.path() / "hs").string();
  f.dir.write("broken.db", "not a signature database");
  f.dir.write("bad-hs/hs_php.db", "not a Hyperscan image");
  const std::vector<std::string> in_order = {"Loading signature database from",
                                             "Malware signatures: ",
                                             "SuperPrefilterEngine built: ",
                                             "Hyperscan library version: ",
                                             "Hyperscan enabled: ",
                                             "Loading patterns for inline verify from",
                                             "Inline verify lookup: 3 compiled",
                                             "Inline verify lookup: 3 unmerged signatures",
                                             "Discovering files in"};
  struct Case {
    const char* name;
    std::string db, hs;
    int exit_code;
    std::vector<std::string> present, absent;
  };
  const Case kCases[] = {
      {"loads", f.db.string(), hs, 2, in_order, {}},
      {"database fails",
       (f.dir.path() / "broken.db").string(),
       hs,
       3,
       {"Failed to initialize scanner: "},
       {"Hyperscan", "inline verify", "Inline verify", "Discovering files in"}},
      {"Hyperscan fails",
       f.db.string(),
       (f.dir.path() / "bad-hs").string(),
       2,
       {"SuperPrefilterEngine built: ", "Hyperscan disabled: failed to load ("},
       {"Hyperscan enabled", "inline verify", "Inline verify"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto r = run({"--avdb", c.db, "--hs", c.hs, "--path", (f.dir.path() / "site").string()});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    std::size_t at = 0;
    for (const auto& line : c.present) {
      const std::size_t next = r.err.find(line, at);
      ASSERT_NE(next, std::string::npos) << "missing or out of order: " << line << "\n" << r.err;
      at = next;
    }
    for (const auto& line : c.absent) EXPECT_FALSE(has(r.err, line)) << line << "\n" << r.err;
  }
}

// A comment signature over "<?php" and a long run of unclosed "/*a", the real hit at the end.
// Past some length the JIT runs out of stack on the first expression (which matches at the
// first "/*"), and the second (no line feed inside) fails late from every "/*" before the
// hit's own line: found while that costs little, then stopped on the search's budget. Either the
// hit is found or the file is reported as not searched to the end; never a clean file without a
// word, with Hyperscan confirming the hit or without it.
TEST(FastPathE2E, LongCommentRunIsFoundOrReportedIncomplete) {
  struct Case {
    const char* expression;
    const char* tail;
    size_t kb;
    bool found;
  };
  const char* one_pass = R"(/\*(?:[^*]|\*+[^*/])*\*+/\s*eval\()";
  const char* per_line = R"(/\*(?:[^*\n]|\*+[^*/\n])*\*+/\s*eval\()";
  const Case cases[] = {
      {one_pass, "/*x*/eval($_POST['q']);", 60, true},
      {one_pass, "/*x*/eval($_POST['q']);", 100, true},
      {one_pass, "/*x*/eval($_POST['q']);", 150, true},
      {per_line, "\n/*x*/eval($_POST['q']);", 2, true},
      {per_line, "\n/*x*/eval($_POST['q']);", 20, false},
      {per_line, "\n/*x*/eval($_POST['q']);", 100, false},
      {per_line, "\n/*x*/eval($_POST['q']);", 150, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("src/_FlexDBShe.txt", std::string(c.expression) + "\n");
    dir.write("src/names.tsv", std::string("QV-PHP-7101-comment\t") + c.expression + "\n");
    const auto db = dir.path() / "sigs.db";
    ASSERT_TRUE(build_signature_db(dir.path() / "src", db));
    ASSERT_TRUE(sh("'" + support_tool("make_hs_db").string() + "' '" + db.string() + "' '" +
                   (dir.path() / "hs").string() + "'"));
    std::string body = "<?php\n";
    for (size_t i = 0; i < c.kb * 1024 / 3; ++i) body += "/*a";
    dir.write("site/x.php", body + c.tail + "\n");
    for (bool hs : {true, false}) {
      SCOPED_TRACE(std::string(c.expression) + " " + std::to_string(c.kb) + " KB" +
                   (hs ? " --hs" : ""));
      const auto r =
          run({"--avdb", db.string(), "--hs", (dir.path() / (hs ? "hs" : "nohs")).string(),
               "--path", (dir.path() / "site").string()});
      if (c.found) {
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_FALSE(has(r.err, "Signature matching incomplete")) << r.err;
      } else {
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(has(r.err,
                        "Signature matching incomplete: QV-PHP-7101-comment: PCRE2 match "
                        "limit exceeded"))
            << r.err;
        EXPECT_TRUE(has(r.out, "Errors: 1")) << r.out;
      }
    }
  }
}

// A database of closed-comment signatures (name, expression) with its Hyperscan folder in
// dir/hs, and dir/site/x.php: 40 KB segments of "/*a/*a...*/;" up to `size` bytes, the hit at
// the end.
void write_closed_comment_case(TempDir& dir,
                               const std::vector<std::pair<std::string, std::string>>& sigs,
                               std::size_t size) {
  ASSERT_TRUE(build_php_signature_db(dir, sigs));
  ASSERT_TRUE(sh("'" + support_tool("make_hs_db").string() + "' '" +
                 (dir.path() / "sigs.db").string() + "' '" + (dir.path() / "hs").string() + "'"));
  std::string segment;
  while (segment.size() < 40'000) segment += "/*a";
  segment += "*/;";
  const std::string tail = "\n/*x*/ (1);\n";
  std::string body = "<?php\n";
  while (body.size() + segment.size() + tail.size() <= size) body += segment;
  dir.write("site/x.php", body + tail);
}

// Scans the case with its Hyperscan folder and without: each run either finds the file or says
// that `incomplete` was not searched to the end, as an error of the run; never a silent clean.
// Against a hang, both runs together must end within `limit`, far above what the budget allows.
void expect_found_or_incomplete(TempDir& dir, const std::string& incomplete,
                                std::chrono::seconds limit) {
  const auto started = std::chrono::steady_clock::now();
  for (bool hs : {true, false}) {
    SCOPED_TRACE(hs ? "--hs" : "no Hyperscan");
    const auto r = run({"--avdb", (dir.path() / "sigs.db").string(), "--hs",
                        (dir.path() / (hs ? "hs" : "nohs")).string(), "--path",
                        (dir.path() / "site").string(), "-J", "1"});
    if (r.exit_code == 2) continue;  // found within the budget
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(has(r.err, incomplete)) << r.err;
    EXPECT_TRUE(has(r.out, "Errors: 1")) << r.out;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, limit);
}

// The same kind of signature over closed comments: 40 KB segments of "/*a/*a...*/;", a megabyte
// of them, the hit at the end. From every "/*" the expression runs to its segment's "*/" and
// fails on ";": a million start positions each paying up to 40 KB took some twenty seconds a
// megabyte whatever engine ran, and the same again when inline verify had searched first. Now
// the search of one text stops on its budget, with Hyperscan and without, and says so (both runs
// took over forty seconds).
TEST(FastPathE2E, ClosedCommentSegmentsCostInProportionToTheText) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(write_closed_comment_case(
      dir, {{"QV-PHP-7102-closed", R"(\/\*([^*]|\*[^\/])*\*\/\s*\()"}}, 1024 * 1024));
  expect_found_or_incomplete(
      dir, "Signature matching incomplete: QV-PHP-7102-closed: PCRE2 match limit exceeded",
      std::chrono::seconds(25));
}

// Thirty such signatures over one file of closed comments, merged into one expression by the
// loader: its search fails on its budget, then each member is searched on a budget of its own.
// All the searches of one file share the file's time, so the file is given up as not searched
// to the end after a few of them instead of holding its thread for thirty budgets (half a
// minute for this 128 KB file, with Hyperscan and without).
TEST(FastPathE2E, AllSearchesOfOneFileShareItsTime) {
  TempDir dir;
  std::vector<std::pair<std::string, std::string>> sigs;
  for (int n = 10; n < 40; ++n) {
    sigs.emplace_back("QV-PHP-72" + std::to_string(n) + "-closed",
                      R"(\/\*([^*]|\*[^\/])*\*\/\s{0,)" + std::to_string(n) + R"(}\()");
  }
  ASSERT_NO_FATAL_FAILURE(write_closed_comment_case(dir, sigs, 128 * 1024));
  expect_found_or_incomplete(dir, "Signature matching incomplete: QV-PHP-72",
                             std::chrono::seconds(15));
}

}  // namespace
}  // namespace e2e
