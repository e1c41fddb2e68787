/*
 * Exercises the flag reader through real files in temporary directories, covering value
 * conversion, fallback to the default and the cache. The reader's cache lasts for the whole
 * process and is keyed by path and modification time, so a test that rewrites one path has to
 * control that time or it may get the previous answer. The last test runs the reader on another
 * thread to turn a hang into a failure.
 */
#include "feature_flags/feature_flags.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using test_support::TempDir;
namespace fs = std::filesystem;

// The temporary stream is destroyed at the end of the statement, so the body is flushed and the
// file closed before the caller changes its time or reads it.
void write_file(const fs::path& p, const std::string& body) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << body;
}

// Gives the file a modification time of its own, so each rewrite is seen as a change.
void touch_at(const fs::path& p, int seconds_ahead) {
  fs::last_write_time(p, fs::file_time_type::clock::now() + std::chrono::seconds(seconds_ahead));
}

// Where a value decides the flag, the default is its opposite, so falling back cannot pass for a
// conversion. Values that decide nothing, such as "maybe" and null, are expected to return the
// default. " true" is among them because blanks are not trimmed.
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
  // All cases reuse one path, so each needs a later time than the one before; otherwise the flags
  // cached for the previous case could answer.
  int tick = 0;
  for (const auto& c : kCases) {
    write_file(file, "{\"cis_enabled\": " + c.json_value + "}");
    touch_at(file, ++tick);
    EXPECT_EQ(feature_flags::read_flag_from(file, "cis_enabled", c.default_value), c.expected)
        << c.json_value << " default " << c.default_value;
  }
}

// Each file is asked with both defaults, since a reader that always gave the same answer would
// satisfy one of them. The last case shows that keys are compared with their case.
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
  // Writing moves the modification time, so the saved one is put back afterwards. The file now
  // says true while the cache still holds false, and false is the expected answer.
  write_file(file, "{\"cis_enabled\": true}");
  fs::last_write_time(file, kept);
  EXPECT_FALSE(feature_flags::read_flag_from(file, "cis_enabled", true));

  touch_at(file, 20);
  EXPECT_TRUE(feature_flags::read_flag_from(file, "cis_enabled", false));
}

// The first call caches an empty set of flags with no modification time. Once the file exists it
// has one, the two differ, and the file is parsed without any help from touch_at.
TEST(FeatureFlags, MissingFileIsReadOnceItAppears) {
  TempDir dir;
  const fs::path file = dir / "later.json";
  EXPECT_FALSE(feature_flags::read_flag_from(file, "cis_enabled", false));
  write_file(file, "{\"cis_enabled\": \"on\"}");
  EXPECT_TRUE(feature_flags::read_flag_from(file, "cis_enabled", false));
}

// The cache holds a single file, so each call here replaces the entry of the other path. Both
// files may carry the same time, which is why the path must be compared too.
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

// Only a regular file is read: a FIFO without a writer at the path would block the read for
// good, a directory or a device is no flag file. Each gives the defaults with a warning; a
// missing file gives them silently.
TEST(FeatureFlags, OnlyARegularFileIsRead) {
  TempDir dir;
  const fs::path fifo = dir.path() / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = dir.path() / "folder.json";
  fs::create_directory(folder);
  struct Case {
    fs::path path;
    bool warns;
  } const kCases[] = {
      {fifo, true}, {folder, true}, {"/dev/zero", true}, {dir.path() / "missing.json", false}};
  for (const auto& c : kCases) {
    // A fresh capture for each case keeps the count below to that case's warnings.
    test_support::LogCapture logs;
    // Run on its own thread so that the test can stop waiting; a direct call that blocked would
    // hang the whole test program.
    auto answer = std::async(std::launch::async, [&] {
      return feature_flags::read_flag_from(c.path, "cis_enabled", true);
    });
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Let the blocked reader go before failing.
      const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      // Opening the FIFO for writing lets a reader blocked in open go on, and closing it gives
      // that reader end of file. O_NONBLOCK makes the open fail at once when nobody is reading.
      if (w >= 0) ::close(w);
      // The future from std::async would wait in its destructor anyway, so the reader has to be
      // released before FAIL returns.
      answer.wait();
      FAIL() << c.path << " held the reader";
    }
    EXPECT_TRUE(answer.get()) << c.path;
    // The missing file must log nothing: having no flag file is an ordinary state, and only a path
    // that exists but cannot be used earns a warning.
    EXPECT_EQ(logs.matching(utils::log::Level::Warn, "Feature-flag file").size(), c.warns ? 1u : 0u)
        << c.path;
  }
}

}  // namespace
