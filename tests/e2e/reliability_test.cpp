// End-to-end runs against hostile trees and a broken file system: nothing may be reported
// clean that was not scanned.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/detached_spawn.hpp"
#include "tests/e2e/json_scan.hpp"
#include "tests/e2e/run_binary.hpp"
#include "tests/support/tesmira_writer.hpp"
#include "utils/fd.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Runs the binary as an unprivileged user: directly when the test is not root, else through a
// child that drops to `nobody` first. Nothing when the drop is impossible.
std::optional<RunResult> run_unprivileged(const std::vector<std::string>& args) {
  if (::geteuid() != 0) return run(args);
  char tmpl[] = "/tmp/qv_e2e_nobody_XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return std::nullopt;
  const fs::path dir = tmpl;
  ::chmod(tmpl, 0777);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(125);
    const RunResult r = run(args);
    std::ofstream(dir / "err", std::ios::binary) << r.err;
    std::ofstream(dir / "out", std::ios::binary) << r.out;
    std::ofstream(dir / "rc") << r.exit_code << " " << r.signal;
    ::_exit(0);
  }
  int status = 0;
  std::optional<RunResult> out;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
      WEXITSTATUS(status) == 0) {
    RunResult r;
    std::ifstream(dir / "rc") >> r.exit_code >> r.signal;
    r.err = slurp(dir / "err");
    r.out = slurp(dir / "out");
    out = r;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return out;
}

TEST(Unscanned, MissingTargetsFailInsteadOfReportingClean) {
  TempDir work;
  const std::string missing = (work.path() / "nonexistent").string();
  struct Case {
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {{"--path", missing}},
      {{"--file", missing + ".php"}},
      {{"--path", (work.path() / "nomatch*").string()}},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.push_back("--quiet");
    const RunResult r = run(args);
    EXPECT_EQ(r.exit_code, 3) << c.args[1] << "\n" << r.err;
    EXPECT_TRUE(contains(r.err, "Scan path does not exist or pattern matched no directories"))
        << c.args[1];
  }
  // An empty folder that exists is a clean scan.
  fs::create_directories(work.path() / "empty");
  EXPECT_EQ(run({"--path", (work.path() / "empty").string(), "--quiet"}).exit_code, 0);
}

// A FIFO, a socket or a device named as the one file to scan is not scanned: said so, and the
// run fails as for a missing target. Nothing opens it (a FIFO without writer would hang).
TEST(Unscanned, TargetsThatAreNoRegularFileFailInsteadOfReportingClean) {
  TempDir work;
  const fs::path fifo = work.path() / "pipe.php";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path sock = work.path() / "sock.php";
  const utils::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  struct Case {
    fs::path target;
    const char* kind;
  };
  const Case cases[] = {{fifo, "a FIFO"}, {sock, "a socket"}, {"/dev/zero", "a character device"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.native());
    const fs::path json = work.path() / "r.json";
    const RunResult r = run({"--file", c.target.string(), "--json_report", json.string()});
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_TRUE(contains(r.err, " WARN quorvane::scanner::config: Scan target \"" +
                                    c.target.string() + "\" is " + c.kind +
                                    ", not a file or directory: not scanned"))
        << r.err;
    EXPECT_EQ(read_json(json)["summary"]["scanned_files"], 0);
  }
}

TEST(Unscanned, UnreadableFilesAndFoldersAreErrors) {
  TempDir work;
  ::chmod(work.path().c_str(), 0755);
  const fs::path root = work.path() / "site";
  work.write("site/open.php", "<?php echo 1;\n");
  work.write("site/locked.php", kShell);
  work.write("site/closed/inner.php", kShell);
  fs::permissions(root, fs::perms(0755));
  ::chmod((root / "open.php").c_str(), 0644);
  ::chmod((root / "locked.php").c_str(), 0);
  ::chmod((root / "closed").c_str(), 0);
  const fs::path out = work.path() / "out";
  fs::create_directories(out);
  ::chmod(out.c_str(), 0777);
  const fs::path json = out / "r.json";
  const auto r = run_unprivileged({"--path", root.string(), "--json_report", json.string()});
  ::chmod((root / "closed").c_str(), 0755);
  if (!r) GTEST_SKIP() << "cannot run as an unprivileged user";
  const Json report = read_json(json);
  ASSERT_TRUE(report.is_object()) << r->err;
  // Neither the unreadable file nor the closed folder passes for clean.
  EXPECT_TRUE(contains(r->out, "Errors: 2")) << r->out;
  EXPECT_TRUE(contains(r->err, "WARN")) << r->err;
  EXPECT_TRUE(contains(r->err, "\"" + (root / "closed").string() + "\"")) << r->err;
  EXPECT_TRUE(contains(r->err, "\"" + (root / "locked.php").string() + "\"")) << r->err;
  // Two files found, one of them scanned.
  EXPECT_EQ(report["summary"]["total_files"], 2);
  EXPECT_EQ(report["summary"]["scanned_files"], 1);
  EXPECT_TRUE(contains(r->out, "Files scanned: 1/2")) << r->out;
}

// A run in which no root could be read scanned nothing: like a missing target it ends with
// the failure status, not as clean. One readable root among them is a normal run.
TEST(Unscanned, RunWhoseRootsCannotBeReadFails) {
  TempDir work;
  ::chmod(work.path().c_str(), 0755);
  work.write("closed/inner.php", kShell);
  work.write("locked.php", kShell);
  work.write("open/shell.php", kShell);
  ::chmod((work.path() / "open").c_str(), 0755);
  ::chmod((work.path() / "open" / "shell.php").c_str(), 0644);
  ::chmod((work.path() / "locked.php").c_str(), 0);
  ::chmod((work.path() / "closed").c_str(), 0);
  const std::string base = work.path().string();
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string named;  // the WARN names it
  };
  const std::vector<Case> cases = {
      {{"--path", base + "/closed"}, 3, base + "/closed"},
      {{"--path", base + "/closed", "--jobs", "4"}, 3, base + "/closed"},
      {{"--file", base + "/locked.php"}, 3, base + "/locked.php"},
      {{"--path", base + "/[co]*"}, 2, base + "/closed"},
  };
  for (const auto& c : cases) {
    const auto r = run_unprivileged(c.args);
    if (!r) {
      ::chmod((work.path() / "closed").c_str(), 0755);
      GTEST_SKIP() << "cannot run as an unprivileged user";
    }
    EXPECT_EQ(r->exit_code, c.exit_code) << c.args[1] << "\n" << r->err;
    EXPECT_TRUE(contains(r->err, "WARN")) << r->err;
    EXPECT_TRUE(contains(r->err, "\"" + c.named + "\"")) << r->err;
    EXPECT_TRUE(contains(r->out, "Errors: 1")) << r->out;
  }
  ::chmod((work.path() / "closed").c_str(), 0755);
}

// Adds a shell that cannot be read (site/locked.php) and one in a folder that cannot be listed
// (site/closed) to the tree `site` of `work`, whose other entries anyone may read, for runs as
// `nobody`; returns a folder for their reports that anyone may write.
fs::path lock_file_and_folder(const TempDir& work) {
  const fs::path root = work.path() / "site";
  work.write("site/locked.php", kShell);
  work.write("site/closed/inner.php", kShell);
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_symlink()) ::chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644);
  }
  ::chmod(root.c_str(), 0755);
  ::chmod((root / "locked.php").c_str(), 0);
  ::chmod((root / "closed").c_str(), 0);
  const fs::path out = work.path() / "out";
  fs::create_directories(out);
  ::chmod(out.c_str(), 0777);
  return out;
}

// Scan threads that walk the tree while they scan keep every guarantee of the serial walk:
// unreadable files and folders are errors, the size skip is counted, links are not followed
// unless asked and a link loop ends, and the reports are the same, in the same order.
TEST(Unscanned, ParallelWalkKeepsWhatTheSerialWalkReports) {
  TempDir work;
  ::chmod(work.path().c_str(), 0755);
  const fs::path root = work.path() / "site";
  for (int i = 0; i < 40; ++i) {
    work.write(
        "site/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + (i % 3 == 0 ? ".js" : ".php"),
        i % 4 == 0 && i % 3 != 0 ? kShell : "<?php echo 1;\n");
  }
  work.write("site/big.php", std::string(2000, 'x'));
  fs::create_symlink(root, root / "d1" / "loop");
  const fs::path out = lock_file_and_folder(work);
  struct Run {
    std::string jobs, err, out;
    Json report;
  };
  std::vector<Run> runs;
  for (const bool follow : {false, true}) {
    for (const char* jobs : {"1", "4"}) {
      const fs::path json = out / (std::string("r") + jobs + (follow ? "f" : "") + ".json");
      std::vector<std::string> args{"--path", root.string(), "--json_report", json.string(),
                                    "--size", "1K",          "--jobs",        jobs};
      if (follow) args.push_back("--follow-symlinks");
      const auto r = run_unprivileged(args);
      if (!r) {
        ::chmod((root / "closed").c_str(), 0755);
        GTEST_SKIP() << "cannot run as an unprivileged user";
      }
      runs.push_back(Run{jobs, r->err, r->out, read_json(json)});
    }
  }
  ::chmod((root / "closed").c_str(), 0755);
  for (const Run& r : runs) {
    ASSERT_TRUE(r.report.is_object()) << r.err;
    EXPECT_TRUE(contains(r.out, "Errors: 2")) << r.jobs << r.out;
    EXPECT_TRUE(contains(r.err, "\"" + (root / "closed").string() + "\"")) << r.err;
    EXPECT_TRUE(contains(r.err, "\"" + (root / "locked.php").string() + "\"")) << r.err;
    EXPECT_TRUE(contains(r.err, "Skipped 1 files larger than the size limit (1024 bytes)"))
        << r.err;
    EXPECT_EQ(r.report["summary"]["total_files"], 41) << r.jobs;
    EXPECT_EQ(r.report["summary"]["scanned_files"], 40) << r.jobs;
    EXPECT_EQ(list_files(r.report, "php_malware").size(), 6u) << r.jobs;
  }
  // The same findings in the same order with one thread and with four.
  for (std::size_t i = 0; i < runs.size(); i += 2) {
    for (const char* list : {"php_malware", "js_malware", "suspicious"}) {
      EXPECT_EQ(list_files(runs[i].report, list), list_files(runs[i + 1].report, list)) << list;
    }
  }
}

// Builds `depth` nested folders named "d" below `base` with a file at the bottom, relative to
// folder descriptors (the whole path is longer than one system call takes).
fs::path make_deep_tree(const fs::path& base, int depth, const std::string& content) {
  utils::UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY));
  std::string path = base.string();
  for (int i = 0; i < depth && dir; ++i) {
    ::mkdirat(dir.get(), "d", 0755);
    dir.reset(::openat(dir.get(), "d", O_RDONLY | O_DIRECTORY));
    path += "/d";
  }
  if (!dir) return {};
  const utils::UniqueFd fd(::openat(dir.get(), "s.php", O_WRONLY | O_CREAT | O_TRUNC, 0644));
  dir.reset();
  if (!fd) return {};
  const bool ok =
      ::write(fd.get(), content.data(), content.size()) == static_cast<ssize_t>(content.size());
  return ok ? fs::path(path + "/s.php") : fs::path();
}

TEST(Unscanned, TreeDeeperThanPathMaxIsScanned) {
  TempDir work;
  const fs::path root = work.path() / "deep";
  fs::create_directories(root);
  const fs::path shell = make_deep_tree(root, 2100, kShell);
  ASSERT_FALSE(shell.empty());
  ASSERT_GT(shell.native().size(), 4096u);
  // Beside the deep shell, a link out of the tree to another shell: never followed.
  const fs::path outside = work.write("outside/o.php", kShell);
  {
    utils::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY));
    for (int i = 0; i < 2100 && dir; ++i)
      dir.reset(::openat(dir.get(), "d", O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(dir);
    EXPECT_EQ(::symlinkat(outside.c_str(), dir.get(), "out.php"), 0);
  }
  const fs::path json = work.path() / "r.json";
  // Relative targets make the leading folders' canonical path longer than the path as given.
  const std::string relative = shell.string().substr(work.path().string().size() + 1);
  const std::string folder = shell.parent_path().string();
  struct Case {
    const char* option;
    std::string target;
    std::string reported;
  };
  const Case cases[] = {
      {"--path", root.string(), shell.string()},
      {"--path", "deep", relative},
      // Targets that are themselves longer than PATH_MAX.
      {"--path", folder, shell.string()},
      {"--file", shell.string(), shell.string()},
      {"--file", relative, relative},
  };
  for (const auto& c : cases) {
    for (const char* jobs : {"1", "2"}) {
      const RunResult r =
          run({c.option, c.target, "--json_report", json.string(), "--quiet", "--jobs", jobs}, {},
              work.path());
      const std::string label = std::string(c.option) + " " + c.target.substr(0, 40) + " " + jobs;
      EXPECT_EQ(r.exit_code, 2) << label << " " << r.err.substr(0, 2000);
      EXPECT_EQ(list_files(read_json(json), "php_malware"), std::vector<std::string>{c.reported})
          << label;
    }
  }
  // The test's own cleanup cannot remove a path that long in one piece.
  const std::string rm = "rm -rf '" + root.string() + "'";
  EXPECT_EQ(std::system(rm.c_str()), 0);
}

TEST(Unscanned, ListingsAndSizeLimitLeaveATrace) {
  TempDir work;
  const fs::path a = work.write("site/a.php", kShell);
  const fs::path big = work.write("site/big.php", std::string(kShell) + std::string(4096, ' '));
  fs::create_directories(work.path() / "site/sub");
  const std::string raw_name = (work.path() / "site").string() + "/\xff\xfe.php";
  std::ofstream(raw_name, std::ios::binary) << kShell;
  const fs::path json = work.path() / "r.json";

  struct Case {
    const char* name;
    std::string listing;
    bool base64;
    std::vector<std::string> found;
    std::vector<std::string> log;
  };
  const std::string nul_line = a.string() + std::string(1, '\0') + "x\n";
  const Case cases[] = {
      {"repeated",
       a.string() + "\n" + a.string() + "\n" + a.string() + "\n",
       false,
       {a.string()},
       {}},
      {"nul", nul_line, false, {}, {"Skipping listing line 1: the path contains a NUL byte"}},
      {"folder", (work.path() / "site/sub").string() + "\n", false, {}, {"WARN"}},
      {"raw base64", encode_base64(raw_name) + "\n", true, {encode_base64(raw_name)}, {}},
  };
  for (const auto& c : cases) {
    const fs::path listing = work.write("list.txt", c.listing);
    std::vector<std::string> args{"--listing", listing.string(), "--json_report", json.string(),
                                  "--quiet"};
    if (c.base64) args.push_back("--encode-b64-filenames");
    const RunResult r = run(args);
    const Json report = read_json(json);
    std::vector<std::string> found = list_files(report, "php_malware");
    if (!c.base64) {
      EXPECT_EQ(found, c.found) << c.name << "\n" << r.err;
    } else {
      EXPECT_EQ(found.size(), 1u) << c.name << "\n" << r.err;
    }
    for (const auto& l : c.log) EXPECT_TRUE(contains(r.err, l)) << c.name << "\n" << r.err;
  }

  // A file over --size is counted at the end of the scan.
  const RunResult r = run({"--path", (work.path() / "site").string(), "--size", "1K",
                           "--json_report", json.string(), "--quiet"});
  EXPECT_TRUE(contains(r.err, "Skipped 1 files larger than the size limit (1024 bytes)")) << r.err;
  (void)big;
}

std::vector<std::string> list_names(const Json& report, const char* list) {
  std::vector<std::string> out;
  if (!report.is_object() || !report.contains(list)) return out;
  for (const auto& e : report[list]) out.push_back(e.value("sn", ""));
  return out;
}

TEST(Unscanned, SignatureOverTheMatchLimitIsRetriedOrReported) {
  TempDir work;
  // Two expressions sharing a prefix, so that the loader merges them into one: the first
  // backtracks without end on a run of word characters, the second matches plainly.
  const std::string slow = R"(qv_pre(\w+\s*)+(?:qv_end|;;))";
  const std::string hit = R"(qv_pre_hit_[0-9]+)";
  // A member whose back-reference the merge renumbers: the retry must keep the numbering.
  const std::string ref = R"(qv_pre_(\d)x\1)";
  const std::string runaway = "qv_pre" + std::string(40, 'a') + "!";
  // Deep enough to overflow the JIT stack, shallow enough for the interpreter's depth limit.
  const std::string deep = R"(qv_stk(x|y)*qv_end)";
  const std::string deep_text = "qv_stk" + std::string(60000, 'x') + "qv_end";
  struct Case {
    const char* name;
    std::vector<std::string> expressions;
    std::string content;
    std::vector<std::string> found;
    bool incomplete;
  };
  const Case cases[] = {
      {"member found after the merge fails",
       {slow, hit},
       "<?php $a = '" + runaway + "'; $b = 'qv_pre_hit_42';\n",
       {"PHP-Test-102-hit"},
       true},
      {"lone expression fails", {slow}, "<?php $a = '" + runaway + "';\n", {}, true},
      {"plain miss", {slow, hit}, "<?php echo 'nothing here';\n", {}, false},
      {"member with a back-reference",
       {slow, ref},
       "<?php $a = '" + runaway + "'; $b = 'qv_pre_7x7';\n",
       {"PHP-Test-104-ref"},
       true},
      {"JIT stack overflow",
       {deep},
       "<?php $a = '" + deep_text + "';\n",
       {"PHP-Test-103-deep"},
       false},
  };
  for (const auto& c : cases) {
    test_support::TesmiraDb db;
    db.sections[2] = c.expressions;
    test_support::add_name(db, slow, "PHP-Test-101-slow");
    test_support::add_name(db, hit, "PHP-Test-102-hit");
    test_support::add_name(db, deep, "PHP-Test-103-deep");
    test_support::add_name(db, ref, "PHP-Test-104-ref");
    const fs::path avdb = work.path() / "sigs.db";
    ASSERT_TRUE(test_support::write_file(avdb.string(), test_support::build_file(db)));
    const fs::path site = work.path() / "site";
    fs::remove_all(site);
    work.write("site/x.php", c.content);
    const fs::path json = work.path() / "r.json";
    const RunResult r = run({"--avdb", avdb.string(), "--path", site.string(), "--json_report",
                             json.string(), "--hs", (work.path() / "nohs").string()});
    const Json report = read_json(json);
    EXPECT_EQ(list_names(report, "php_malware"), c.found) << c.name << "\n" << r.err;
    EXPECT_EQ(contains(r.err, "Signature matching incomplete: PHP-Test-101-slow"), c.incomplete)
        << c.name << "\n"
        << r.err;
    // A file with no finding whose search did not finish is an error, not a clean file.
    EXPECT_EQ(contains(r.out, "Errors: 1"), c.incomplete && c.found.empty()) << c.name << r.out;
  }
}

// Group: files destroyed or overwritten.

bool is_link(const fs::path& p) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec));
}

TEST(NothingDestroyed, ReportsReplaceLinksInsteadOfWritingThroughThem) {
  TempDir work;
  work.write("site/x.php", kShell);
  const fs::path victim = work.write("victim.txt", "precious\n");
  const fs::path json = work.path() / "link.json";
  const fs::path csv = work.path() / "link.csv";
  fs::create_symlink(victim, json);
  fs::create_symlink(victim, csv);
  const RunResult r = run({"--path", (work.path() / "site").string(), "--json_report",
                           json.string(), "--csv_report", csv.string(), "--quiet"});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_EQ(slurp(victim), "precious\n");
  for (const auto& p : {json, csv}) {
    EXPECT_FALSE(is_link(p)) << p;
    EXPECT_TRUE(contains(slurp(p), "x.php")) << p;
  }

  // Detached mode: every work file planted as a link to the victim.
  const fs::path run_root = work.path() / "run";
  const fs::path dir = run_root / "id7";
  fs::create_directories(dir);
  for (const char* name : {"pid", "report.json", "report.csv", "done"}) {
    fs::create_symlink(victim, dir / name);
  }
  const RunResult d = run({"--detached", "id7", "--path", (work.path() / "site").string()},
                          {{"QUORVANE_DETACHED_ROOT", run_root.string()},
                           {"QUORVANE_SENSOR_SOCKET", (work.path() / "no.sock").string()}});
  EXPECT_EQ(slurp(victim), "precious\n") << d.err;
  for (const char* name : {"pid", "report.json", "report.csv", "done"}) {
    EXPECT_FALSE(is_link(dir / name)) << name;
    EXPECT_TRUE(fs::exists(dir / name)) << name;
  }
}

TEST(NothingDestroyed, StreamNamesAreWrittenIntoNotReplaced) {
  TempDir work;
  work.write("site/x.php", kShell);
  // Standard output is a regular file here; the name /dev/stdout must stay the link it is.
  const RunResult r =
      run({"--path", (work.path() / "site").string(), "--json_report", "/dev/stdout", "--quiet"});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_TRUE(contains(r.out, "\"php_malware\"")) << r.out;
  EXPECT_TRUE(is_link("/dev/stdout"));
}

TEST(NothingDestroyed, OutputPathsAreCheckedBeforeTheScan) {
  TempDir work;
  const fs::path sample = work.write("site/s.php", kShell);
  const fs::path other = work.write("notes.txt", "my notes\n");
  fs::create_directories(work.path() / "folder");
  fs::create_directories(work.path() / "empty_dir");
  const std::string site = (work.path() / "site").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {"report is the scanned file",
       {"--file", sample.string(), "--json_report", sample.string()},
       "is a scan target"},
      {"csv report is the scanned file",
       {"--file", sample.string(), "--csv_report", sample.string()},
       "is a scan target"},
      {"empty report path", {"--path", site, "--json_report", ""}, "the report path is empty"},
      {"report path is a folder",
       {"--path", site, "--json_report", (work.path() / "folder").string()},
       "is a folder"},
      {"report folder cannot be made",
       {"--path", site, "--json_report", (other / "r.json").string()},
       "cannot be made"},
      {"progress over a foreign file",
       {"--path", site, "--progress", other.string()},
       "is not a progress file"},
      {"progress over a folder",
       {"--path", site, "--progress", (work.path() / "empty_dir").string()},
       "is not a progress file"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.push_back("--quiet");
    const RunResult r = run(args);
    EXPECT_EQ(r.exit_code, 3) << c.name << "\n" << r.err;
    EXPECT_TRUE(contains(r.err, c.error)) << c.name << "\n" << r.err;
    // Refused before any file was looked at.
    EXPECT_FALSE(contains(r.err, "files to scan")) << c.name;
  }
  EXPECT_EQ(slurp(sample), kShell);
  EXPECT_EQ(slurp(other), "my notes\n");
  EXPECT_TRUE(fs::is_directory(work.path() / "empty_dir"));

  // A progress file this run never wrote (nothing to scan) is not removed; one it wrote is.
  const fs::path empty = work.write("progress.json", "");
  fs::create_directories(work.path() / "nothing");
  EXPECT_EQ(
      run({"--path", (work.path() / "nothing").string(), "--progress", empty.string(), "--quiet"})
          .exit_code,
      0);
  EXPECT_TRUE(fs::exists(empty));
  EXPECT_EQ(run({"--path", site, "--progress", empty.string(), "--quiet"}).exit_code, 2);
  EXPECT_FALSE(fs::exists(empty));
}

TEST(NothingDestroyed, Base64NamesKeepTheRawBytes) {
  TempDir work;
  const std::string dir = (work.path() / "site").string();
  fs::create_directories(dir);
  std::vector<std::string> names;
  for (const char* n : {"\xff.php", "\xfe.php", "\xfd.php"}) {
    names.push_back(dir + "/" + n);
    std::ofstream(names.back(), std::ios::binary) << kShell;
  }
  const fs::path csv = work.path() / "r.csv";
  run({"--path", dir, "--csv_report", csv.string(), "--encode-b64-filenames", "--quiet"});
  std::vector<std::string> fields;
  for (const auto& line : lines_of(slurp(csv))) {
    const auto a = line.find(',');
    const auto b = line.find(',', a + 1);
    if (a != std::string::npos && b != std::string::npos)
      fields.push_back(line.substr(a + 1, b - a - 1));
  }
  std::vector<std::string> want;
  for (const auto& n : names) want.push_back(encode_base64(n));
  std::sort(fields.begin(), fields.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(fields, want);
}

// Group: inputs that end or hang the process.

TEST(NothingEnds, HostileInputsFailCleanlyOrAreCapped) {
  TempDir work;
  work.write("site/x.php", kShell);
  const std::string site = (work.path() / "site").string();
  const fs::path fifo = work.path() / "sigs.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A corrupt database whose text inflates past what the loader takes.
  const fs::path bomb = work.path() / "bomb.db";
  ASSERT_TRUE(test_support::write_file(bomb.string(),
                                       test_support::encode_file(std::string(130u << 20, 'A'))));
  // A Hyperscan folder whose files are FIFOs.
  const fs::path hs = work.path() / "hs";
  fs::create_directories(hs);
  ASSERT_EQ(::mkfifo((hs / "hs_js.db").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((hs / "version.txt").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    std::string log;
  };
  const Case cases[] = {
      {"huge --jobs", {"--jobs", "100000"}, 2, "scanning with"},
      {"FIFO database", {"--avdb", fifo.string()}, 3, "not a regular file"},
      {"device database", {"--avdb", "/dev/zero"}, 3, "not a regular file"},
      {"inflate bomb database", {"--avdb", bomb.string()}, 3, "Deflate decompression failed"},
      {"FIFOs in the Hyperscan folder", {"--hs", hs.string()}, -1, "not a regular file"},
      {"memory budget below start-up", {"--memory", "64K"}, 3, "below the minimum of 64MB"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.end(), {"--path", site, "--quiet"});
    const RunResult r = run(args);
    EXPECT_EQ(r.signal, 0) << c.name << "\n" << r.err;
    if (c.exit_code >= 0) {
      EXPECT_EQ(r.exit_code, c.exit_code) << c.name << "\n" << r.err;
    }
    EXPECT_TRUE(contains(r.err, c.log)) << c.name << "\n" << r.err;
  }
}

TEST(NothingEnds, FileTooLargeForTheBudgetIsThatFilesError) {
  TempDir work;
  work.write("site/a.php", kShell);
  work.write("site/big.txt", std::string(40u << 20, 'x'));
  const fs::path json = work.path() / "r.json";
  const RunResult r = run({"--path", (work.path() / "site").string(), "--memory", "64M", "--size",
                           "100M", "--json_report", json.string()});
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_EQ(list_files(read_json(json), "php_malware"),
            std::vector<std::string>{(work.path() / "site/a.php").string()});
  EXPECT_TRUE(contains(r.err, "File too large for the memory budget")) << r.err;
  EXPECT_TRUE(contains(r.out, "Errors: 1")) << r.out;
}

TEST(NothingEnds, TerminationSignalsEndADetachedScanWithItsDoneMarker) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    TempDir t;
    t.write("site/a.php", "<?php echo 1;\n");
    // The report is a FIFO nobody reads, so the scan is still running when the signal comes.
    const fs::path fifo = t.path() / "report.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string id = "sig" + std::to_string(sig);
    e2e::Spawned child = e2e::spawn(
        {"--detached", id, "--path", (t.path() / "site").string(), "--json_report", fifo.string()},
        {{"QUORVANE_DETACHED_ROOT", (t.path() / "run").string()},
         {"QUORVANE_SENSOR_SOCKET", (t.path() / "no.sock").string()}},
        t.path());
    const fs::path wd = t.path() / "run" / id;
    ASSERT_TRUE(e2e::wait_for([&] {
      return e2e::slurp(child.err).find("Found 1 files to scan") != std::string::npos;
    })) << e2e::slurp(child.err);
    EXPECT_FALSE(fs::exists(wd / "done"));
    ASSERT_EQ(::kill(child.pid, sig), 0);
    const int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status)) << sig << " " << status;
    EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
    EXPECT_TRUE(fs::exists(wd / "done")) << sig;
  }
}

// Group: quieter faults.

TEST(QuieterFaults, OptionValuesThatAreNoValidValueAreConfigurationErrors) {
  TempDir work;
  work.write("site/a.php", "<?php echo 1;\n");
  const std::string site = (work.path() / "site").string();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"--jobs", "0"}, "Invalid --jobs value: 0"},
      {{"--batch-size", "0"}, "Invalid --batch-size value: 0"},
      {{"--batch-size", "18446744073709551615"},
       "Invalid --batch-size value: 18446744073709551615: at most"},
      {{"--archive-max-size", "abc"}, "Invalid archive-max-size format"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.end(), {"--path", site, "--quiet"});
    const RunResult r = run(args);
    EXPECT_EQ(r.exit_code, 3) << c.args[0] << "\n" << r.err;
    EXPECT_TRUE(contains(r.err, "Configuration error: " + c.error)) << c.args[0] << "\n" << r.err;
  }
  // A batch far larger than the tree costs no more than the tree.
  for (const char* batch : {"50000000", "4000000000000"}) {
    const RunResult big = run({"--path", site, "--batch-size", batch, "--quiet"});
    EXPECT_EQ(big.exit_code, 0) << batch << "\n" << big.err;
    EXPECT_TRUE(contains(big.err, "Found 1 files to scan")) << big.err;
  }
  // An unusable --only-filepaths pattern still lifts the restriction, with a warning.
  const RunResult r = run({"--path", site, "--only-filepaths", "{", "--quiet"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "WARN")) << r.err;
  EXPECT_TRUE(contains(r.err, "Invalid --only-filepaths pattern ignored: \"{\"")) << r.err;
}

// Group: a streamed run that walks and reads while its engine is built.

// Stderr lines without their time and the memory figures; without the thread count, which a
// run on one thread does not log.
std::vector<std::string> comparable_lines(const std::string& err) {
  std::vector<std::string> out;
  for (const auto& l : lines_of(err)) {
    if (contains(l, "parallel threads") || contains(l, "[RSS]")) continue;
    const std::size_t space = l.find(' ');
    out.push_back(space == std::string::npos ? l : l.substr(space));
  }
  return out;
}

// The report without what the run measured of itself (times, memory, I/O counts).
Json without_measures(Json report) {
  if (!report.is_object()) return report;
  for (const char* key : {"scan_time", "report_time", "finder_time", "deobfuscate_time",
                          "scan_time_hs", "smart_time_hs", "scan_time_preg", "smart_time_preg",
                          "cas_time", "mem_peak", "cpu_user", "cpu_system", "rchar", "wchar",
                          "syscr", "syscw", "read_bytes", "write_bytes", "cancelled_write_bytes"}) {
    report["summary"].erase(key);
  }
  for (auto& [name, list] : report.items()) {
    if (!list.is_array()) continue;
    for (auto& e : list) e.erase("et");
  }
  return report;
}

// The lines up to and including the first that holds `needle`.
std::vector<std::string> lines_through(const std::vector<std::string>& lines,
                                       const std::string& needle) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    out.push_back(l);
    if (contains(l, needle)) break;
  }
  return out;
}

// A run on four threads, whose walk and reads start before its engine, reports and logs what a
// run on one thread does: findings, an unreadable file and folder, counts, the lines (the
// engine's first, then the walk's), and a run whose database cannot be loaded logs nothing of
// its walk or threads and fails as before.
TEST(Unscanned, EarlyStartedRunReportsAndLogsAsARunOnOneThread) {
  TempDir work;
  ::chmod(work.path().c_str(), 0755);
  const fs::path root = work.path() / "site";
  for (int i = 0; i < 30; ++i) {
    work.write("site/d" + std::to_string(i % 5) + "/p" + std::to_string(i) + ".php",
               i % 6 == 2 ? "<?php eval($_POST['v" + std::to_string(i) + "']);\n"
                          : "<?php echo 'page';\n");
  }
  for (int i = 0; i < 5; ++i) work.write("site/js/s" + std::to_string(i) + ".js", "var s = 0;\n");
  const fs::path out = lock_file_and_folder(work);
  struct Run {
    std::optional<RunResult> run;
    Json report;
  };
  const auto scan_as_nobody = [&](const std::string& jobs, bool database) {
    const fs::path json = out / ("r" + jobs + (database ? "" : "x") + ".json");
    std::vector<std::string> args{"--path",      root.string(), "--json_report",
                                  json.string(), "--jobs",      jobs};
    if (!database) args.insert(args.end(), {"--avdb", (work.path() / "missing.db").string()});
    auto r = run_unprivileged(args);
    return Run{std::move(r), read_json(json)};
  };
  const Run one = scan_as_nobody("1", true);
  const Run four = scan_as_nobody("4", true);
  const Run one_failed = scan_as_nobody("1", false);
  const Run four_failed = scan_as_nobody("4", false);
  ::chmod((root / "closed").c_str(), 0755);
  if (!one.run || !four.run || !one_failed.run || !four_failed.run) {
    GTEST_SKIP() << "cannot run as an unprivileged user";
  }

  ASSERT_TRUE(one.report.is_object()) << one.run->err;
  EXPECT_EQ(one.run->exit_code, 2) << one.run->err;
  EXPECT_EQ(four.run->exit_code, one.run->exit_code) << four.run->err;
  EXPECT_EQ(one.report["summary"]["total_files"], 36);
  EXPECT_EQ(one.report["summary"]["scanned_files"], 35);
  EXPECT_EQ(list_files(one.report, "php_malware").size(), 5u);
  EXPECT_TRUE(contains(one.run->out, "Errors: 2")) << one.run->out;
  EXPECT_EQ(without_measures(four.report), without_measures(one.report));
  EXPECT_EQ(four.run->out.size(), one.run->out.size());
  EXPECT_TRUE(contains(four.run->err, "Scanning with 4 parallel threads")) << four.run->err;
  const auto one_lines = comparable_lines(one.run->err);
  const auto four_lines = comparable_lines(four.run->err);
  EXPECT_TRUE(contains(four.run->err, "\"" + (root / "closed").string() + "\""));
  EXPECT_TRUE(contains(four.run->err, "\"" + (root / "locked.php").string() + "\""));
  // The start-up lines, then the walk's first line, in the same order; then the same lines.
  EXPECT_EQ(lines_through(four_lines, "Discovering files in"),
            lines_through(one_lines, "Discovering files in"));
  auto a = four_lines, b = one_lines;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a, b);

  EXPECT_EQ(one_failed.run->exit_code, 3) << one_failed.run->err;
  EXPECT_EQ(four_failed.run->exit_code, 3) << four_failed.run->err;
  EXPECT_TRUE(contains(four_failed.run->err, "Failed to initialize scanner"))
      << four_failed.run->err;
  EXPECT_EQ(comparable_lines(four_failed.run->err), comparable_lines(one_failed.run->err));
  for (const char* absent : {"Discovering", "parallel threads", "files to scan", "closed"}) {
    EXPECT_FALSE(contains(four_failed.run->err, absent)) << absent;
  }
  EXPECT_EQ(without_measures(four_failed.report), without_measures(one_failed.report));
  EXPECT_EQ(four_failed.run->out, one_failed.run->out);
}

}  // namespace
}  // namespace e2e
