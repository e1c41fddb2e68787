// Acceptance checks of whole scans seen from outside: known-file lists, report texts for awkward
// paths, glob roots, exit codes of the lesser lists, failed reads and the compiled cache's
// freshness.
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/run_binary.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

bool has(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// With exceptions off, malformed text gives a discarded value instead of a throw; is_object() is
// then false, which the callers and names_in() test for.
Json parse_json(const fs::path& p) { return Json::parse(slurp(p), nullptr, false); }

// Compares by file name alone, so equal names in different directories collapse into one entry. A
// missing list and an unparsable report both give an empty set, the same as a list without
// findings.
std::set<std::string> names_in(const Json& report, const char* list) {
  std::set<std::string> out;
  if (!report.is_object() || !report.contains(list)) return out;
  for (const auto& e : report[list]) out.insert(fs::path(e.value("fn", "")).filename().string());
  return out;
}

// Builds a database with one PHP expression of our own; nullopt when the tool is not built.
std::optional<fs::path> make_db(const TempDir& dir, const std::string& expression) {
  if (!fs::exists(support_tool("make_tesmira_db"))) return std::nullopt;
  dir.write("src/_FlexDBShe.txt", expression + "\n");
  const auto db = dir.path() / "db" / "sigs.db";
  fs::create_directories(db.parent_path());
  // A failed build gives nullopt as well. A second call with the same dir writes to the same
  // paths, which the cache test uses to swap expressions under unchanged names.
  if (!build_signature_db(dir.path() / "src", db) || !fs::exists(db)) return std::nullopt;
  return db;
}

// The fields of one CSV record: comma separated, quoted fields with doubled quotes.
std::vector<std::string> csv_fields(const std::string& line) {
  // Starts with one open field, and a comma opens the next, so n commas outside quotes give n + 1
  // fields and an empty line gives one empty field.
  std::vector<std::string> out(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      // The doubled quote must be tested before the closing one, or the field would end at its
      // first inner quote. "a,b""c.php" in the record becomes a,b"c.php; the extra increment skips
      // the second quote of the pair.
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        out.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        out.back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

TEST(AcceptanceScan, WhitelistBesideTheDatabaseAndIgnoreHashListEndFiles) {
  TempDir dir;
  const auto db = make_db(dir, "qv_accept_evil\\s*\\(");
  ASSERT_TRUE(db) << "the fixture database could not be built";
  for (const char* n : {"a", "b", "c"}) {
    // The letter in the content gives each file its own hashes; with equal contents, listing one
    // file would drop all three.
    dir.write(std::string("tree/") + n + ".php",
              std::string("<?php qv_accept_evil('") + n + "');\n");
  }
  const auto json = dir.path() / "r.json";
  const std::vector<std::string> args = {
      "--avdb", db->string(), "--path", (dir.path() / "tree").string(), "-o", json.string()};
  // No ignore file at all is an empty list, never a failed scan.
  const Env no_ignore = {{"PATH_IGN_SUS", (dir.path() / "absent.txt").string()}};
  const RunResult first = run(args, no_ignore);
  ASSERT_EQ(first.exit_code, 2) << first.err;
  const Json before = parse_json(json);
  ASSERT_EQ(names_in(before, "php_malware"), (std::set<std::string>{"a.php", "b.php", "c.php"}));
  std::string sha1_a, sha256_b;
  // The digests are taken from the scanner's own report, so the lists built below hold exactly the
  // spelling it computes. a.php is listed by SHA-1 and b.php by SHA-256, one for each kind of
  // list.
  for (const auto& e : before["php_malware"]) {
    if (fs::path(e["fn"].get<std::string>()).filename() == "a.php") sha1_a = e["hash"];
    if (fs::path(e["fn"].get<std::string>()).filename() == "b.php") sha256_b = e["sha256"];
  }
  ASSERT_EQ(sha1_a.size(), 40u);
  ASSERT_EQ(sha256_b.size(), 64u);

  // Whitelist: 256 little-endian bucket lengths, then the buckets of 20-byte digests.
  std::string digest;
  // Two hex digits make one byte, so 40 characters give the 20 bytes of a record.
  for (std::size_t i = 0; i < sha1_a.size(); i += 2) {
    digest += static_cast<char>(std::stoi(sha1_a.substr(i, 2), nullptr, 16));
  }
  std::string header(1024, '\0');
  // Sets the length of the bucket named by the first byte: 0x3a would be entry 58, at offset 232.
  // A length of 20 fits in the low byte, so the other three stay zero.
  header[static_cast<std::uint8_t>(digest[0]) * 4] = 20;
  // No argument names this file; the scanner finds it in the directory of the database, which is
  // why args can stay unchanged for the second run.
  dir.write("db/TESMIRA-WHITELIST.db", header + digest);
  const auto ignore = dir.write("ignore.txt", "# host list\n\n   " + sha256_b + " \r\n");

  const RunResult second = run(args, {{"PATH_IGN_SUS", ignore.string()}});
  EXPECT_EQ(second.exit_code, 2) << second.err;
  EXPECT_TRUE(has(second.err, "Whitelist loaded with 1 known files")) << second.err;
  EXPECT_TRUE(has(second.err, "Ignore-hash list loaded with 1 SHA256 hashes")) << second.err;
  const Json after = parse_json(json);
  // c.php is on neither list and remains, which also keeps the exit code at 2.
  EXPECT_EQ(names_in(after, "php_malware"), std::set<std::string>{"c.php"}) << after.dump();
  // Known files still count as scanned; they are missing from the findings only.
  EXPECT_EQ(after["summary"]["scanned_files"], 3);
}

TEST(AcceptanceScan, AwkwardPathsKeepBothReportsWellFormed) {
  TempDir dir;
  const std::string shell = "<?php eval($_POST['x']);\n";
  // The names cover bytes that are not UTF-8, a CSV separator together with a quote, and a line
  // feed. The escape \xfe ends before the n, which is no hex digit.
  dir.write("site/bad\xff\xfename.php", shell);
  dir.write("site/a,b\"c.php", shell);
  dir.write("site/line\nfeed.php", shell);
  const std::string site = (dir.path() / "site").string();
  const auto json = dir.path() / "r.json";
  const auto csv = dir.path() / "r.csv";
  struct Case {
    bool b64;
  };
  for (const Case c : {Case{false}, Case{true}}) {
    std::vector<std::string> args = {"--path",      site,           "-o",
                                     json.string(), "--csv_report", csv.string()};
    if (c.b64) args.push_back("--encode-b64-filenames");
    const RunResult r = run(args);
    // Checked before the exit code, so that a crash is reported as such.
    ASSERT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.exit_code, 2) << r.err;
    const Json report = parse_json(json);
    ASSERT_TRUE(report.is_object()) << slurp(json);
    // Each invalid byte is shown as one U+FFFD (EF BF BD), so two bad bytes give two of them. The
    // set is the same in both rounds: the base64 option leaves the JSON names alone.
    EXPECT_EQ(names_in(report, "php_malware"),
              (std::set<std::string>{"bad\xEF\xBF\xBD\xEF\xBF\xBDname.php", "a,b\"c.php",
                                     "line\nfeed.php"}));

    // Records end at a line feed outside quotes; a quoted line feed belongs to its field.
    const std::string text = slurp(csv);
    std::vector<std::string> records;
    std::string cur;
    bool quoted = false;
    for (char ch : text) {
      // A doubled quote inside a field toggles twice and ends in the same state, so plain toggling
      // is enough to find record ends. The quotes stay in cur because csv_fields() needs them.
      if (ch == '"') quoted = !quoted;
      if (ch == '\n' && !quoted) {
        records.push_back(cur);
        cur.clear();
      } else {
        cur += ch;
      }
    }
    EXPECT_TRUE(cur.empty()) << "last record without a line feed";
    ASSERT_EQ(records.size(), 3u) << text;
    std::set<std::string> paths;
    for (const auto& rec : records) {
      const auto f = csv_fields(rec);
      ASSERT_EQ(f.size(), 11u) << rec;
      EXPECT_EQ(f[0], "p");
      EXPECT_EQ(f[2], "");
      if (c.b64) {
        // The base64 alphabet has no comma, quote or line feed, so an encoded path never needs
        // quoting.
        EXPECT_EQ(rec.find('"'), std::string::npos) << rec;
      }
      paths.insert(f[1]);
    }
    std::set<std::string> want;
    // Base64 carries the name's raw bytes; the plain field shows it repaired.
    for (const auto& [raw, shown] : std::vector<std::pair<std::string, std::string>>{
             {"bad\xff\xfename.php", "bad\xEF\xBF\xBD\xEF\xBF\xBDname.php"},
             {"a,b\"c.php", "a,b\"c.php"},
             {"line\nfeed.php", "line\nfeed.php"}}) {
      // The encoding covers the whole path, directory included, and not just the file name.
      want.insert(c.b64 ? encode_base64(site + "/" + raw) : site + "/" + shown);
    }
    EXPECT_EQ(paths, want);
  }
}

TEST(AcceptanceScan, SuspiciousEntriesAreCappedInJsonOnly) {
  TempDir dir;
  // 250 small 64-bit executables: each one a suspicious finding with these heuristics.
  const std::string head(
      "\x7f"
      "ELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00",
      18);
  // The head is the 16-byte ELF identification followed by the type 2, an executable; its length
  // of 18 is passed explicitly because it contains NULs. The appended number makes the contents
  // differ from file to file.
  for (int i = 0; i < 250; ++i)
    dir.write("w/t" + std::to_string(i) + ".bin", head + std::to_string(i));
  const auto json = dir.path() / "r.json";
  const auto csv = dir.path() / "r.csv";
  const RunResult r = run({"--path", (dir.path() / "w").string(), "--use-heuristics-suspicious",
                           "-o", json.string(), "--csv_report", csv.string()});
  // Suspicious findings without any malware give exit code 1.
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const Json report = parse_json(json);
  ASSERT_TRUE(report.is_object());
  // The JSON list stops at 200 entries, while the counter, the CSV and the console summary keep
  // the full 250.
  EXPECT_EQ(report["suspicious"].size(), 200u);
  EXPECT_EQ(report["summary"]["counters"]["suspicious"], 250);
  EXPECT_EQ(report["summary"]["total_files"], 250);
  EXPECT_EQ(lines_of(slurp(csv)).size(), 250u);
  EXPECT_TRUE(has(r.out, "  Suspicious: 250\n")) << r.out;
}

TEST(AcceptanceScan, GlobPathScansEveryMatchedDirectory) {
  TempDir dir;
  for (const char* user : {"a", "b"}) {
    for (const char* site : {"x", "y"}) {
      dir.write(std::string("home/") + user + "/public_html/" + site + "/index.php",
                "<?php eval($_POST['x']);\n");
    }
  }
  dir.write("home/a/public_html/readme.txt", "not a directory, not a root\n");
  const auto json = dir.path() / "r.json";
  const std::string pattern = (dir.path() / "home/*/public_html/*").string();
  // The pattern arrives unexpanded, as the log line checked below shows, so the scanner itself
  // resolves the stars.
  const RunResult r = run({"--path", pattern, "-o", json.string()});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_TRUE(has(r.err, "Expanded glob path \"" + pattern + "\" to ")) << r.err;
  const Json report = parse_json(json);
  std::set<std::string> found;
  // Full paths are collected here because all four files are called index.php and names_in() would
  // reduce them to one.
  for (const auto& e : report["php_malware"]) found.insert(e["fn"].get<std::string>());
  std::set<std::string> want;
  for (const char* rel :
       {"a/public_html/x", "a/public_html/y", "b/public_html/x", "b/public_html/y"}) {
    // Expanded roots are reported in resolved form, so the expected paths start from canonical();
    // the two differ when the temporary directory is reached through a symbolic link.
    want.insert((fs::canonical(dir.path() / "home") / rel / "index.php").string());
  }
  EXPECT_EQ(found, want);
  // The summary keeps the pattern as it was given, not the roots it expanded to.
  EXPECT_EQ(report["summary"]["scan_path"], pattern);
}

TEST(AcceptanceScan, LesserListsAloneExitZero) {
  TempDir dir;
  dir.write("site/login.html",
            "<html><form method=\"post\" action=\"/account/login.php\"><input name=u></form>\n");
  const auto json = dir.path() / "r.json";
  const RunResult r = run({"--path", (dir.path() / "site").string(), "-o", json.string()});
  // A phishing finding is listed and counted but is not critical, so it leaves the exit code at 0,
  // unlike a suspicious finding (1) or malware (2).
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(names_in(parse_json(json), "phishing"), std::set<std::string>{"login.html"});
  EXPECT_TRUE(has(r.out, "  Phishing: 1\n")) << r.out;
  EXPECT_TRUE(has(r.out, "Total Critical: 0\n")) << r.out;
}

TEST(AcceptanceScan, FileThatCannotBeReadIsAnErrorAndTheScanGoesOn) {
  TempDir dir;
  const auto shell = dir.write("w/shell.php", "<?php eval($_POST['x']);\n");
  // A directory with a PHP name cannot be read as a file even by root, whom missing permission
  // bits would not stop, so the read error does not depend on who runs the test.
  fs::create_directories(dir.path() / "w/folder.php");
  const auto listing =
      dir.write("list.txt", shell.string() + "\n" + (dir.path() / "w/folder.php").string() + "\n");
  const auto json = dir.path() / "r.json";
  const RunResult r = run({"--listing", listing.string(), "-o", json.string()});
  // The malware in shell.php decides the exit code; the failed entry adds to the error count
  // without ending the scan.
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_EQ(names_in(parse_json(json), "php_malware"), std::set<std::string>{"shell.php"});
  EXPECT_TRUE(has(r.out, "\n\nErrors: 1\n")) << r.out;

  // A missing listing, unlike an unreadable entry inside one, is a configuration error and ends
  // with code 3.
  const RunResult missing = run({"--listing", (dir.path() / "none.txt").string()});
  EXPECT_EQ(missing.exit_code, 3) << missing.err;
  EXPECT_TRUE(has(missing.err, "Configuration error: Listing file does not exist: \"" +
                                   (dir.path() / "none.txt").string() + "\""))
      << missing.err;
}

TEST(AcceptanceScan, ChangedExpressionsUnderTheSameNamesRegenerateTheCache) {
  TempDir dir;
  // Matches the second expression and not the first, so the exit code tells which of them a run
  // used.
  dir.write("tree/a.php", "<?php qv_accept_second(1);\n");
  const auto db = make_db(dir, "qv_accept_first\\(");
  ASSERT_TRUE(db) << "the fixture database could not be built";
  const std::vector<std::string> args = {"--avdb", db->string(), "--path",
                                         (dir.path() / "tree").string()};
  const RunResult first = run(args);
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_TRUE(has(first.err, "Generated cache: ")) << first.err;
  // Shows that an unchanged database does reuse the cache; without this step, regeneration after
  // the change would prove nothing.
  const RunResult cached = run(args);
  EXPECT_TRUE(has(cached.err, "Loaded validated cache from ")) << cached.err;

  // Neither database has a name table: only their bytes tell them apart.
  ASSERT_TRUE(make_db(dir, "qv_accept_second\\("));
  // The arguments and paths are those of the earlier runs. A cache accepted by name would still
  // hold the first expression and exit with 0; code 2 shows that the second one was compiled and
  // matched.
  const RunResult changed = run(args);
  EXPECT_EQ(changed.exit_code, 2) << changed.err;
  EXPECT_TRUE(has(changed.err, "Generated cache: ")) << changed.err;
  EXPECT_FALSE(has(changed.err, "Loaded validated cache from ")) << changed.err;
  EXPECT_TRUE(has(changed.out, "PHP Malware: 1")) << changed.out;
}

TEST(AcceptanceScan, FailedScanStillWritesEmptyReportsAndExitsThree) {
  TempDir dir;
  // Would be reported by a working scan, so the empty malware list below comes from the failed
  // start and not from a tree without findings.
  dir.write("site/shell.php", "<?php eval($_POST['x']);\n");
  // The test does not create out/, so the reports can exist afterwards only if the scanner makes
  // the directory.
  const auto json = dir.path() / "out/r.json";
  const auto csv = dir.path() / "out/r.csv";
  const RunResult r =
      run({"--path", (dir.path() / "site").string(), "--avdb", (dir.path() / "missing.db").string(),
           "-o", json.string(), "--csv_report", csv.string()});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_TRUE(has(r.err, "ERROR quorvane: Scanner failed: Failed to load signature database from"))
      << r.err;
  const Json report = parse_json(json);
  ASSERT_TRUE(report.is_object()) << slurp(json);
  // The path is filled in from the arguments, while the version and the counts keep their empty
  // values because no database was loaded.
  EXPECT_EQ(report["summary"]["scan_path"], (dir.path() / "site").string());
  EXPECT_EQ(report["summary"]["db_version"], "");
  EXPECT_EQ(report["summary"]["total_files"], 0);
  EXPECT_TRUE(report["php_malware"].empty());
  EXPECT_TRUE(fs::exists(csv));
  // The CSV has no heading row, so a report without findings is a file of zero bytes.
  EXPECT_EQ(slurp(csv), "");
  EXPECT_TRUE(has(r.out, "Files scanned: 0/0\n")) << r.out;
}

}  // namespace
}  // namespace e2e
