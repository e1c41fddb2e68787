// The incremental result cache seen from the binary: skipped and rescanned files across runs,
// reports after cache hits, the day rule, refused directories and killed runs.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/detached_spawn.hpp"
#include "tests/e2e/json_scan.hpp"
#include "tests/e2e/run_binary.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/obfuscated_php.hpp"
#include "tests/support/zip_writer.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const auto& kLists = kReportLists;
// The token turns the hash check on too: it goes to a closed local port and backs off.
const Env kEnv = {{"QUORVANE_CLOUD_HASH_URL", "http://127.0.0.1:9/api/hashes/check"}};

bool has(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

struct Scan {
  RunResult run;
  Json report;
};

// One scan of `tree` with a JSON report, cached in `cache` unless it is empty.
Scan scan(const TempDir& work, const fs::path& tree, const fs::path& cache,
          std::vector<std::string> extra = {}) {
  const fs::path json = work.path() / "r.json";
  fs::remove(json);
  std::vector<std::string> args = {"--path", tree.string(), "--json_report", json.string(),
                                   "--quiet"};
  if (!cache.empty())
    args.insert(args.end(), {"--cloud-assist", "T", "--dazozavod", cache.string()});
  args.insert(args.end(), extra.begin(), extra.end());
  Scan s{run(args, kEnv), Json()};
  if (fs::exists(json)) s.report = Json::parse(slurp(json), nullptr, false);
  return s;
}

// The report's detection lists, each sorted by file, without the report time.
Json findings(const Json& report) {
  Json out = Json::object();
  for (const char* l : kLists) {
    std::vector<Json> entries;
    if (report.is_object() && report.contains(l)) {
      for (auto e : report[l]) {
        e.erase("et");
        entries.push_back(e);
      }
    }
    std::sort(entries.begin(), entries.end(),
              [](const Json& a, const Json& b) { return a["fn"] < b["fn"]; });
    out[l] = entries;
  }
  return out;
}

std::string complete_line(std::uint64_t skipped, std::uint64_t rescanned, std::uint64_t written) {
  return fmt::format("DazozAvod complete: {} skipped (cache hit), {} rescanned, {} written",
                     skipped, rescanned, written);
}

// A tree of clean PHP files and one each of PHP malware, JS malware and phishing.
void write_mixed_tree(const TempDir& t, int clean) {
  for (int i = 0; i < clean; ++i) {
    t.write("site/p" + std::to_string(i) + ".php", "<?php echo " + std::to_string(i) + ";\n");
  }
  t.write("site/up/shell.php", "<?php eval($_POST['x']);\n");
  t.write("site/js/miner.js", "var m = new CoinHive.Anonymous('k'); // coinhive\n");
  t.write("site/login.html",
          "<html><form method=\"post\" action=\"/account/login.php\"><input name=u></form>\n");
}

TEST(DazozAvodE2E, UnchangedFilesAreSkippedAndAChangedOneRescanned) {
  TempDir t;
  write_mixed_tree(t, 20);
  const fs::path cache = t.path() / "cache";
  const fs::path tree = t.path() / "site";
  const std::vector<std::string> none = {"--dazozavod-type", "NONE"};
  const Scan first = scan(t, tree, cache, none);
  ASSERT_EQ(first.run.exit_code, 2) << first.run.err;
  EXPECT_TRUE(has(first.run.err, "No existing DazozAvod database, starting fresh"));
  EXPECT_TRUE(has(first.run.err, complete_line(0, 23, 23))) << first.run.err;
  EXPECT_EQ(fs::status(cache).permissions() & fs::perms::all, fs::perms::owner_all);

  const Scan second = scan(t, tree, cache, none);
  EXPECT_EQ(second.run.exit_code, 2) << second.run.err;
  EXPECT_TRUE(has(second.run.err, complete_line(23, 0, 23))) << second.run.err;
  EXPECT_EQ(findings(second.report), findings(first.report));

  t.write("site/p7.php", "<?php system($_GET['c']);\n");
  const Scan third = scan(t, tree, cache, none);
  EXPECT_TRUE(has(third.run.err, complete_line(22, 1, 23))) << third.run.err;
  const auto php = findings(third.report)["php_malware"];
  ASSERT_EQ(php.size(), 2u) << third.report.dump();
  EXPECT_EQ(php[0]["fn"], (tree / "p7.php").string());
}

TEST(DazozAvodE2E, ReportAfterCacheHitsEqualsTheFullScan) {
  struct Case {
    const char* mode;
    const char* jobs;
    std::uint64_t skipped;  // of the 7 files on the second run
  };
  // NONE reuses every unchanged finding (the ELF one names a signature the database does not
  // load, so it is scanned again); SUSPICIOUS rescans findings and reuses clean files only.
  // With several workers the cached files are hashed in parallel.
  const Case kCases[] = {{"NONE", "1", 6}, {"SUSPICIOUS", "1", 3}, {"NONE", "4", 6}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.mode) + " jobs " + c.jobs);
    TempDir t;
    write_mixed_tree(t, 3);
    t.write("site/bin/tool", elf_executable("x"));
    const fs::path tree = t.path() / "site";
    const std::vector<std::string> opts = {"--dazozavod-type", c.mode, "--jobs", c.jobs,
                                           "--use-heuristics-suspicious"};
    const Scan full = scan(t, tree, {}, {"--use-heuristics-suspicious"});
    ASSERT_EQ(full.run.exit_code, 2) << full.run.err;
    const Json want = findings(full.report);
    for (const char* l : {"php_malware", "js_malware", "phishing", "suspicious"}) {
      EXPECT_EQ(want[l].size(), 1u) << l << ": " << full.report.dump();
    }
    const Scan first = scan(t, tree, t.path() / "cache", opts);
    const Scan hit = scan(t, tree, t.path() / "cache", opts);
    EXPECT_TRUE(has(hit.run.err, complete_line(c.skipped, 7 - c.skipped, 7))) << hit.run.err;
    EXPECT_EQ(first.run.exit_code, 2);
    EXPECT_EQ(hit.run.exit_code, 2);
    EXPECT_EQ(findings(first.report), want);
    EXPECT_EQ(findings(hit.report), want);
  }
}

// A cached finding of any section keeps its verdict while its signature is loaded: the
// cache's name set is the whole database's, so an unchanged JS, phishing or suspicious file is
// not rescanned as if its signature had been removed.
TEST(DazozAvodE2E, FindingsOfEverySectionAreReusedWhileTheirSignatureIsLoaded) {
  TempDir t;
  t.write("src/_FlexDBShe.txt", "qv_cache_evil\\s*\\(\n");
  t.write("src/_JSVirSig.txt", "qv_cache_miner\n");
  t.write("src/_PhishingSig.txt", "qv_cache_phish\n");
  t.write("src/_SusDB.txt", "qv_cache_odd\\s*\\(\n");
  t.write("src/names.tsv",
          "QV-PHP-EVIL-1\tqv_cache_evil\\s*\\(\n"
          "QV-JS-MINER-1\tqv_cache_miner\n"
          "QV-PHISHING-1\tqv_cache_phish\n"
          "QV-SUSP-ODD-1\tqv_cache_odd\\s*\\(\n");
  const fs::path db = t.path() / "sigs.db";
  ASSERT_TRUE(build_signature_db(t.path() / "src", db));
  t.write("site/evil.php", "<?php qv_cache_evil($x);\n");
  t.write("site/miner.js", "var q = 'qv_cache_miner';\n");
  t.write("site/login.html", "<html><p>qv_cache_phish</p></html>\n");
  t.write("site/odd.php", "<?php qv_cache_odd(1);\n");
  t.write("site/clean.php", "<?php echo 1;\n");
  const fs::path tree = t.path() / "site";
  const fs::path json = t.path() / "r.json";
  Env env = kEnv;
  env["QUORVANE_LOG"] = "quorvane=debug";
  std::vector<std::string> args = {"--path",  tree.string(), "--json_report", json.string(),
                                   "--quiet", "--avdb",      db.string(),     "--with-suspicious"};
  args.insert(args.end(), {"--cloud-assist", "T", "--dazozavod", (t.path() / "cache").string(),
                           "--dazozavod-type", "NONE"});
  const RunResult first = run(args, env);
  const Json want = findings(Json::parse(slurp(json), nullptr, false));
  for (const char* l : {"php_malware", "js_malware", "phishing", "suspicious"}) {
    ASSERT_EQ(want[l].size(), 1u) << l << ": " << want.dump() << first.err;
  }
  const RunResult second = run(args, env);
  EXPECT_TRUE(has(second.err, complete_line(5, 0, 5))) << second.err;
  EXPECT_FALSE(has(second.err, "sig_exists=false")) << second.err;
  EXPECT_FALSE(has(second.err, "reason=SignatureRemoved")) << second.err;
  EXPECT_EQ(findings(Json::parse(slurp(json), nullptr, false)), want);
}

// Moves every record of the store back by `seconds`, through the plain library.
void age_records(const fs::path& cache, std::uint64_t seconds) {
  leveldb::DB* raw = nullptr;
  ASSERT_TRUE(leveldb::DB::Open(leveldb::Options(), (cache / "current").string(), &raw).ok());
  std::unique_ptr<leveldb::DB> db(raw);
  std::vector<std::pair<std::string, std::string>> all;
  std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    all.emplace_back(it->key().ToString(), it->value().ToString());
  }
  ASSERT_TRUE(it->status().ok());
  it.reset();
  ASSERT_FALSE(all.empty());
  for (auto& [key, value] : all) {
    ASSERT_EQ(key.size(), 8u);
    ASSERT_GE(value.size(), 51u);
    std::uint64_t last = 0;
    for (int b = 0; b < 8; ++b)
      last |= std::uint64_t(static_cast<unsigned char>(value[b])) << (8 * b);
    last -= seconds;
    for (int b = 0; b < 8; ++b) value[b] = static_cast<char>((last >> (8 * b)) & 0xff);
    ASSERT_TRUE(db->Put(leveldb::WriteOptions(), key, value).ok());
  }
}

TEST(DazozAvodE2E, CleanRecordsOlderThanTheFrequencyAreRescanned) {
  TempDir t;
  for (int i = 0; i < 10; ++i) t.write("site/p" + std::to_string(i) + ".php", "<?php echo 1;\n");
  const fs::path cache = t.path() / "cache";
  const fs::path tree = t.path() / "site";
  const std::vector<std::string> weekly = {"--dazozavod-rescan-frequency", "7"};
  ASSERT_EQ(scan(t, tree, cache, weekly).run.exit_code, 0);
  EXPECT_TRUE(has(scan(t, tree, cache, weekly).run.err, complete_line(10, 0, 10)));
  age_records(cache, 6 * 86400);  // six days old: still fresh
  EXPECT_TRUE(has(scan(t, tree, cache, weekly).run.err, complete_line(10, 0, 10)));
  age_records(cache, 86400);  // preserved with their time, now seven days old
  const Scan aged = scan(t, tree, cache, weekly);
  EXPECT_TRUE(has(aged.run.err, complete_line(0, 10, 10))) << aged.run.err;
  // Rescanning stamped them afresh.
  EXPECT_TRUE(has(scan(t, tree, cache, weekly).run.err, complete_line(10, 0, 10)));
}

TEST(DazozAvodE2E, RefusedDirectoriesLeaveTheScanUncached) {
  TempDir t;
  write_mixed_tree(t, 2);
  const fs::path tree = t.path() / "site";
  const Scan plain = scan(t, tree, {});
  struct Case {
    const char* what;
    const char* reason;
  };
  const Case kCases[] = {
      {"0777", "is writable by group or others (mode 777)"},
      {"uid1000", "is not owned by root or the running user (uid=1000)"},
      {"symlink", "is a symbolic link"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "uid1000" && ::geteuid() != 0) continue;
    const fs::path real = t.path() / (std::string("real-") + c.what);
    fs::create_directories(real);
    ::chmod(real.c_str(), std::string(c.what) == "0777" ? 0777 : 0700);
    if (std::string(c.what) == "uid1000") {
      ASSERT_EQ(::chown(real.c_str(), 1000, 1000), 0);
    }
    fs::path dir = real;
    if (std::string(c.what) == "symlink") {
      dir = t.path() / "link";
      fs::create_directory_symlink(real, dir);
    }
    const Scan s = scan(t, tree, dir);
    EXPECT_EQ(s.run.exit_code, plain.run.exit_code) << s.run.err;
    EXPECT_TRUE(has(s.run.err, "WARN"));
    EXPECT_TRUE(has(s.run.err, "Failed to initialize DazozAvod: DazozAvod database directory \"" +
                                   dir.string() + "\" " + c.reason +
                                   ". Continuing without caching."))
        << s.run.err;
    EXPECT_FALSE(has(s.run.err, "DazozAvod complete"));
    EXPECT_FALSE(fs::exists(real / "new"));
    EXPECT_FALSE(fs::exists(real / "version.txt"));
    EXPECT_EQ(findings(s.report), findings(plain.report));
  }
}

TEST(DazozAvodE2E, ARelativeDirectoryIsTakenFromTheWorkingDirectory) {
  TempDir t;
  write_mixed_tree(t, 2);
  const std::vector<std::string> args = {
      "--path", (t.path() / "site").string(), "--cloud-assist", "T",      "--dazozavod",
      "db1",    "--dazozavod-type",           "NONE",           "--quiet"};
  const RunResult first = run(args, kEnv, t.path());
  EXPECT_EQ(first.exit_code, 2) << first.err;
  EXPECT_FALSE(has(first.err, "Failed to initialize DazozAvod")) << first.err;
  EXPECT_TRUE(has(first.err, complete_line(0, 5, 5))) << first.err;
  EXPECT_TRUE(fs::exists(t.path() / "db1" / "version.txt"));
  const RunResult second = run(args, kEnv, t.path());
  EXPECT_TRUE(has(second.err, complete_line(5, 0, 5))) << second.err;
}

TEST(DazozAvodE2E, WithoutATokenTheCacheIsOff) {
  TempDir t;
  write_mixed_tree(t, 1);
  const fs::path json = t.path() / "r.json";
  const RunResult r = run({"--path", (t.path() / "site").string(), "--dazozavod",
                           (t.path() / "cache").string(), "--quiet"},
                          {{"CLOUD_ASSIST", std::nullopt}});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_TRUE(has(r.err, "DazozAvod requires --cloud-assist to be enabled. Disabling DazozAvod."));
  EXPECT_FALSE(fs::exists(t.path() / "cache"));
}

// A cached file that a tenant grows to a sparse terabyte (same inode) while the hash service
// answers: the cache hashes it no further than the size the scan measured, takes it as changed
// and has it scanned again within --size, and the run ends at once instead of reading the
// terabyte.
TEST(DazozAvodE2E, AFileGrownAfterItsStatIsNotHashedToItsNewEnd) {
  TempDir t;
  const fs::path grown = t.write("site/a.php", "<?php echo 'cached';\n");
  t.write("site/up/shell.php", "<?php eval($_POST['x']);\n");
  const fs::path cache = t.path() / "cache";
  std::atomic<bool> grow{false};
  test_support::HttpServer server;
  server.set_handler([&](const test_support::HttpRequest&) -> test_support::HttpReply {
    if (grow.exchange(false)) fs::resize_file(grown, std::uint64_t{1} << 40);
    return {200, R"({"status":"ok"})"};
  });
  const Env env = {{"QUORVANE_CLOUD_HASH_URL", server.url("/api/hashes/check")},
                   {"QUORVANE_LOG", "quorvane=debug"}};
  const std::vector<std::string> args = {"--path",
                                         (t.path() / "site").string(),
                                         "--json_report",
                                         (t.path() / "r.json").string(),
                                         "--quiet",
                                         "--cloud-assist",
                                         "T",
                                         "--dazozavod",
                                         cache.string()};
  ASSERT_EQ(run(args, env).exit_code, 2);

  grow = true;
  Spawned second = spawn(args, env, t.path());
  int status = 0;
  const bool ended =
      wait_for([&] { return ::waitpid(second.pid, &status, WNOHANG) == second.pid; });
  ASSERT_TRUE(ended) << "still reading the grown file";
  second.pid = -1;
  const std::string err = slurp(second.err);
  ASSERT_TRUE(WIFEXITED(status)) << err.substr(0, 4000);
  EXPECT_EQ(WEXITSTATUS(status), 2) << err.substr(0, 4000);
  EXPECT_FALSE(grow.load());
  EXPECT_TRUE(
      has(err, "DazozAvod check failed for \"" + grown.string() + "\": File changed during scan"))
      << err.substr(0, 4000);
  EXPECT_TRUE(has(err, complete_line(0, 1, 2))) << err.substr(0, 4000);
}

// A folder swapped for a link out of the tree after the walk listed it: the cache hashes a file
// below it as the scan opens it, so it reads nothing outside. The file outside is another name
// of the cached one (a hard link), so the cache finds its record through the link. The swap is
// made while the service answers the first group, so the next group comes after it.
TEST(DazozAvodE2E, AFolderSwappedForALinkAfterTheWalkIsNotHashedByTheCache) {
  TempDir t;
  for (int i = 0; i < 5000; ++i) t.write(fmt::format("site/a/f{:04}.txt", i), "text");
  const fs::path inside = t.write("site/d/secret.txt", "the same file under two names");
  fs::create_directory(t.path() / "outside");
  fs::create_hard_link(inside, t.path() / "outside/secret.txt");
  const fs::path d = t.path() / "site/d";
  std::atomic<bool> swap{false};
  test_support::HttpServer server;
  server.set_handler([&](const test_support::HttpRequest&) -> test_support::HttpReply {
    if (swap.exchange(false)) {
      fs::rename(d, t.path() / "site/d.old");
      fs::create_directory_symlink(t.path() / "outside", d);
    }
    return {200, R"({"status":"ok"})"};
  });
  const Env env = {{"QUORVANE_CLOUD_HASH_URL", server.url("/api/hashes/check")},
                   {"QUORVANE_LOG", "quorvane=debug"}};
  const std::vector<std::string> args = {
      "--path",      (t.path() / "site").string(), "--quiet", "--cloud-assist", "T",
      "--dazozavod", (t.path() / "cache").string()};
  const RunResult first = run(args, env);
  ASSERT_EQ(first.exit_code, 0) << first.err.substr(0, 4000);
  ASSERT_TRUE(has(first.err, complete_line(0, 5001, 5001))) << first.err.substr(0, 4000);

  swap = true;
  const RunResult second = run(args, env);
  EXPECT_EQ(second.exit_code, 0) << second.err.substr(0, 4000);
  EXPECT_FALSE(swap.load());
  const std::string tail =
      second.err.substr(second.err.size() > 8000 ? second.err.size() - 8000 : 0);
  EXPECT_TRUE(has(second.err, "DazozAvod check failed for \"" + (d / "secret.txt").string() +
                                  "\": Skipping file outside scan root"))
      << tail;
  EXPECT_TRUE(has(second.err, complete_line(5000, 0, 5000))) << tail;
}

TEST(DazozAvodE2E, AKilledRunLeavesAUsableStore) {
  TempDir t;
  for (int i = 0; i < 3000; ++i) {
    t.write("site/d" + std::to_string(i % 30) + "/f" + std::to_string(i) + ".php",
            "<?php echo " + std::to_string(i) + ";\n");
  }
  const fs::path cache = t.path() / "cache";
  const fs::path tree = t.path() / "site";
  ASSERT_EQ(scan(t, tree, cache).run.exit_code, 0);
  // Change every file so the next run writes a whole new generation, then stop it at
  // different moments; whenever it dies, one whole generation must be left.
  for (int i = 0; i < 3000; i += 2) {
    t.write("site/d" + std::to_string(i % 30) + "/f" + std::to_string(i) + ".php",
            "<?php echo 'v2';\n");
  }
  for (const int delay_ms : {30, 120, 400}) {
    SCOPED_TRACE(delay_ms);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      const std::string b = binary().string(), p = tree.string(), c = cache.string();
      ::setenv("QUORVANE_CLOUD_HASH_URL", "http://127.0.0.1:9/api/hashes/check", 1);
      ::execl(b.c_str(), b.c_str(), "--path", p.c_str(), "--cloud-assist", "T", "--dazozavod",
              c.c_str(), "--quiet", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    ::usleep(delay_ms * 1000);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const Scan after = scan(t, tree, cache);
    EXPECT_EQ(after.run.exit_code, 0) << after.run.err;
    EXPECT_TRUE(has(after.run.err, "has_current=true")) << after.run.err;
    EXPECT_FALSE(has(after.run.err, "Failed to open current database")) << after.run.err;
    EXPECT_TRUE(has(after.run.err, "DazozAvod complete: ")) << after.run.err;
  }
}

// Two overlapping runs on one cache: the second finds the directory in use, says so and scans
// without the cache; the first's generation is committed whole, and a third run reuses all of it.
// The first run is held inside its cloud hash check (after it has opened the cache) by a local
// service that answers only when the second run is over.
TEST(DazozAvodE2E, ARunWhileAnotherHoldsTheCacheScansWithoutIt) {
  TempDir t;
  write_mixed_tree(t, 20);
  const fs::path cache = t.path() / "cache";
  const fs::path tree = t.path() / "site";
  const std::vector<std::string> none = {"--dazozavod-type", "NONE"};
  ASSERT_EQ(scan(t, tree, cache, none).run.exit_code, 2);

  // The service tells the test when the first run's request has come, then holds its answer.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const auto arrived = std::make_shared<std::promise<void>>();
  std::future<void> first_waits = arrived->get_future();
  const auto once = std::make_shared<std::once_flag>();
  test_support::HttpServer server;
  server.set_handler([released, arrived, once](const test_support::HttpRequest&) {
    std::call_once(*once, [&] { arrived->set_value(); });
    released.wait_for(std::chrono::seconds(50));
    return test_support::HttpReply{200, "{}"};
  });
  TempDir first_work;
  const std::vector<std::string> first_args = {"--path",
                                               tree.string(),
                                               "--json_report",
                                               (first_work.path() / "r.json").string(),
                                               "--quiet",
                                               "--cloud-assist",
                                               "T",
                                               "--dazozavod",
                                               cache.string(),
                                               "--dazozavod-type",
                                               "NONE"};
  auto first = std::async(std::launch::async, [&] {
    return run(first_args, {{"QUORVANE_CLOUD_HASH_URL", server.url("/api/hashes/check")}});
  });
  const bool held = first_waits.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  Scan second;
  if (held) second = scan(t, tree, cache, none);
  release.set_value();
  const RunResult first_run = first.get();
  ASSERT_TRUE(held) << first_run.err;

  EXPECT_EQ(second.run.exit_code, 2) << second.run.err;
  EXPECT_TRUE(has(second.run.err,
                  "WARN quorvane::scanner: Failed to initialize DazozAvod: "
                  "DazozAvod database directory \"" +
                      cache.string() + "\" is in use by another run. Continuing without caching."))
      << second.run.err;
  EXPECT_FALSE(has(second.run.err, "DazozAvod complete")) << second.run.err;
  EXPECT_EQ(findings(second.report)["php_malware"].size(), 1u) << second.report.dump();

  EXPECT_EQ(first_run.exit_code, 2) << first_run.err;
  EXPECT_TRUE(has(first_run.err, complete_line(23, 0, 23))) << first_run.err;
  EXPECT_FALSE(has(first_run.err, "Failed to")) << first_run.err;
  const Scan third = scan(t, tree, cache, none);
  EXPECT_TRUE(has(third.run.err, complete_line(23, 0, 23))) << third.run.err;
}

// A verdict is reused only by a run with the detection settings it was made under: each pair
// of settings, in both orders, with the second run cached after the first (mode NONE, which
// reuses findings as well as clean files), reports what an uncached run with its own settings
// reports.
TEST(DazozAvodE2E, VerdictsAreReusedOnlyUnderTheSettingsTheyWereMadeUnder) {
  TempDir t;
  t.write("src/_FlexDBShe.txt", "echo\\s*\"MARKER_[0-9]+\"\n");
  t.write("src/XX_FlexDBShe.txt", "qv_paranoid_only\\s*\\(\n");
  t.write("src/_SusDB.txt", "qv_cache_odd\\s*\\(\n");
  t.write("src/names.tsv",
          "QV-PHP-MARKER-1\techo\\s*\"MARKER_[0-9]+\"\n"
          "QV-PHP-PARANOID-1\tqv_paranoid_only\\s*\\(\n"
          "QV-SUSP-ODD-1\tqv_cache_odd\\s*\\(\n");
  const fs::path db = t.path() / "sigs.db";
  ASSERT_TRUE(build_signature_db(t.path() / "src", db));
  const auto fixtures = test_support::obfuscated_php_fixtures();
  const auto wrapped = std::find_if(fixtures.begin(), fixtures.end(), [](const auto& f) {
    return !f.plain_base64 && f.payload_runs;
  });
  ASSERT_NE(wrapped, fixtures.end());
  t.write("site/wrapped.php", wrapped->content);
  t.write("site/paranoid.php", "<?php qv_paranoid_only(1);\n");
  t.write("site/odd.php", "<?php qv_cache_odd(1);\n");
  t.write("site/bin/tool", elf_executable("x"));
  t.write("site/clean.php", "<?php echo 1;\n");
  // Flagged only through its entry, which its own (deflated) bytes do not show; 4 KiB long.
  const std::string inner = "<?php echo \"MARKER_7\";\n";
  t.write("site/pack.zip", test_support::zip::build(
                               {{"inner.php", 8, test_support::zip::raw_deflate(inner), inner},
                                {"pad.txt", 0, std::string(4096, '.'), std::string(4096, '.')}}));
  // No text in its first bytes and nothing the smart filter looks for: it skips the file.
  t.write("site/blob.dat", std::string(20, '\x01') + "echo \"MARKER_8\";\n");
  const fs::path tree = t.path() / "site";
  constexpr std::uint64_t kFiles = 7;

  using Args = std::vector<std::string>;
  struct Case {
    const char* what;
    Args a;
    Args b;
    std::uint64_t reused;   // of the files, by a run under `a` after one under `a`
    std::uint64_t written;  // records that run writes
  };
  const Case kCases[] = {
      {"deobfuscate", {}, {"--deobfuscate"}, kFiles, kFiles},
      {"mode", {"--mode", "0"}, {"--mode", "2"}, kFiles, kFiles},
      {"suspicious", {}, {"--with-suspicious"}, kFiles, kFiles},
      {"heuristics", {}, {"--use-heuristics"}, kFiles, kFiles},
      // The heuristic finding names no loaded signature: it is always scanned again.
      {"heuristics kind",
       {"--use-heuristics-suspicious"},
       {"--use-heuristics"},
       kFiles - 1,
       kFiles},
      // What the smart filter skips (the ELF file, the blob) is not recorded: scanned each time.
      {"smart", {"--smart"}, {}, kFiles - 2, kFiles - 2},
      // Past the smaller limit the archive is scanned as its own bytes alone, and is clean.
      {"archive limit",
       {"--scan-archive", "--archive-max-size", "1K"},
       {"--scan-archive", "--archive-max-size", "20M"},
       kFiles,
       kFiles},
  };
  const auto with = [&](const Args& extra) {
    Args out = {"--avdb", db.string(), "--dazozavod-type", "NONE"};
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const Json want_a = findings(scan(t, tree, {}, with(c.a)).report);
    const Json want_b = findings(scan(t, tree, {}, with(c.b)).report);
    ASSERT_NE(want_a, want_b);
    const fs::path cache = t.path() / (std::string("cache-") + c.what);
    const Scan a = scan(t, tree, cache, with(c.a));
    EXPECT_EQ(findings(a.report), want_a) << a.run.err;
    const Scan b = scan(t, tree, cache, with(c.b));
    EXPECT_EQ(findings(b.report), want_b) << b.run.err;
    EXPECT_TRUE(has(b.run.err, "made under other detection settings")) << b.run.err;
    const Scan back = scan(t, tree, cache, with(c.a));
    EXPECT_EQ(findings(back.report), want_a) << back.run.err;
    // Under unchanged settings the cache serves every file again.
    const Scan again = scan(t, tree, cache, with(c.a));
    EXPECT_TRUE(has(again.run.err, complete_line(c.reused, kFiles - c.reused, c.written)))
        << again.run.err;
    EXPECT_EQ(findings(again.report), want_a);
  }
}

// A cache written before the settings were recorded: its verdicts cannot be known to hold, so
// the next run says so, scans every file and writes a generation that later runs reuse.
TEST(DazozAvodE2E, ACacheWithoutRecordedSettingsIsRebuiltOnce) {
  TempDir t;
  write_mixed_tree(t, 5);
  const fs::path cache = t.path() / "cache";
  const fs::path tree = t.path() / "site";
  const std::vector<std::string> none = {"--dazozavod-type", "NONE"};
  const Scan made = scan(t, tree, cache, none);
  ASSERT_TRUE(has(made.run.err, complete_line(0, 8, 8))) << made.run.err;
  // What an earlier version left: the same store, without the settings beside it.
  ASSERT_TRUE(fs::remove(cache / "current" / "settings"));

  const Scan rebuilt = scan(t, tree, cache, none);
  EXPECT_EQ(rebuilt.run.exit_code, 2) << rebuilt.run.err;
  EXPECT_TRUE(has(rebuilt.run.err,
                  "WARN quorvane::dazozavod::storage: DazozAvod database at \"" +
                      (cache / "current").string() +
                      "\" does not record the detection settings it was made under (written by "
                      "an earlier version): it is rebuilt by this run"))
      << rebuilt.run.err;
  EXPECT_TRUE(has(rebuilt.run.err, complete_line(0, 8, 8))) << rebuilt.run.err;
  EXPECT_EQ(findings(rebuilt.report), findings(made.report));

  const Scan reused = scan(t, tree, cache, none);
  EXPECT_FALSE(has(reused.run.err, "detection settings")) << reused.run.err;
  EXPECT_TRUE(has(reused.run.err, complete_line(8, 0, 8))) << reused.run.err;
  EXPECT_EQ(findings(reused.report), findings(made.report));
}

}  // namespace
}  // namespace e2e
