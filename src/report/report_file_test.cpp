/*
 * Runs ReportFile against the real file system, from create through write to close, and checks the
 * resulting content or error text. Each test has its own temporary directory, removed afterwards;
 * the write failure comes from the /dev/full device instead.
 */
#include "report/report_file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <string>

namespace report {
namespace {

namespace fs = std::filesystem;

class ReportFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv_report_file_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
};

TEST_F(ReportFileTest, CreatesParentsTruncatesAndWritesEverything) {
  const fs::path target = dir_ / "a" / "b" / "r.json";
  // The long body goes first, so any of it left behind would show after the short one.
  for (const std::string& body : {std::string(100000, 'x'), std::string("short")}) {
    auto file = ReportFile::create(target);
    ASSERT_TRUE(file.has_value()) << file.error().message;
    // Splitting the body checks that a second write continues where the first ended.
    ASSERT_TRUE(file->write(body.substr(0, 3)).has_value());
    ASSERT_TRUE(file->write(body.substr(3)).has_value());
    ASSERT_TRUE(file->close().has_value());
    EXPECT_EQ(read(target), body);  // the second round truncates the first
  }
}

TEST_F(ReportFileTest, ErrorsNameThePathInDebugForm) {
  std::ofstream(dir_ / "plain") << "x";
  struct Case {
    fs::path path;
    std::string prefix;
  };
  // The first path uses a regular file as its parent directory; the second names an existing
  // directory. Only the start of each message is compared, as the rest is the system's own
  // wording.
  const Case kCases[] = {
      {dir_ / "plain" / "r.csv", "cannot create directory \"" + (dir_ / "plain").string() + "\": "},
      {dir_, "cannot create \"" + dir_.string() + "\": "},  // a directory
  };
  for (const auto& c : kCases) {
    auto file = ReportFile::create(c.path);
    ASSERT_FALSE(file.has_value()) << c.path;
    EXPECT_EQ(file.error().message.rfind(c.prefix, 0), 0u) << file.error().message;
  }
}

TEST_F(ReportFileTest, FailedWriteIsReported) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // Linux lets this device be opened but fails writes with ENOSPC. Being a device, it is written
  // into directly, so the error surfaces in write() and not in create().
  auto file = ReportFile::create("/dev/full");
  ASSERT_TRUE(file.has_value()) << file.error().message;
  auto written = file->write("data");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message, "cannot write \"/dev/full\": No space left on device");
}

TEST_F(ReportFileTest, MovedFileIsClosedOnce) {
  auto file = ReportFile::create(dir_ / "m.txt");
  ASSERT_TRUE(file.has_value());
  // The source gives up its descriptor and temporary name, so its destructor cannot remove the
  // file that `moved` is still writing.
  ReportFile moved(std::move(*file));
  ASSERT_TRUE(moved.write("m").has_value());
  ASSERT_TRUE(moved.close().has_value());
  // The first close released the descriptor and cleared the temporary name, leaving nothing to
  // close or rename.
  EXPECT_TRUE(moved.close().has_value());  // closing again is a no-op
  EXPECT_EQ(read(dir_ / "m.txt"), "m");
}

}  // namespace
}  // namespace report
