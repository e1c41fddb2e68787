// Detached scans from outside: work directory, reports, done marker, the completion message on
// the sensor socket, refused scan IDs and a crash during the scan.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "tests/e2e/detached_spawn.hpp"
#include "tests/e2e/run_binary.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::run;
using e2e::RunResult;
using e2e::TempDir;

// Runs the built quorvane with --detached and checks what an outside caller can see: exit status
// or ending signal, log text, the socket message and the files under run/<scan id>. The
// environment built here puts that root inside the test's own TempDir, so cases don't share state.
// Tests of a finished scan use run and inspect its result. Tests that interrupt a scan use spawn,
// wait for the log line that gives the file count, send the signal, and collect the status before
// they check what was left behind.
e2e::Env detached_env(const TempDir& t, const fs::path& socket) {
  return {{"QUORVANE_DETACHED_ROOT", (t.path() / "run").string()},
          {"QUORVANE_SENSOR_SOCKET", socket.string()}};
}

TEST(DetachedE2E, CompletedScanLeavesReportsDoneAndMessage) {
  // On one thread, and on several, whose walk starts while the engine is built.
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(jobs);
    TempDir t;
    t.write("site/index.php", "<?php echo 'hello';\n");
    // The socket has to be listening before the scanner starts, since it accepts one client within
    // 20 s. It is declared after the TempDir so that it is destroyed first, while its directory
    // still exists.
    e2e::SensorSocket sensor(t.path() / "sensor.sock");
    ASSERT_TRUE(sensor.ok());
    const RunResult r =
        run({"--detached", "abc", "--path", (t.path() / "site").string(), "--jobs", jobs},
            detached_env(t, sensor.path()));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // received() blocks until the client closes the connection or the 20 s run out, and it may be
    // called only once because it consumes a future. The newline belongs to the expected message.
    EXPECT_EQ(sensor.received(), "{\"method\":\"MALWARE_SCAN_COMPLETE\",\"scan_id\":\"abc\"}\n");

    const fs::path wd = t.path() / "run" / "abc";
    for (const char* name : {"pid", "report.json", "report.csv", "done"}) {
      EXPECT_TRUE(fs::is_regular_file(wd / name)) << name;
    }
    const std::string pid = e2e::slurp(wd / "pid");
    // An empty file would also pass the digits check below, which finds no wrong character in an
    // empty string.
    EXPECT_FALSE(pid.empty());
    EXPECT_EQ(pid.find_first_not_of("0123456789"), std::string::npos) << pid;
    EXPECT_EQ(fs::file_size(wd / "done"), 0u);
    EXPECT_NE(e2e::slurp(wd / "report.json").find("\"summary\""), std::string::npos);
    // Detached scans print no summary.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Detached mode initialized: scan_id=abc, workdir="), std::string::npos);
    EXPECT_NE(r.err.find("Sent completion notification to "), std::string::npos);
  }
}

TEST(DetachedE2E, ReportPathOfTheCommandLineIsKept) {
  TempDir t;
  t.write("site/a.txt", "plain\n");
  // Only the JSON path is given, so the CSV report must still land in the work directory.
  const fs::path json = t.path() / "elsewhere.json";
  const RunResult r = run(
      {"--detached", "id1", "--path", (t.path() / "site").string(), "--json_report", json.string()},
      detached_env(t, t.path() / "no.sock"));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::exists(json));
  EXPECT_FALSE(fs::exists(t.path() / "run" / "id1" / "report.json"));
  EXPECT_TRUE(fs::exists(t.path() / "run" / "id1" / "report.csv"));
  EXPECT_TRUE(fs::exists(t.path() / "run" / "id1" / "done"));
}

TEST(DetachedE2E, RefusedScanIdsExitThreeBeforeAnything) {
  struct Case {
    std::string id;
    const char* message;
  };
  const char* kTraversal =
      "Invalid scan_id: must not contain path separators or traversal sequences";
  // The dot cases contain no separator but would resolve to existing directories: "." to the root
  // itself and ".." to its parent.
  const Case kCases[] = {{"a/b", kTraversal},
                         {"..", kTraversal},
                         {".", kTraversal},
                         {"x\\y", kTraversal},
                         {"", "Invalid scan_id: must not be empty"}};
  for (const auto& c : kCases) {
    TempDir t;
    t.write("site/a.php", "<?php\n");
    // The shared memory options are there so that a refusal coming too late would show in the log.
    const RunResult r = run({"--detached", c.id, "--path", (t.path() / "site").string(),
                             "--shared-mem-progress", "1234567", "--create-shared-mem"},
                            detached_env(t, t.path() / "no.sock"));
    EXPECT_EQ(r.exit_code, 3) << c.id;
    EXPECT_NE(
        r.err.find(std::string("ERROR quorvane: Failed to initialize detached mode: ") + c.message),
        std::string::npos)
        << c.id << "\n"
        << r.err;
    EXPECT_EQ(r.err.find("Shared memory progress"), std::string::npos) << c.id;
    EXPECT_EQ(r.err.find("Scanning"), std::string::npos) << c.id;
    // With "." or an empty ID the work directory would be the root itself, and the marker would
    // then appear here.
    EXPECT_FALSE(fs::exists(t.path() / "run" / "done"));
  }
}

TEST(DetachedE2E, MissingSocketIsLoggedAndTheResultDecides) {
  TempDir t;
  t.write("site/a.php", "<?php echo 1;\n");
  auto env = detached_env(t, t.path() / "absent.sock");
  // The log filter asks for debug output from the detached module, where the line about the
  // skipped notification is expected.
  env["QUORVANE_LOG"] = "quorvane::scanner::detached=debug";
  const RunResult r = run({"--detached", "quiet-one", "--path", (t.path() / "site").string()}, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::exists(t.path() / "run" / "quiet-one" / "done"));
  EXPECT_NE(r.err.find("does not exist, skipping notification"), std::string::npos) << r.err;
}

TEST(DetachedE2E, ConfigurationErrorLeavesNoDoneMarker) {
  TempDir t;
  t.write("site/a.php", "<?php\n");
  const RunResult r =
      run({"--detached", "cfg", "--path", (t.path() / "site").string(), "--memory", "lots"},
          detached_env(t, t.path() / "no.sock"));
  EXPECT_EQ(r.exit_code, 3) << r.err;
  // A refused scan ID also exits with 3. The pid file shows that this run got as far as setting up
  // its work directory before the memory value was rejected.
  EXPECT_TRUE(fs::exists(t.path() / "run" / "cfg" / "pid"));
  EXPECT_FALSE(fs::exists(t.path() / "run" / "cfg" / "done"));
}

TEST(DetachedE2E, CrashDuringTheScanLeavesDoneAndDiesOfTheSignal) {
  TempDir t;
  t.write("site/a.php", "<?php\n");
  // The scanner waits on a report FIFO that nobody reads, so it is still running when the
  // signal arrives.
  const fs::path fifo = t.path() / "report.json";
  // The FIFO must exist before the scanner starts, or the report path would simply become a
  // regular file. It lies outside site/, as do the child's output files, so the count stays at one
  // file.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  e2e::Spawned child = e2e::spawn({"--detached", "boom", "--path", (t.path() / "site").string(),
                                   "--json_report", fifo.string()},
                                  detached_env(t, t.path() / "no.sock"), t.path());
  const fs::path wd = t.path() / "run" / "boom";
  ASSERT_TRUE(e2e::wait_for([&] {
    return e2e::slurp(child.err).find("Found 1 files to scan") != std::string::npos;
  })) << e2e::slurp(child.err);
  // Without this check, a marker written before the signal would satisfy the later one.
  EXPECT_FALSE(fs::exists(wd / "done"));
  ASSERT_EQ(::kill(child.pid, SIGSEGV), 0);
  const int status = child.wait();
  // The process has to end by the signal itself; a handler that exits with 128 + 11 = 139 would
  // fail here.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_TRUE(fs::exists(wd / "done"));
  const std::string err = e2e::slurp(child.err);
  // The text spans two lines, so the memory line must directly follow the marker line.
  EXPECT_NE(err.find("quorvane: caught SIGSEGV during detached scan - created done marker\n"
                     "quorvane: VmRSS:"),
            std::string::npos)
      << err;
}

TEST(DetachedE2E, ARunThatDiesLeavesNoEarlierResultBesideItsMarker) {
  // SIGABRT: the crash handler creates the marker; SIGKILL: nothing can.
  for (const int sig : {SIGABRT, SIGKILL}) {
    SCOPED_TRACE(sig);
    TempDir t;
    t.write("site/a.php", "<?php echo 1;\n");
    const auto env = detached_env(t, t.path() / "no.sock");
    const fs::path wd = t.path() / "run" / "again";
    const RunResult first =
        run({"--detached", "again", "--path", (t.path() / "site").string()}, env);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    ASSERT_TRUE(fs::exists(wd / "report.json"));
    ASSERT_TRUE(fs::exists(wd / "done"));

    // The second run of the id waits on a report FIFO that nobody reads until it is killed.
    const fs::path fifo = t.path() / "report.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    e2e::Spawned child = e2e::spawn({"--detached", "again", "--path", (t.path() / "site").string(),
                                     "--json_report", fifo.string()},
                                    env, t.path());
    ASSERT_TRUE(e2e::wait_for([&] {
      return e2e::slurp(child.err).find("Found 1 files to scan") != std::string::npos;
    })) << e2e::slurp(child.err);
    // wait() resets child.pid to -1, so the value is saved first for the comparison with the pid
    // file.
    const pid_t second = child.pid;
    ASSERT_EQ(::kill(second, sig), 0);
    const int status = child.wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(e2e::slurp(wd / "pid"), std::to_string(second));
    // In the SIGKILL case the first run's marker must already be gone before the signal arrives,
    // as nothing can remove it afterwards.
    EXPECT_EQ(fs::exists(wd / "done"), sig == SIGABRT);
    // This run sends its JSON to the FIFO, so a report.json here could only come from the first
    // run.
    EXPECT_FALSE(fs::exists(wd / "report.json"));
    EXPECT_FALSE(fs::exists(wd / "report.csv"));
  }
}

// Report paths of the operator's, outside the work directory: a run of a reused scan ID that
// ends by a signal leaves no earlier report there beside its marker.
TEST(DetachedE2E, ARunThatIsStoppedLeavesNoEarlierReportAtTheOperatorsPaths) {
  // SIGTERM has to stay first: GTEST_SKIP returns from the whole test, not just from the current
  // iteration.
  for (const int sig : {SIGTERM, SIGABRT}) {
#if defined(QV_TSAN)
    // The SIGTERM case has run by now. Outside the trace, whose lines would end the reason.
    if (sig == SIGABRT) {
      GTEST_SKIP() << "SIGABRT case: ThreadSanitizer's runtime fails its own check (thr->slot) "
                      "when an asynchronous SIGABRT reaches a thread busy in the interpreter";
    }
#endif
    SCOPED_TRACE(sig);
    TempDir t;
    t.write("site/a.php", "<?php echo 1;\n");
    const auto env = detached_env(t, t.path() / "no.sock");
    const fs::path wd = t.path() / "run" / "again";
    const fs::path json = t.path() / "other" / "r.json";
    const fs::path csv = t.path() / "other" / "r.csv";
    // Both runs get the same report paths, so whatever the first one wrote is exactly what the
    // second must clear away.
    const std::vector<std::string> reports = {"--json_report", json.string(), "--csv_report",
                                              csv.string()};
    std::vector<std::string> args = {"--detached", "again", "--path", (t.path() / "site").string()};
    args.insert(args.end(), reports.begin(), reports.end());
    const RunResult first = run(args, env);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    ASSERT_TRUE(fs::exists(json));
    ASSERT_TRUE(fs::exists(csv));

    // Files that keep the interpreter busy for a while, one after the other.
    for (int i = 0; i < 6; ++i) {
      t.write("slow/s" + std::to_string(i) + ".php",
              "<?php $s = '" + std::to_string(i) +
                  "'; for ($i = 0; ; $i++) { $s = md5($s . $i); } eval(\"echo 1;\");\n");
    }
    std::vector<std::string> slow = {
        "--detached",    "again",  "--path", (t.path() / "slow").string(),
        "--deobfuscate", "--jobs", "1"};
    slow.insert(slow.end(), reports.begin(), reports.end());
    e2e::Spawned child = e2e::spawn(slow, env, t.path());
    ASSERT_TRUE(e2e::wait_for([&] {
      return e2e::slurp(child.err).find("Found 6 files to scan") != std::string::npos;
    })) << e2e::slurp(child.err);
    ASSERT_EQ(::kill(child.pid, sig), 0);
    const int status = child.wait();
    const std::string err = e2e::slurp(child.err);
    // SIGTERM is expected to end in a normal exit with 128 + 15 = 143, while SIGABRT must kill the
    // process.
    ASSERT_TRUE(sig == SIGTERM ? WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM
                               : WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT)
        << status << "\n"
        << err;
    EXPECT_TRUE(fs::exists(wd / "done"));
    EXPECT_FALSE(fs::exists(json)) << err;
    EXPECT_FALSE(fs::exists(csv)) << err;
  }
}

// A report path that is a scan target is refused without being touched.
TEST(DetachedE2E, AReportPathThatIsAScanTargetIsRefused) {
  TempDir t;
  const fs::path target = t.write("site/a.php", "<?php echo 1;\n");
  const RunResult r =
      run({"--detached", "tgt", "--file", target.string(), "--json_report", target.string()},
          detached_env(t, t.path() / "no.sock"));
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_NE(r.err.find("is a scan target"), std::string::npos) << r.err;
  // Unchanged content shows that the refusal came before the report path was opened for writing,
  // which would have truncated the target.
  EXPECT_EQ(e2e::slurp(target), "<?php echo 1;\n");
}

}  // namespace
