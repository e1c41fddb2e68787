/*
 * Runs the writer against a real scratch directory, made anew for each test and removed
 * afterwards. The tests check the content and the returned error and, where the directory exists,
 * that no other entry is left beside the target. They cover the rename route as well as the
 * fallback, which is forced by a directory at the target, a read-only directory or a missing one.
 */
#include "utils/atomic_write.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/unprivileged.hpp"

namespace utils {
namespace {

namespace fs = std::filesystem;

class AtomicWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv_atomic_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // One test makes the directory read-only, which would keep remove_all from deleting its
    // entries. The error_code overloads keep a failed cleanup from throwing.
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  static std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Drops the file type bits, leaving the permissions and the set-id and sticky bits.
    return st.st_mode & 07777;
  }
  // Entries of the directory other than `keep`.
  std::vector<std::string> others(const std::string& keep) const {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename() != keep) v.push_back(e.path().filename().string());
    }
    return v;
  }
  fs::path dir_;
};

TEST_F(AtomicWriteTest, ReplacesWithMode0600AndLeavesNoTemporary) {
  const fs::path target = dir_ / "progress.json";
  { std::ofstream(target) << "old content"; }
  ::chmod(target.c_str(), 0644);
  // The explicit length 9 keeps the embedded NUL and what follows it in the string.
  ASSERT_TRUE(atomic_write(target, std::string("new\0bytes", 9)).has_value());
  EXPECT_EQ(read(target), std::string("new\0bytes", 9));
  // The target started as 0644 and a direct write would have kept that, so 0600 shows that the
  // rename replaced it.
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_TRUE(others("progress.json").empty());
}

TEST_F(AtomicWriteTest, RenameFailureFallsBackToDirectWriteWithoutTemporary) {
  // A directory at the target makes the rename fail; the direct write then fails too (EISDIR).
  const fs::path target = dir_ / "sub";
  fs::create_directory(target);
  auto r = atomic_write(target, "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), std::errc::is_a_directory);
  EXPECT_TRUE(others("sub").empty());
}

TEST_F(AtomicWriteTest, UnwritableDirectoryFallsBackToDirectWrite) {
  const fs::path target = dir_ / "report.json";
  { std::ofstream(target) << "old"; }
  ::chmod(target.c_str(), 0666);
  ::chmod(dir_.c_str(), 0555);
  // Root ignores the directory's 0555 and could still create the temporary. The target's 0666 lets
  // another user write it directly.
  test_support::run_unprivileged([&] {
    ASSERT_TRUE(atomic_write(target, "new").has_value());
    EXPECT_EQ(read(target), "new");
    EXPECT_TRUE(others("report.json").empty());
  });
}

TEST_F(AtomicWriteTest, MissingDirectoryReturnsNotFound) {
  // The temporary cannot be created either, and that error is not a collision, so the first
  // attempt ends the loop and the direct write reports it.
  auto r = atomic_write(dir_ / "missing" / "f", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
}

TEST_F(AtomicWriteTest, BareFileNameUsesCurrentDirectory) {
  const fs::path old = fs::current_path();
  fs::current_path(dir_);
  auto r = atomic_write("bare.txt", "hello");
  // The working directory belongs to the whole process, so it is restored before an assertion can
  // leave the test.
  fs::current_path(old);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(read(dir_ / "bare.txt"), "hello");
  EXPECT_EQ(mode_of(dir_ / "bare.txt"), 0600u);
  EXPECT_TRUE(others("bare.txt").empty());
}

}  // namespace
}  // namespace utils
