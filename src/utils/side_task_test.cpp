/*
 * Checks when a SideTask hands over its result, its exception and its held log lines, with a log
 * sink that gathers what is really written.
 */
#include "utils/side_task.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace utils {
namespace {

// The sink captures `this`, so tests declare it before the task: the task is then destroyed, and
// its thread joined, while the sink still stands.
struct Collected {
  std::mutex mu;
  std::vector<std::string> lines;
  Collected() {
    log::set_sink([this](log::Level, std::string_view, std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line.substr(line.find(": ") + 2));
    });
  }
  ~Collected() { log::set_sink(nullptr); }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return lines;
  }
};

TEST(SideTask, ResultAndLinesComeWhenAskedFor) {
  Collected out;
  SideTask<int> task([] {
    QV_INFO("quorvane", "from the task");
    return 42;
  });
  QV_INFO("quorvane", "from the caller");
  EXPECT_EQ(task.get(), 42);
  // get() has joined the thread, yet the task's line stays held until release().
  EXPECT_EQ(out.get(), (std::vector<std::string>{"from the caller"}));
  task.lines().release();
  EXPECT_EQ(out.get(), (std::vector<std::string>{"from the caller", "from the task"}));
}

TEST(SideTask, TheWorksExceptionIsThrownByGet) {
  SideTask<int> task([]() -> int { throw std::runtime_error("no memory left"); });
  try {
    (void)task.get();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no memory left");
  }
}

TEST(SideTask, ATaskNeverCollectedLogsNothing) {
  Collected out;
  {
    // Leaving this scope uncollected makes the destructor join the thread and discard the line.
    SideTask<int> task([] {
      QV_WARN("quorvane", "work the program never got to");
      return 1;
    });
  }
  EXPECT_TRUE(out.get().empty());
}

}  // namespace
}  // namespace utils
