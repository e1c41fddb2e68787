#include "feature_flags/feature_flags.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace {

using test_support::TempDir;
namespace fs = std::filesystem;

void write_file(const fs::path& p, const std::string& body) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << body;
}

// Gives the file a modification time of its own, so each rewrite is seen as a change.
void touch_at(const fs::path& p, int seconds_ahead) {
  fs::last_write_time(p, fs::file_time_type::clock::now() + std::chrono::seconds(seconds_ahead));
}

TEST(FeatureFlags, ValuesOfOneMember) {
  struct Case {
    std::string json_value;
    bool default_value;
    bool expected;
  };
  const Case kCases[] = {
      {"true", false, true},     {"false", true, false},      {"1", false, true},
      {"0.5", false, true},      {"0", true, false},          {"0.0", true, false},
      {"-3", false, true},       {"\"YES\"", false, true},    {"\"On\"", false, true},
      {"\"true\"", false, true}, {"\"1\"", false, true},      {"\"Off\"", true, false},
      {"\"no\"", true, false},   {"\"0\"", true, false},      {"\"\"", true, false},
      {"\"maybe\"", true, true}, {"\"maybe\"", false, false}, {"\" true\"", false, false},
      {"\" true\"", true, true}, {"null", true, true},        {"null", false, false},
      {"[true]", false, false},  {"{\"a\":1}", true, true},
  };
  TempDir dir;
  const fs::path file = dir / "flags.json";
  int tick = 0;
  for (const auto& c : kCases) {
    write_file(file, "{\"cis_enabled\": " + c.json_value + "}");
    touch_at(file, ++tick);
    EXPECT_EQ(feature_flags::read_flag_from(file, "cis_enabled", c.default_value), c.expected)
        << c.json_value << " default " << c.default_value;
  }
}

TEST(FeatureFlags, UnusableFilesGiveTheDefault) {
  struct Case {
    const char* name;
    std::optional<std::string> body;  // nullopt: the file does not exist
  };
  const Case kCases[] = {
      {"missing", std::nullopt},
      {"empty", ""},
      {"array", "[{\"cis_enabled\": true}]"},
      {"string", "\"cis_enabled\""},
      {"broken", "{\"cis_enabled\": true"},
      {"other key case", "{\"CIS_ENABLED\": true}"},
  };
  TempDir dir;
  int tick = 0;
  for (const auto& c : kCases) {
    const fs::path file = dir / (std::string(c.name) + ".json");
    if (c.body) {
      write_file(file, *c.body);
      touch_at(file, ++tick);
    }
    EXPECT_TRUE(feature_flags::read_flag_from(file, "cis_enabled", true)) << c.name;
    EXPECT_FALSE(feature_flags::read_flag_from(file, "cis_enabled", false)) << c.name;
  }
}

TEST(FeatureFlags, RewriteIsSeenOnlyWithANewModificationTime) {
  TempDir dir;
  const fs::path file = dir / "flags.json";
  write_file(file, "{\"cis_enabled\": false}");
  touch_at(file, 10);
  EXPECT_FALSE(feature_flags::read_flag_from(file, "cis_enabled", true));

  // Same modification time: the cached flags still answer.
  const auto kept = fs::last_write_time(file);
  write_file(file, "{\"cis_enabled\": true}");
  fs::last_write_time(file, kept);
  EXPECT_FALSE(feature_flags::read_flag_from(file, "cis_enabled", true));

  touch_at(file, 20);
  EXPECT_TRUE(feature_flags::read_flag_from(file, "cis_enabled", false));
}

TEST(FeatureFlags, MissingFileIsReadOnceItAppears) {
  TempDir dir;
  const fs::path file = dir / "later.json";
  EXPECT_FALSE(feature_flags::read_flag_from(file, "cis_enabled", false));
  write_file(file, "{\"cis_enabled\": \"on\"}");
  EXPECT_TRUE(feature_flags::read_flag_from(file, "cis_enabled", false));
}

TEST(FeatureFlags, AlternatingFilesRereadEach) {
  TempDir dir;
  const fs::path a = dir / "a.json", b = dir / "b.json";
  write_file(a, "{\"x\": true}");
  write_file(b, "{\"x\": false}");
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(feature_flags::read_flag_from(a, "x", false));
    EXPECT_FALSE(feature_flags::read_flag_from(b, "x", true));
  }
}

}  // namespace
