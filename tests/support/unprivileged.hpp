// File permissions do not bind root, and CI runs the tests as root: the parts of a test that
// check what happens when a permission is missing run through run_unprivileged, which gives
// them to a child process that has dropped to `nobody` first.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace test_support {

inline constexpr uid_t kNobodyUid = 65534;
inline constexpr gid_t kNobodyGid = 65534;

// Runs `body` directly when the process is not root; as root, runs it in a forked child that
// drops its groups and user to `nobody` and fails the test when any assertion of `body` failed
// there (the child prints those failures itself). The files `body` reads or writes must be open
// to `nobody` except where the test means them not to be.
inline void run_unprivileged(const std::function<void()>& body) {
  if (::geteuid() != 0) {
    body();
    return;
  }
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0) << "fork failed";
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobodyGid) != 0 || ::setuid(kNobodyUid) != 0) {
      ::_exit(125);
    }
    body();
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the unprivileged child was killed by signal "
                                 << WTERMSIG(status);
  const int code = WEXITSTATUS(status);
  ASSERT_NE(code, 125) << "could not drop to user nobody";
  EXPECT_EQ(code, 0) << "the part run as nobody failed (see above)";
}

}  // namespace test_support
