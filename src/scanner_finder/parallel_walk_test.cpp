#include "scanner_finder/parallel_walk.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "filters/file_filter.hpp"
#include "scanner_finder/finder.hpp"
#include "scanner_finder/walk_on_threads_testing.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/unprivileged.hpp"
#include "utils/fd.hpp"

namespace scanner {
namespace {

using test_support::TempDir;
namespace fs = std::filesystem;

struct Walked {
  std::vector<std::string> files;  // sorted
  finder::WalkReport report;
};

// The walk run to its end on `threads` threads, as the scan run drives it.
Walked walk_with(const std::vector<fs::path>& roots, const filters::FileFilter& f,
                 std::size_t threads) {
  Walked out;
  out.report = finder::walk_on_threads(f, threads, roots, [&](std::vector<std::string>& files) {
    out.files.insert(out.files.end(), files.begin(), files.end());
  });
  std::sort(out.files.begin(), out.files.end());
  std::sort(out.report.unreadable.begin(), out.report.unreadable.end());
  return out;
}

Walked walk_serially(const std::vector<fs::path>& roots, const filters::FileFilter& f) {
  Walked out;
  for (const auto& r : roots) {
    for (auto& p : finder::Finder::find_paths(r, f, &out.report)) out.files.push_back(p.string());
  }
  std::sort(out.files.begin(), out.files.end());
  std::sort(out.report.unreadable.begin(), out.report.unreadable.end());
  return out;
}

// `depth` nested folders below `base` and a file at the bottom, made relative to folder
// descriptors since the whole path is too long for one call.
void make_deep_tree(const fs::path& base, int depth) {
  fs::create_directories(base);
  utils::UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY));
  for (int i = 0; i < depth && dir; ++i) {
    ::mkdirat(dir.get(), "dd", 0755);
    dir.reset(::openat(dir.get(), "dd", O_RDONLY | O_DIRECTORY));
  }
  ASSERT_TRUE(dir);
  const utils::UniqueFd fd(::openat(dir.get(), "bottom.php", O_WRONLY | O_CREAT | O_TRUNC, 0644));
  dir.reset();
  ASSERT_TRUE(fd);
  ASSERT_EQ(::write(fd.get(), "x", 1), 1);
}

// Removes what make_deep_tree made, one level at a time from the top (the temporary tree's own
// removal cannot take paths that long).
void remove_deep_tree(const fs::path& base) {
  const fs::path top = base / "dd", next = base / "dd" / "dd", moved = base / "up";
  std::error_code ec;
  while (fs::exists(next, ec)) {
    fs::rename(next, moved, ec);
    fs::remove_all(top, ec);
    fs::rename(moved, top, ec);
    if (ec) return;
  }
  fs::remove_all(top, ec);
}

// The parallel walk keeps exactly what the serial walk keeps, whatever the thread count.
TEST(ParallelWalk, FindsWhatTheSerialWalkFinds) {
  TempDir outside;
  const auto target = outside.write("target.php", "<?php 1;");
  outside.write("dir/inner.php", "x");
  TempDir t;
  for (int d = 0; d < 30; ++d) {
    for (int i = 0; i < 20; ++i) {
      t.write("w/d" + std::to_string(d) + "/s" + std::to_string(i % 3) + "/f" + std::to_string(i) +
                  (i % 4 == 0 ? ".txt" : ".php"),
              "x");
    }
  }
  t.write("w/.git/hidden.php", "x");  // pruned
  t.write("w/empty.php", "");         // too small
  t.write("w/big.php", std::string(2000, 'x'));
  t.write("w/big.png", std::string(2000, 'x'));
  t.link("w/link.php", target);
  t.link("w/linkdir", (outside / "dir"));
  t.link("w/loop", (t / "w"));
  t.link("w/dangling.php", (t / "nowhere"));
  ASSERT_EQ(::mkfifo((t / "w/fifo.php").c_str(), 0600), 0);
  make_deep_tree((t / "deep"), 1400);  // past one system call's path length
  t.write("file_root.php", "x");

  const std::vector<fs::path> roots{(t / "w"), (t / "deep"), (t / "file_root.php"),
                                    (t / "missing")};
  for (const bool follow : {false, true}) {
    auto f = filters::FileFilter::new_filter(false);
    f.follow_symlinks = follow;
    f.max_size = 1000;
    const Walked serial = walk_serially(roots, f);
    ASSERT_GT(serial.files.size(), 400u);
    EXPECT_EQ(serial.report.skipped_size, 2u);  // big.php and big.png
    for (const std::size_t threads : {1u, 4u, 16u}) {
      const Walked par = walk_with(roots, f, threads);
      EXPECT_EQ(par.files, serial.files) << "follow " << follow << ", threads " << threads;
      EXPECT_EQ(par.report.skipped_size, serial.report.skipped_size);
      EXPECT_EQ(par.report.unreadable, serial.report.unreadable);
    }
  }
  remove_deep_tree((t / "deep"));
}

// A folder that cannot be listed is reported, not skipped in silence (only a user without
// the right to read it sees this, so the test needs to run unprivileged).
TEST(ParallelWalk, UnreadableFolderIsReported) {
  TempDir t;
  t.write("w/open/a.php", "x");
  t.write("w/closed/b.php", "x");
  ::chmod(t.path().c_str(), 0755);
  fs::permissions((t / "w/closed"), fs::perms::none);
  const auto f = filters::FileFilter::new_filter(false);
  test_support::run_unprivileged([&] {
    const Walked par = walk_with({(t / "w")}, f, 4);
    ASSERT_EQ(par.report.unreadable.size(), 1u);
    EXPECT_EQ(par.report.unreadable[0].first, (t / "w/closed"));
    EXPECT_EQ(par.files, std::vector<std::string>{(t / "w/open/a.php").string()});
  });
  fs::permissions((t / "w/closed"), fs::perms::owner_all);
}

}  // namespace
}  // namespace scanner
