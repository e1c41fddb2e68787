#include "utils/log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace utils::log {
namespace {

TEST(Log, LineFormat) {
  struct Case {
    Level level;
    const char* padded;
  };
  const Case kCases[] = {{Level::Error, "ERROR"},
                         {Level::Warn, " WARN"},
                         {Level::Info, " INFO"},
                         {Level::Debug, "DEBUG"},
                         {Level::Trace, "TRACE"}};
  const std::regex shape(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z (.{5}) quorvane: hello$)");
  for (const auto& c : kCases) {
    const std::string line = render(c.level, "quorvane", "hello", "", false);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    EXPECT_EQ(m[1].str(), c.padded);
  }
  EXPECT_TRUE(render(Level::Info, "quorvane::scanner", "m", "a=1 b=2", false)
                  .ends_with(" INFO quorvane::scanner: m a=1 b=2"));
  const std::string coloured = render(Level::Warn, "quorvane", "m", "", true);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  EXPECT_TRUE(coloured.ends_with("m"));
}

TEST(Log, ColourDecision) {
  EXPECT_TRUE(colour_for_no_color(nullptr));
  EXPECT_TRUE(colour_for_no_color(""));
  EXPECT_FALSE(colour_for_no_color("1"));
  EXPECT_FALSE(colour_for_no_color("\xC3\xA9"));
  EXPECT_TRUE(colour_for_no_color("\xFF\xFE"));  // not valid UTF-8
}

TEST(Log, FilterKeepsTargetDirectivesAndForcesGlobalInfo) {
  testing::internal::CaptureStderr();
  configure("debug,quorvane::scanner=trace,quorvane::signatures=warn,bogus=loud,quorvane::cis=off",
            false);
  const std::string notice = testing::internal::GetCapturedStderr();
  EXPECT_NE(notice.find("bogus=loud"), std::string::npos);
  struct Case {
    Level level;
    const char* target;
    bool want;
  };
  const Case kCases[] = {
      {Level::Info, "quorvane", true},
      {Level::Debug, "quorvane", false},  // the bare "debug" is replaced by info
      {Level::Trace, "quorvane::scanner", true},
      {Level::Trace, "quorvane::scanner::finder", true},
      {Level::Trace, "quorvane::scannerx", false},
      {Level::Info, "quorvane::signatures", false},
      {Level::Warn, "quorvane::signatures::loader", true},
      {Level::Error, "quorvane::cis", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(enabled(c.level, c.target), c.want) << c.target;
  }
  configure("", true);
  EXPECT_TRUE(enabled(Level::Info, "quorvane::signatures"));
  EXPECT_FALSE(enabled(Level::Debug, "quorvane::scanner"));
}

TEST(Log, SinkReceivesPlainLines) {
  std::vector<std::string> lines;
  set_sink([&](Level, std::string_view, std::string_view line) { lines.emplace_back(line); });
  QV_INFO("quorvane", "value {}", 42);
  QV_DEBUG("quorvane", "hidden");
  set_sink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" INFO quorvane: value 42")) << lines[0];
}

}  // namespace
}  // namespace utils::log
