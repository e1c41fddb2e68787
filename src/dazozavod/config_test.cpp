#include "dazozavod/config.hpp"

#include <gtest/gtest.h>

namespace dazozavod::config {
namespace {

TEST(RescanMode, FromStr) {
  struct Case {
    const char* text;
    RescanMode want;
  };
  const Case kCases[] = {
      {"NONE", RescanMode::NONE},
      {"none", RescanMode::NONE},
      {"0", RescanMode::NONE},
      {"All", RescanMode::ALL},
      {"1", RescanMode::ALL},
      {"suspicious", RescanMode::SUSPICIOUS},
      {"SUSPICIOUS", RescanMode::SUSPICIOUS},
      {"2", RescanMode::SUSPICIOUS},
  };
  for (const auto& c : kCases) {
    auto m = RescanMode::from_str(c.text);
    ASSERT_TRUE(m.has_value()) << c.text;
    EXPECT_EQ(*m, c.want) << c.text;
  }
  for (const char* bad : {"", "3", " ALL", "al", "SUSPICIOUS "}) {
    auto m = RescanMode::from_str(bad);
    ASSERT_FALSE(m.has_value()) << bad;
    EXPECT_EQ(m.error().message, std::string("Invalid rescan mode '") + bad +
                                     "'. Valid values: NONE, ALL, SUSPICIOUS");
  }
}

TEST(RescanMode, DisplayAndOrder) {
  EXPECT_EQ(RescanMode(RescanMode::NONE).to_string(), "NONE");
  EXPECT_EQ(RescanMode(RescanMode::ALL).to_string(), "ALL");
  EXPECT_EQ(RescanMode().to_string(), "SUSPICIOUS");
  EXPECT_EQ(RescanMode(RescanMode::ALL).value(), 1);
}

}  // namespace
}  // namespace dazozavod::config
