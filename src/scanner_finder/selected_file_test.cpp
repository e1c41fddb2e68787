/*
 * Checks the open and read of a selected file against real files in a temporary folder. The first
 * test records an entry, changes the file behind it, then opens and reads through that stale
 * entry, expecting either the measured bytes or one exact cause. The second reads a file larger
 * than one chunk and passes in an opener that refuses.
 */
#include "scanner_finder/selected_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/support/temp_dir.hpp"

namespace scanner::finder {
namespace {

using test_support::TempDir;
namespace fs = std::filesystem;

FileEntry selected(const fs::path& p) {
  struct statx st;
  EXPECT_EQ(stat_path(p, st), 0);
  return FileEntry::from_metadata(p, st, false);
}

utils::Result<utils::UniqueFd> plain_open(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging should the path be a FIFO without a writer.
  utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::unexpected(utils::Error("refused"));
  return fd;
}

// What a read of a selected file gives once the file has changed in each way a tenant can
// change it between its stat and the read.
TEST(SelectedFile, ReadsWhatWasMeasuredAndRefusesAChangedFile) {
  // Each case sets exactly one of `want` and `reason`; a null `want` sends the loop to the failure
  // checks.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::uint64_t limit;
    const char* want;    // the bytes read, when the read succeeds
    const char* reason;  // the error's cause, when it fails
  } const kCases[] = {
      {"unchanged", [](const fs::path&) {}, 100, "0123456789", nullptr},
      {"unchanged, past the limit", [](const fs::path&) {}, 4, "0123", nullptr},
      {"grown (same inode)", [](const fs::path& p) { fs::resize_file(p, std::uint64_t{1} << 40); },
       100, nullptr, "grew past 10 bytes"},
      {"grown, read within a smaller limit",
       [](const fs::path& p) { fs::resize_file(p, std::uint64_t{1} << 40); }, 4, "0123", nullptr},
      {"cut short", [](const fs::path& p) { fs::resize_file(p, 3); }, 100, nullptr,
       "3 bytes of 10 left"},
      {"replaced by another file of the same size",
       [](const fs::path& p) {
         // Written beside the original and renamed over it, so the path gets a new inode while the
         // size stays 10 and cannot give the change away. The temporary stream closes at the end
         // of the statement, before the rename.
         std::ofstream(p.string() + ".new") << "abcdefghij";
         fs::rename(p.string() + ".new", p);
       },
       100, nullptr, "another file under its path"},
      {"replaced by a folder",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       100, nullptr, "not a regular file"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const fs::path p = t.write("a.php", "0123456789");
    // The entry must be taken before the change, or it would describe the changed file and nothing
    // would differ.
    const FileEntry e = selected(p);
    c.change(p);
    auto read = [&]() -> utils::Result<std::string> {
      auto fd = open_selected(plain_open, e);
      if (!fd) return std::unexpected(fd.error());
      return read_selected(fd->get(), e, c.limit);
    };
    const auto r = read();
    if (c.want != nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error().chain();
      EXPECT_EQ(*r, c.want);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, std::string(kChangedDuringScan) + ": \"" + p.string() + "\"");
    ASSERT_EQ(r.error().causes.size(), 1u);
    EXPECT_EQ(r.error().causes[0], c.reason);
  }
}

// The pieces come in chunks and add up to the file; a refused open is the open's own error.
TEST(SelectedFile, ChunksAddUpAndARefusedOpenIsItsOwnError) {
  TempDir t;
  std::string body(200'000, 'x');
  // The pattern repeats every 182 bytes, which does not divide the 65536 of a chunk, so a repeated
  // or swapped chunk would show in the comparison.
  for (std::size_t i = 0; i < body.size(); i += 7) body[i] = static_cast<char>('a' + i % 26);
  const fs::path p = t.write("big.txt", body);
  const FileEntry e = selected(p);
  auto fd = open_selected(plain_open, e);
  ASSERT_TRUE(fd.has_value());
  std::string joined;
  std::size_t pieces = 0;
  // The limit equals the size, so the probe for growth runs as well.
  ASSERT_TRUE(read_selected(fd->get(), e, body.size(), [&](std::string_view s) {
                joined.append(s);
                ++pieces;
              }).has_value());
  EXPECT_EQ(joined, body);
  // Full reads give four pieces (three of 65536 bytes and one of 3392), but pread may return less,
  // so no exact number is asserted.
  EXPECT_GT(pieces, 1u);
  // The entry still matches its file here, so the error can only come from the opener.
  const auto refused = open_selected(
      [](const std::string&) -> utils::Result<utils::UniqueFd> {
        return std::unexpected(utils::Error("outside the roots"));
      },
      e);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "outside the roots");
}

}  // namespace
}  // namespace scanner::finder
