/*
 * Exercises the life of a detached scan against real files, sockets and processes: set-up below a
 * temporary root, clearing of earlier reports, and completion with its marker and socket message.
 * Scenarios that die by a signal or std::terminate run in a forked child, because handlers and the
 * stored done path belong to the whole process and the death has to be observed from outside. The
 * parent then judges by the wait status, the marker on disk and the child's standard error, which
 * was sent to a file. Log lines are checked through a capture object created before the call that
 * logs.
 */
#include "program/detached.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "utils/fd.hpp"

namespace {

namespace fs = std::filesystem;
using program::detached::DetachedMode;
using test_support::TempDir;

// A file that cannot be opened gives "", so comparing with a non-empty text also proves that the
// file is there.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Gives 0 when stat fails, so a missing path fails a comparison with 0755 or 0644 instead of
// needing its own check. The mask drops the file type and keeps the permission, set-ID and sticky
// bits.
unsigned mode_of(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A listening Unix stream socket in a temporary directory.
struct Listener {
  // Members are initialised in this order and destroyed in reverse: `path` needs `dir`, and the
  // socket is closed before the directory object goes.
  TempDir dir;
  fs::path path = dir / "sensor.sock";
  utils::UniqueFd fd{::socket(AF_UNIX, SOCK_STREAM, 0)};
  // Uses EXPECT because the fatal ASSERT macros contain a return that a constructor does not
  // allow. Once listen() has run, a client can connect and write before anyone accepts, which lets
  // one thread send first and call receive() afterwards.
  Listener() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // `addr` starts zeroed and the last byte is never written, so sun_path stays NUL-terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd.get(), 4), 0);
  }
  // Accepts one connection and reads it to its end.
  std::string receive() {
    // Blocks until a client has connected, so call it after the step that sends.
    const utils::UniqueFd c(::accept(fd.get(), nullptr, nullptr));
    if (!c) return "<no connection>";
    std::string got;
    char buf[256];
    // Ends at 0, when the peer has closed its side, or at a negative result on error. A sender
    // that kept the connection open would hold the test here.
    for (ssize_t n; (n = ::read(c.get(), buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<std::size_t>(n));
    return got;
  }
};

TEST(Detached, ScanIdValidation) {
  struct Case {
    std::string id;
    const char* error;  // nullptr: accepted
  };
  const char* kTraversal =
      "Invalid scan_id: must not contain path separators or traversal sequences";
  // "x..y" shows that two dots are refused anywhere in the ID, while the single dots of "a.b" and
  // ".hidden" pass. The explicit length 3 keeps the embedded NUL: built from the bare literal, the
  // string would end after "a" and be a valid ID.
  const Case kCases[] = {
      {"abc", nullptr},
      {"with space", nullptr},
      {"a.b", nullptr},
      {".hidden", nullptr},
      {"\xc3\xa9t\xc3\xa9", nullptr},
      {"a/b", kTraversal},
      {"a\\b", kTraversal},
      {"..", kTraversal},
      {"x..y", kTraversal},
      {std::string("a\0b", 3), kTraversal},
      {".", kTraversal},  // would be the shared run root itself
      {"", "Invalid scan_id: must not be empty"},
  };
  TempDir root;
  for (const auto& c : kCases) {
    auto m = DetachedMode::create(c.id, root.path(), root / "none.sock");
    if (c.error == nullptr) {
      ASSERT_TRUE(m) << c.id << ": " << m.error().chain();
      EXPECT_EQ(m->work_dir, root / c.id);
    } else {
      ASSERT_FALSE(m) << c.id;
      EXPECT_EQ(m.error().message, c.error) << c.id;
    }
  }
  // Refused IDs leave nothing behind.
  std::set<std::string> made, accepted;
  // Comparing whole sets checks both directions: the five accepted IDs each have their directory,
  // and the refused ones added no entry, such as an "a" from "a/b".
  for (const auto& e : fs::directory_iterator(root.path())) made.insert(e.path().filename());
  for (const auto& c : kCases) {
    if (c.error == nullptr) accepted.insert(c.id);
  }
  EXPECT_EQ(made, accepted);
}

TEST(Detached, WorkDirectoryAndPidFile) {
  TempDir root;
  test_support::LogCapture logs;
  // With no bits masked, a directory made with the usual 0777 would show as 0777, so 0755 below
  // can only come from a mode the code sets itself. The umask is process-wide and is restored
  // before the first ASSERT that could leave the test.
  const mode_t old = ::umask(0);
  auto m = DetachedMode::create("abc", root / "nested" / "run", std::nullopt, root / "mine.json");
  ::umask(old);
  ASSERT_TRUE(m) << m.error().chain();
  const fs::path wd = root / "nested" / "run" / "abc";
  EXPECT_EQ(m->work_dir, wd);
  EXPECT_EQ(m->scan_id, "abc");
  EXPECT_EQ(m->pid_file, wd / "pid");
  EXPECT_EQ(m->done_file, wd / "done");
  EXPECT_EQ(m->json_report, root / "mine.json");
  EXPECT_EQ(m->csv_report, wd / "report.csv");
  EXPECT_EQ(m->sensor_socket, fs::path("/var/run/sorrelmind/sensor.sock.2"));
  EXPECT_EQ(slurp(wd / "pid"), std::to_string(::getpid()));
  // Explicit modes even with an empty umask.
  EXPECT_EQ(mode_of(wd), 0755u);
  EXPECT_EQ(mode_of(root / "nested"), 0755u);
  EXPECT_EQ(mode_of(wd / "pid"), 0644u);
  EXPECT_FALSE(fs::exists(wd / "done"));
  EXPECT_TRUE(logs.contains(
      fmt::format("Detached mode initialized: scan_id=abc, workdir=\"{}\"", wd.native())));
  EXPECT_TRUE(
      logs.contains(fmt::format("Saved PID {} to \"{}\"", ::getpid(), (wd / "pid").native())));

  // An existing work directory is fine; a default CSV path stays in it.
  auto again = DetachedMode::create("abc", root / "nested" / "run", std::nullopt, std::nullopt,
                                    root / "mine.csv");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->json_report, wd / "report.json");
  EXPECT_EQ(again->csv_report, root / "mine.csv");
}

TEST(Detached, AnEarlierRunsMarkerAndReportsGo) {
  TempDir root;
  const fs::path wd = root / "abc";
  fs::create_directories(wd);
  // "other" is the control: clearing goes by the three known names and must not empty the
  // directory.
  for (const char* name : {"done", "report.json", "report.csv", "other"}) {
    std::ofstream(wd / name) << "earlier";
  }
  std::ofstream(root / "mine.json") << "kept";
  auto m = DetachedMode::create("abc", root.path(), std::nullopt, root / "mine.json");
  ASSERT_TRUE(m) << m.error().chain();
  for (const char* name : {"done", "report.json", "report.csv"}) {
    EXPECT_FALSE(fs::exists(wd / name)) << name;
  }
  EXPECT_EQ(slurp(wd / "other"), "earlier");
  // A path of the command line may be anything, a scan target among them: not this run's to
  // clear.
  EXPECT_EQ(slurp(root / "mine.json"), "kept");

  // What cannot be removed fails the set-up rather than be left beside the next marker.
  fs::create_directories(wd / "report.csv" / "inside");
  // report.csv is now a directory with an entry in it. An empty directory could simply be removed;
  // a non-empty one cannot without recursion.
  auto blocked = DetachedMode::create("abc", root.path());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message,
            fmt::format("Failed to remove the earlier run's \"{}\"", (wd / "report.csv").native()));
  EXPECT_FALSE(blocked.error().causes.empty());
}

// The report paths the run writes, the command line's among them, are cleared on request; a
// missing report is nothing to clear, and one that cannot be removed is an error.
TEST(Detached, ClearReportsRemovesWhatStandsAtTheReportPaths) {
  TempDir root;
  fs::create_directories(root / "other");
  std::ofstream(root / "other" / "r.json") << "earlier";
  auto m = DetachedMode::create("abc", root / "run", std::nullopt, root / "other" / "r.json",
                                root / "other" / "r.csv");
  ASSERT_TRUE(m) << m.error().chain();
  // create() has to leave this file alone, because setup_detached checks the paths against the
  // scan targets between create() and clear_reports().
  EXPECT_EQ(slurp(root / "other" / "r.json"), "earlier");
  ASSERT_TRUE(m->clear_reports());
  EXPECT_FALSE(fs::exists(root / "other" / "r.json"));
  EXPECT_FALSE(fs::exists(root / "other" / "r.csv"));
  ASSERT_TRUE(m->clear_reports());

  // A pipe at a report path is written into, not replaced: it stays.
  ASSERT_EQ(::mkfifo((root / "other" / "r.json").c_str(), 0600), 0);
  ASSERT_TRUE(m->clear_reports());
  EXPECT_TRUE(fs::is_fifo(root / "other" / "r.json"));

  fs::create_directories(root / "other" / "r.csv" / "inside");
  // The pipe still stands at the JSON path and is skipped, so the error can only come from the CSV
  // path.
  auto blocked = m->clear_reports();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message, fmt::format("Failed to remove the earlier report \"{}\"",
                                                 (root / "other" / "r.csv").native()));
  EXPECT_FALSE(blocked.error().causes.empty());
}

// A link at a report path (in a folder others may write to) is removed itself, never what it
// points to; a link to a pipe is written into, and stays.
TEST(Detached, ClearReportsRemovesALinkNotWhatItPointsTo) {
  TempDir root;
  fs::create_directories(root / "other");
  std::ofstream(root / "victim") << "keep";
  fs::create_symlink(root / "victim", root / "other" / "r.json");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  fs::create_symlink(root / "pipe", root / "other" / "r.csv");
  auto m = DetachedMode::create("lnk", root / "run", std::nullopt, root / "other" / "r.json",
                                root / "other" / "r.csv");
  ASSERT_TRUE(m) << m.error().chain();
  ASSERT_TRUE(m->clear_reports());
  // symlink_status looks at the link itself. A plain exists() follows it and would also report
  // false if the target had been deleted and the link left dangling.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "other" / "r.json")));
  EXPECT_EQ(slurp(root / "victim"), "keep");
  EXPECT_TRUE(fs::is_symlink(root / "other" / "r.csv"));
  EXPECT_TRUE(fs::is_fifo(root / "pipe"));
}

TEST(Detached, SetupFailures) {
  TempDir root;
  // A regular file as the parent makes directory creation fail for every user, root included,
  // which a permission-based set-up would not.
  std::ofstream(root / "file") << "x";
  auto below_file = DetachedMode::create("abc", root / "file");
  ASSERT_FALSE(below_file);
  EXPECT_EQ(below_file.error().message, fmt::format("Failed to create work directory: \"{}\"",
                                                    (root / "file" / "abc").native()));
  EXPECT_FALSE(below_file.error().causes.empty());

  fs::create_directories(root / "r" / "abc" / "pid");  // the pid file cannot be written
  auto no_pid = DetachedMode::create("abc", root / "r");
  ASSERT_FALSE(no_pid);
  EXPECT_EQ(no_pid.error().message,
            fmt::format("Failed to write PID file: \"{}\"", (root / "r" / "abc" / "pid").native()));
}

TEST(Detached, CompletionMessage) {
  struct Case {
    std::string id;
    std::string json;
  };
  // In the raw strings \t is a backslash and a letter, the escaped form expected on the wire,
  // while the IDs hold the real control characters. The last case needs an ordinary literal, since
  // its two UTF-8 bytes must come through unescaped.
  const Case kCases[] = {
      {"abc", R"({"method":"MALWARE_SCAN_COMPLETE","scan_id":"abc"})"},
      {"a\"b", R"({"method":"MALWARE_SCAN_COMPLETE","scan_id":"a\"b"})"},
      {"t\tn\n\x01", R"({"method":"MALWARE_SCAN_COMPLETE","scan_id":"t\tn\n\u0001"})"},
      {"\xc3\xa9", "{\"method\":\"MALWARE_SCAN_COMPLETE\",\"scan_id\":\"\xc3\xa9\"}"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(program::detached::completion_message(c.id), c.json + "\n");
  }
}

TEST(Detached, CompleteSendsOneLineOnTheSocket) {
  Listener listener;
  TempDir root;
  auto m = DetachedMode::create("abc", root.path(), listener.path);
  ASSERT_TRUE(m);
  test_support::LogCapture logs;
  // Copied first because complete() is called on an rvalue and `m` must not be relied on
  // afterwards.
  const fs::path done = m->done_file;
  ASSERT_TRUE(std::move(*m).complete());
  EXPECT_TRUE(fs::exists(done));
  EXPECT_EQ(mode_of(done), 0644u);
  EXPECT_EQ(listener.receive(), "{\"method\":\"MALWARE_SCAN_COMPLETE\",\"scan_id\":\"abc\"}\n");
  EXPECT_TRUE(
      logs.contains(fmt::format("Scan complete, created done marker: \"{}\"", done.native())));
  EXPECT_TRUE(logs.contains(
      fmt::format("Sent completion notification to \"{}\": scan_id=abc", listener.path.native())));
}

TEST(Detached, CompleteWithoutAUsableSocketStillSucceeds) {
  TempDir root;
  struct Case {
    const char* name;
    fs::path socket;
    const char* logged;
  };
  std::ofstream(root / "plain") << "not a socket";
  // A plain file gets past the existence check and fails only at connect, so the two cases reach
  // different log lines. The names double as scan IDs, giving each case its own work directory.
  const Case kCases[] = {
      {"missing", root / "missing.sock", "does not exist, skipping notification"},
      {"not a socket", root / "plain",
       "Failed to send completion notification: Failed to connect to socket: "},
  };
  for (const auto& c : kCases) {
    auto m = DetachedMode::create(c.name, root.path(), c.socket);
    ASSERT_TRUE(m);
    const fs::path done = m->done_file;
    // One capture per case, so a line logged by the first cannot satisfy the second.
    test_support::LogCapture logs;
    EXPECT_TRUE(std::move(*m).complete()) << c.name;
    EXPECT_TRUE(fs::exists(done)) << c.name;
    EXPECT_TRUE(logs.contains(c.logged)) << c.name;
  }

  // A done file that cannot be created fails completion, and nothing is sent.
  Listener listener;
  auto m = DetachedMode::create("blocked", root.path(), listener.path);
  ASSERT_TRUE(m);
  // Made after create(), which clears whatever an earlier run left at `done`; a directory there
  // cannot be opened as a file to write.
  fs::create_directory(m->done_file);
  auto r = std::move(*m).complete();
  ASSERT_FALSE(r);
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
  EXPECT_EQ(r.error().message.rfind("Failed to create done file: \"", 0), 0u);
}

// Runs `body` in a child whose standard error goes to `err`; returns the wait status.
template <typename F>
int in_child(const fs::path& err, F body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    // A body that returns ends in _exit(0), so the child runs neither the destructors of objects
    // it inherited from the parent nor the rest of the test program.
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(Detached, FatalSignalLeavesTheDoneMarker) {
  struct Case {
    int sig;
    const char* line;
  };
  const Case kCases[] = {
      {SIGSEGV, "quorvane: caught SIGSEGV during detached scan - created done marker"},
      {SIGBUS, "quorvane: caught SIGBUS during detached scan - created done marker"},
      {SIGABRT, "quorvane: caught SIGABRT during detached scan - created done marker"},
  };
  for (const auto& c : kCases) {
    TempDir dir;
    const fs::path done = dir / "done";
    const int status = in_child(dir / "err", [&] {
      program::detached::install_signal_crash_handler(done);
      ::raise(c.sig);
    });
    // Death by the signal itself proves that the handler raised it again with the default action.
    // Had the handler just returned, the child could have ended with status 0.
    ASSERT_TRUE(WIFSIGNALED(status)) << c.sig;
    EXPECT_EQ(WTERMSIG(status), c.sig);
    EXPECT_TRUE(fs::exists(done));
    const std::string err = slurp(dir / "err");
    // Only the beginning is compared, since the memory figure after "VmRSS:" differs from run to
    // run.
    EXPECT_EQ(err.rfind(std::string(c.line) + "\nquorvane: VmRSS:", 0), 0u) << err;
  }
}

TEST(Detached, SecondFatalSignalExitsAtOnce) {
  TempDir dir;
  const int status = in_child(dir / "err", [&] {
    program::detached::install_signal_crash_handler(dir / "done");
    // Changes the child's copy alone; the parent's flag stays as it was for later tests.
    program::detached::CRASH_HANDLER_ENTERED = true;  // as if the handler were running
    ::raise(SIGSEGV);
  });
  ASSERT_TRUE(WIFEXITED(status));
  // 139 is 128 + 11, the shell's convention for a death by SIGSEGV. It is a normal exit here, so a
  // second entry does not raise the signal again.
  EXPECT_EQ(WEXITSTATUS(status), 139);
}

TEST(Detached, TooLongDonePathSkipsOnlyTheSignalHandler) {
  test_support::LogCapture logs;
  // 1 + 600 + 5 = 606 characters, more than the 512 bytes of the handler's buffer.
  const fs::path long_path = "/" + std::string(600, 'd') + "/done";
  const int status = in_child("/dev/null", [&] {
    program::detached::install_signal_crash_handler(long_path);
    ::_exit(program::detached::CRASH_DONE_PATH_LEN.load() == 0 ? 0 : 1);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Repeated in the parent because what the child logged stayed in the child's memory, out of
  // reach of `logs`.
  program::detached::install_signal_crash_handler(long_path);  // no handler registered here
  EXPECT_TRUE(
      logs.contains("Done-file path too long for crash handler buffer, skipping signal handler"));
}

TEST(Detached, TerminateCreatesTheMarkerButRecoveredFailuresDoNot) {
  TempDir dir;
  const fs::path done = dir / "done";
  const int status = in_child(dir / "err", [&] {
    // The signal handler is left out on purpose of this set-up: the marker must come from the
    // terminate hook, not from the SIGABRT that follows.
    program::detached::install_panic_crash_handler(done);
    // A failure that is caught and handled is no death.
    try {
      throw std::runtime_error("recovered");
    } catch (const std::exception&) {
    }
    // Status 7 is a normal exit, so a marker made too early fails the WIFSIGNALED check below.
    if (fs::exists(done)) ::_exit(7);
    std::terminate();
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  // The hook passes control on to the previous terminate handler, which ends the process through
  // abort().
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_TRUE(fs::exists(done));
  EXPECT_EQ(slurp(dir / "err").rfind("quorvane: panic in detached scan - created done marker\n", 0),
            0u);
}

}  // namespace
