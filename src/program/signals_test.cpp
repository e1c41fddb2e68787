/*
 * Each case forks a child that installs the handlers and signals itself, while the parent checks
 * the exit status and whether the progress file survived. The handler ends its process, so it has
 * to run in a child and not in the test runner.
 */
#include "program/signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cli/cli.hpp"
#include "tests/support/temp_dir.hpp"

namespace program {
namespace {

namespace fs = std::filesystem;

// A child installs the handlers for `progress` and is sent `sig`; returns its wait status.
int terminated_child(const fs::path& progress, int sig) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    cli::Cli cli;
    cli.progress_file = progress;
    // A null `shm` leaves the segment id at -1, so the handler touches no shared memory here.
    install_termination_handlers(cli, nullptr);
    ::kill(::getpid(), sig);
    ::pause();
    ::_exit(99);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(TerminationSignals, EndWith128PlusTheSignalAndRemoveOnlyAProgressRecord) {
  struct Case {
    int sig;
    std::string content;
    bool removed;
  };
  // The first byte decides: '{' gets the file removed, 's' keeps it.
  const Case kCases[] = {
      {SIGTERM, R"({"files_total":2,"files_done":1})", true},
      {SIGINT, R"({"files_total":2})", true},
      {SIGHUP, "someone else's file", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sig);
    test_support::TempDir t;
    const fs::path progress = t / "progress.json";
    std::ofstream(progress) << c.content;
    const int status = terminated_child(progress, c.sig);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 128 + c.sig);
    EXPECT_EQ(fs::exists(progress), !c.removed);
  }
}

}  // namespace
}  // namespace program
