// Acceptance checks of the log level filter as an administrator sets it from the environment.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/e2e/run_binary.hpp"

namespace e2e {
namespace {

TEST(AcceptanceCli, LogFilterDirectives) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "a/b");
  // A glob root makes the configuration log its roots at DEBUG.
  const std::vector<std::string> args = {"--path", (dir.path() / "a/*").string()};
  struct Case {
    const char* filter;
    bool config_debug;  // DEBUG lines of quorvane::scanner::config
    bool other_debug;   // DEBUG lines of any other target
  };
  const Case kCases[] = {
      {"quorvane::scanner::config=debug", true, false},
      {"debug", false, false},  // a global level is replaced by INFO
      {"trace,quorvane::scanner::config=debug", true, false},
      {"not a directive=,quorvane::scanner::config=debug", true, false},
  };
  const std::regex config_debug(R"(Z DEBUG quorvane::scanner::config: )");
  const std::regex other_debug(R"(Z (DEBUG|TRACE) quorvane(::(?!scanner::config:)[a-z_:]+)?: )");
  for (const auto& c : kCases) {
    const RunResult r = run(args, {{"QUORVANE_LOG", c.filter}});
    EXPECT_EQ(r.exit_code, 0) << c.filter << "\n" << r.err;
    EXPECT_EQ(std::regex_search(r.err, config_debug), c.config_debug) << c.filter << "\n" << r.err;
    EXPECT_EQ(std::regex_search(r.err, other_debug), c.other_debug) << c.filter << "\n" << r.err;
    // INFO lines of every target stay.
    EXPECT_NE(r.err.find(" INFO quorvane: Memory limit: "), std::string::npos) << c.filter;
    EXPECT_NE(r.err.find(" INFO quorvane::scanner::config: Expanded glob path "), std::string::npos)
        << c.filter;
  }
}

}  // namespace
}  // namespace e2e
