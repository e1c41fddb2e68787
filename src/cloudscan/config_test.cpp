/*
 * Checks where the cloud token comes from, how a faulty licence record is handled, and which
 * address the hash check uses. The token tests share a fixture that gives each test a temporary
 * directory and collects log lines in memory; since many outcomes are the same empty result, the
 * logged line is what tells which branch was taken. Environment variables belong to the whole
 * process, so they are cleared around the tests, and the tables reset file, variable and lines as
 * needed between cases.
 */
#include "cloudscan/config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "utils/log.hpp"

namespace cloudscan::config {
namespace {

namespace fs = std::filesystem;

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because `mkdtemp` replaces the X characters in place; the finished name is
    // copied afterwards.
    char tmpl[] = "/tmp/qv_token_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    utils::log::configure("quorvane::cloudscan=debug", false);
    // The sink captures `this`, so it must be removed before the fixture is destroyed.
    utils::log::set_sink([this](utils::log::Level, std::string_view, std::string_view line) {
      lines_.emplace_back(line);
    });
    ::unsetenv("CLOUD_ASSIST");
  }
  void TearDown() override {
    // Done first, so that later log lines cannot reach `lines_` once it is gone.
    utils::log::set_sink(nullptr);
    utils::log::configure("", false);
    ::unsetenv("CLOUD_ASSIST");
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Each call truncates and rewrites the same path, so a test holds one record at a time.
  fs::path record(const std::string& content) {
    const fs::path p = dir_ / "license.json";
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  bool logged(std::string_view text) const {
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  fs::path dir_;
  std::vector<std::string> lines_;
};

TEST_F(TokenTest, Resolution) {
  struct Case {
    const char* name;
    std::optional<std::string> cli;
    std::optional<std::string> env;
    std::optional<std::string> record;  // none: no file
    std::optional<std::string> want;
    const char* want_line;
  };
  // The rows follow the order of precedence. In the third row "env-1" is set, yet "auto" on the
  // command line with no record gives no token, which shows that the environment is no fallback
  // there. The "  spaced  " row pins that an id is not trimmed.
  const Case kCases[] = {
      {"cli value", "tok-1", "env-1", std::nullopt, "tok-1",
       "CloudScan: Using token from CLI argument"},
      {"cli Auto reads record", "Auto", std::nullopt, R"({"id":"abc-123"})", "abc-123",
       "CloudScan: CLI specified AUTO, resolving from license file"},
      {"cli auto without record ignores env", "auto", "env-1", std::nullopt, std::nullopt,
       "CloudScan: License file not found at "},
      {"cli ' auto' is a token", " auto", std::nullopt, std::nullopt, " auto",
       "CloudScan: Using token from CLI argument"},
      {"empty cli falls through to env", "", "env-1", std::nullopt, "env-1",
       "CloudScan: Using token from CLOUD_ASSIST environment variable"},
      {"env AUTO", std::nullopt, "AUTO", R"({"id":"  spaced  "})", "  spaced  ",
       "CloudScan: Environment specified AUTO, resolving from license file"},
      {"empty env", std::nullopt, "", std::nullopt, std::nullopt,
       "CloudScan: No token provided, cloud scanning disabled"},
      {"non-UTF-8 env", std::nullopt, "\xff\xfe", std::nullopt, std::nullopt,
       "CloudScan: No token provided, cloud scanning disabled"},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "CloudScan: No token provided, cloud scanning disabled"},
  };
  for (const auto& c : kCases) {
    lines_.clear();
    std::error_code ec;
    // Without this, the record of the second row would still be there for the third, which needs
    // the file to be absent.
    fs::remove(dir_ / "license.json", ec);
    if (c.env) {
      ::setenv("CLOUD_ASSIST", c.env->c_str(), 1);
    } else {
      ::unsetenv("CLOUD_ASSIST");
    }
    if (c.record) record(*c.record);
    const auto got = CloudScanConfig::resolve_token(c.cli, dir_ / "license.json");
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_TRUE(logged(c.want_line)) << c.name;
  }
}

TEST_F(TokenTest, RecordProblems) {
  struct Case {
    const char* content;
    const char* want_line;
  };
  // The rows reach three different exits: valid JSON without a usable id, text that does not
  // parse, and an id holding the byte 0xff, which fails the UTF-8 check before the parser sees it.
  const Case kCases[] = {
      {R"({"id":42})", "CloudScan: No id found in license file"},
      {R"({"id":""})", "CloudScan: No id found in license file"},
      {R"({"id":null})", "CloudScan: No id found in license file"},
      {R"(["abc"])", "CloudScan: No id found in license file"},
      {R"({"name":"x"})", "CloudScan: No id found in license file"},
      {"not json", "CloudScan: Failed to parse license file: "},
      {"{\"id\":\"\xff\"}", "CloudScan: Failed to read license file: "},
  };
  for (const auto& c : kCases) {
    lines_.clear();
    EXPECT_EQ(CloudScanConfig::read_token_from_license_at(record(c.content)), std::nullopt)
        << c.content;
    EXPECT_TRUE(logged(c.want_line)) << c.content;
  }
  lines_.clear();
  // The directory exists, so the "not found" exit is passed and the read itself must refuse it.
  EXPECT_EQ(CloudScanConfig::read_token_from_license_at(dir_), std::nullopt);  // a directory
  EXPECT_TRUE(logged("CloudScan: Failed to read license file: "));
  // A FIFO without a writer is not read (and so does not hold the caller).
  const auto fifo = dir_ / "license.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  lines_.clear();
  EXPECT_EQ(CloudScanConfig::read_token_from_license_at(fifo), std::nullopt);
  // The reason is matched too, so a failure from some other cause would not satisfy the test.
  EXPECT_TRUE(logged("CloudScan: Failed to read license file: not a regular file"));
}

TEST_F(TokenTest, ResolvedIdentifierIsNeverLoggedInClear) {
  const std::string id = "secret-server-identifier-77";
  EXPECT_EQ(CloudScanConfig::resolve_token("auto", record(R"({"id":")" + id + R"("})")), id);
  // Proves that lines were captured; the loop below would pass on an empty list.
  EXPECT_TRUE(logged("CloudScan: Resolved token from license file (id: "));
  for (const auto& l : lines_) EXPECT_EQ(l.find(id), std::string::npos) << l;

  lines_.clear();
  // The record path does not exist and is not consulted, since the token is given directly.
  EXPECT_EQ(CloudScanConfig::resolve_token(id, dir_ / "none"), id);
  for (const auto& l : lines_) EXPECT_EQ(l.find(id), std::string::npos) << l;
}

}  // namespace
}  // namespace cloudscan::config

// Unset and empty must both give the default. The address is spelled out instead of using the
// constant, so a changed default fails here.
TEST(CloudScanEndpoint, TheVariableMovesTheHashCheckAddress) {
  ::unsetenv("QUORVANE_CLOUD_HASH_URL");
  EXPECT_EQ(cloudscan::config::hash_check_endpoint(),
            "https://cloud-hashes.quorvane.invalid/api/hashes/check");
  ::setenv("QUORVANE_CLOUD_HASH_URL", "", 1);
  EXPECT_EQ(cloudscan::config::hash_check_endpoint(),
            "https://cloud-hashes.quorvane.invalid/api/hashes/check");
  ::setenv("QUORVANE_CLOUD_HASH_URL", "http://127.0.0.1:9/x/check", 1);
  EXPECT_EQ(cloudscan::config::hash_check_endpoint(), "http://127.0.0.1:9/x/check");
  ::unsetenv("QUORVANE_CLOUD_HASH_URL");
}
