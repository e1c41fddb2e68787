#include "scanner_finder/finder.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "filters/file_filter.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace scanner {
namespace {

using test_support::LogCapture;
using test_support::TempDir;
namespace fs = std::filesystem;

std::vector<std::string> rel_sorted(const TempDir& t, const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  const std::string prefix = t.path().string() + "/";
  for (const auto& p : paths) {
    const std::string s = p.string();
    out.push_back(s.rfind(prefix, 0) == 0 ? s.substr(prefix.size()) : s);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Finder, WalkPrunesAndFilters) {
  TempDir t;
  t.write("index.php", "<?php echo 1;");
  t.write("empty.php", "");
  t.write("a/b/c/deep.js", "x");
  t.write(".git/config", "x");
  t.write("a/.svn/entries", "x");
  t.write("a/halvexia/x.php", "x");
  t.write("big.txt", std::string(2049, 'x'));
  t.write("exact.txt", std::string(2048, 'x'));
  auto f = filters::FileFilter::new_filter(false);
  f.max_size = 2048;
  EXPECT_EQ(rel_sorted(t, finder::Finder::find_paths(t.path(), f)),
            (std::vector<std::string>{"a/b/c/deep.js", "exact.txt", "index.php"}));
}

TEST(Finder, ArchivesPastTheFileLimitPassUpToTheArchiveLimit) {
  TempDir t;
  const std::string zip_head("PK\x03\x04", 4);
  t.write("small.zip", zip_head + std::string(2000, 'x'));
  t.write("big.zip", zip_head + std::string(3000, 'x'));
  t.write("huge.zip", zip_head + std::string(5000, 'x'));
  t.write("big.php", std::string(3000, 'x'));
  t.write("end.zip", std::string("PK\x05\x06", 4) + std::string(3000, 'x'));
  auto f = filters::FileFilter::new_filter(false);
  f.max_size = 2048;
  struct Case {
    std::uint64_t archive_max_size;
    std::vector<std::string> found;
    std::uint64_t skipped_size;
    bool huge_named;  // past the archive limit: its own WARN, not a size skip
  };
  const std::vector<Case> cases = {
      {0, {"small.zip"}, 4, false},
      {4096, {"big.zip", "small.zip"}, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive_max_size);
    f.archive_max_size = c.archive_max_size;
    finder::WalkReport report;
    LogCapture log("quorvane=trace");
    EXPECT_EQ(rel_sorted(t, finder::Finder::find_paths(t.path(), f, &report)), c.found);
    EXPECT_EQ(report.skipped_size, c.skipped_size);
    EXPECT_EQ(log.matching(" WARN quorvane::scanner: Skipping ZIP archive (too large): \"" +
                           (t / "huge.zip").string() + "\" (5004 bytes > 4096 max)")
                  .size(),
              c.huge_named ? 1u : 0u);
    EXPECT_EQ(log.matching("Skipping ZIP archive").size(), c.huge_named ? 1u : 0u);
  }
}

TEST(Finder, RootThatIsAFile) {
  TempDir t;
  const auto p = t.write("one.php", "x");
  const auto f = filters::FileFilter::new_filter(false);
  EXPECT_EQ(finder::Finder::find_paths(p, f), std::vector<fs::path>{p});
  const auto fast_jpg = filters::FileFilter::new_filter(true);
  const auto jpg = t.write("one.jpg", "x");
  EXPECT_TRUE(finder::Finder::find_paths(jpg, fast_jpg).empty());
}

TEST(Finder, SymlinksOnlyWhenFollowed) {
  TempDir outside;
  const auto target = outside.write("target.php", "<?php 1;");
  outside.write("dir/inner.php", "x");
  TempDir t;
  t.write("real.php", "x");
  t.link("link.php", target);
  t.link("linkdir", (outside / "dir"));
  t.link("loop", t.path());
  auto f = filters::FileFilter::new_filter(false);
  EXPECT_EQ(rel_sorted(t, finder::Finder::find_paths(t.path(), f)),
            std::vector<std::string>{"real.php"});
  f.follow_symlinks = true;
  // Listed under the link's own path; the loop back to the root is not walked again.
  EXPECT_EQ(rel_sorted(t, finder::Finder::find_paths(t.path(), f)),
            (std::vector<std::string>{"link.php", "linkdir/inner.php", "real.php"}));
  // A root that is a link is followed even without the option.
  TempDir t2;
  t2.link("root", t.path());
  f.follow_symlinks = false;
  EXPECT_EQ(finder::Finder::find_paths((t2 / "root"), f).size(), 1u);
}

TEST(Finder, DeepTreeWithoutRecursion) {
  TempDir t;
  std::string rel;
  for (int i = 0; i < 200; ++i) rel += "d/";
  t.write(rel + "x.php", "x");
  const auto f = filters::FileFilter::new_filter(false);
  EXPECT_EQ(finder::Finder::find_paths(t.path(), f).size(), 1u);
}

TEST(FileEntry, FromMetadata) {
  TempDir t;
  const auto p = t.write("a.php", "12345");
  struct statx st;
  ASSERT_EQ(finder::stat_path(p, st), 0);
  const auto e = finder::FileEntry::from_metadata(p, st, false);
  EXPECT_EQ(e.path, p);
  EXPECT_EQ(e.size, 5u);
  EXPECT_GT(e.mtime, 0u);
  EXPECT_NE(e.inode, 0u);
  EXPECT_FALSE(e.handle);
  const auto h = finder::FileEntry::from_metadata(p, st, true);
  ASSERT_TRUE(h.handle);
  EXPECT_GE(h.handle->get(), 0);
  EXPECT_EQ(finder::stat_path((t / "missing"), st), ENOENT);
}

}  // namespace
}  // namespace scanner
