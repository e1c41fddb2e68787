/*
 * Puts a plain file, a FIFO and a folder in a temporary directory, then runs read_regular_file
 * over a table of paths and size bounds. Each read gets a thread of its own, so one that blocks
 * shows up as a timed-out wait with its path. A success is compared by its bytes, a failure by its
 * exact message and by whether its kind is NotFound.
 */
#include "utils/regular_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>

#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Files placed by name are read only when regular: none of the others may block or run on.
TEST(ReadRegularFile, OnlyRegularFilesAreRead) {
  test_support::TempDir dir;
  const fs::path plain = dir.path() / "plain.txt";
  std::ofstream(plain, std::ios::binary) << "hello";
  const fs::path fifo = dir.path() / "fifo";
  // Nothing opens the write end, so a plain blocking open for reading would wait here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir.path() / "folder");
  struct Case {
    fs::path path;
    // Inclusive: 5 admits the five bytes of "hello", 4 refuses them.
    uint64_t max_bytes;
    std::string bytes_or_error;
    bool ok;
    // Also true below a plain file, where the system says "Not a directory".
    bool not_found;
  } const kCases[] = {
      {plain, UINT64_MAX, "hello", true, false},
      {plain, 5, "hello", true, false},
      {plain, 4, "larger than 4 bytes", false, false},
      {fifo, UINT64_MAX, "not a regular file", false, false},
      {"/dev/zero", UINT64_MAX, "not a regular file", false, false},
      {dir.path() / "folder", UINT64_MAX, "Is a directory", false, false},
      {dir.path() / "missing", UINT64_MAX, "No such file or directory", false, true},
      {plain / "below", UINT64_MAX, "Not a directory", false, true},
  };
  for (const auto& c : kCases) {
    auto done = std::async(std::launch::async,
                           [&] { return utils::read_regular_file(c.path, c.max_bytes); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << c.path;
    auto r = done.get();
    ASSERT_EQ(r.has_value(), c.ok) << c.path;
    if (c.ok) {
      EXPECT_EQ(*r, c.bytes_or_error);
    } else {
      EXPECT_EQ(r.error().message, c.bytes_or_error) << c.path;
      EXPECT_EQ(r.error().kind == utils::ErrorKind::NotFound, c.not_found) << c.path;
    }
  }
}

}  // namespace
