/*
 * Checks the VmRSS parser against fixed texts, then reads and logs the size of the running
 * process.
 */
#include "proc_stats/rss.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "tests/support/log_capture.hpp"

namespace {

TEST(Rss, ResidentSetSize) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> kb;
  };
  const Case kCases[] = {
      {"Name:\tx\nVmRSS:\t  421888 kB\nVmData: 1 kB\n", 421888},
      {"VmRSS: +12 kB", 12},
      {"VmRSS:\t7\n", 7},
      {"VmRSS: lots kB\nVmRSS: 5 kB\n", std::nullopt},  // later lines are not examined
      {"VmHWM: 5 kB\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(proc_stats::parse_rss_kb(c.text), c.kb) << c.text;

  // Without a size log_rss stays silent, so this is settled before the log is examined.
  ASSERT_TRUE(proc_stats::current_rss_kb());
  test_support::LogCapture logs;
  proc_stats::log_rss("after signature loading");
  // The number itself is left out because it differs from run to run.
  EXPECT_TRUE(logs.contains("[RSS] after signature loading — "));
}

}  // namespace
