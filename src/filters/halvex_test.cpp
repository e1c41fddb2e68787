/*
 * Runs the exclusion filter against real list files in a temporary folder. Each filter test writes
 * its lists first and then builds the filter, because the constructor decides from the files
 * present whether it is enabled. The checks compare the returned codes and, in one case, the log
 * lines; the path tree is also tested on its own, without files.
 */
#include "filters/halvex.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <thread>
#include <vector>

#include "utils/log.hpp"

namespace filters::halvex {
namespace {

namespace fs = std::filesystem;

// Owns a fresh folder per object and deletes it at the end of the scope, so tests do not see each
// other's lists.
class ConfDir {
 public:
  ConfDir() {
    // mkdtemp overwrites the X characters in place, so the template must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/qv_halvex_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~ConfDir() {
    std::error_code ec;
    // Passing an error_code keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
  }
  void write(const std::string& rel, const std::string& content) const {
    fs::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel, std::ios::binary) << content;
  }
  HalvexFilter filter() const { return HalvexFilter(path_); }

 private:
  fs::path path_;
};

constexpr const char* kAdmin = "processed/ignored/av-admin.txt";
constexpr const char* kInternal = "processed/ignored/av-internal.txt";
constexpr const char* kInternalOpt = "processed/ignored/av-internal-optimized.txt";
constexpr const char* kPaths = "processed/ignored/av-admin-paths.txt";
constexpr const char* kBasedirs = "processed/basedirs-list.txt";
constexpr const char* kWatched = "admin/watched.txt";

// "/home/u/site" and "/srv/x/y" in base64, a line that is no base64 and one of non-UTF-8 bytes.
constexpr const char* kAdminPaths = "L2hvbWUvdS9zaXRl\n!!notbase64!!\n/w==\r\nL3Nydi94L3k=\n";

// The path list names "/home/u/site", yet the file below it is scanned: without a pattern file
// check returns before loading any list.
TEST(HalvexFilter, DisabledWithoutPatternFiles) {
  ConfDir d;
  d.write(kPaths, kAdminPaths);
  d.write(kWatched, "*.php\n");
  const HalvexFilter f = d.filter();
  EXPECT_FALSE(f.enabled());
  EXPECT_EQ(f.check("/home/u/site/index.php"), kScan);
}

// Each row is decided by the first list that matches. "/home/u/sites/x.php" shares only a text
// prefix with the listed "/home/u/site" and is scanned, since components are compared whole. The
// indented pattern in av-admin.txt also shows that surrounding whitespace is trimmed before
// compiling.
TEST(HalvexFilter, CodesInPriorityOrder) {
  ConfDir d;
  d.write(kAdmin, "\n  wp-admin/secret  \n");
  d.write(kPaths, kAdminPaths);
  d.write(kInternal, "\\.(log|ini)$");
  d.write(kWatched, "# comment\n\n*/keep/*.log\n");
  const HalvexFilter f = d.filter();
  ASSERT_TRUE(f.enabled());
  struct Case {
    std::string path;
    std::uint8_t code;
  } cases[] = {
      {"/home/u/WP-ADMIN/SECRET/x.php", kAdminPattern},  // caseless
      {"/home/u/site/index.php", kAdminPath},
      {"/home/u/site", kAdminPath},
      {"/home//u/site/a.php", kAdminPath},
      {"/home/u/sites/x.php", kScan},
      {"/home/u", kScan},
      {"/srv/x/y/z", kAdminPath},
      {"/var/log/app.log", kInternalPattern},
      {"/var/keep/deep/app.log", kInternalButWatched},  // '*' crosses '/'
      {"/var/www/index.php", kScan},
  };
  for (const auto& c : cases) EXPECT_EQ(f.check(c.path), c.code) << c.path;
  EXPECT_TRUE(should_skip(kAdminPattern));
  EXPECT_TRUE(should_skip(kInternalPattern));
  EXPECT_FALSE(should_skip(kInternalButWatched));
}

// The admin text trims to "^$" and is ignored, and the broken optimized file gives way to the
// plain one, so only ".ini" paths are excluded.
TEST(HalvexFilter, TrivialAdminPatternAndInternalFallback) {
  ConfDir d;
  d.write(kAdmin, "\n^$\n\n");
  d.write(kInternalOpt, "(unclosed");
  d.write(kInternal, "\\.ini$");
  std::vector<std::string> lines;
  utils::log::configure("quorvane=trace", false);
  // The lists load during the first check, so the sink has to be in place before it. It captures
  // `lines` by reference and is removed before `lines` goes out of scope.
  utils::log::set_sink(
      [&](utils::log::Level, std::string_view, std::string_view l) { lines.emplace_back(l); });
  const HalvexFilter f = d.filter();
  EXPECT_EQ(f.check("/a/php.ini"), kInternalPattern);
  EXPECT_EQ(f.check("/a/x.php"), kScan);
  utils::log::set_sink(nullptr);
  utils::log::configure("", false);
  auto has = [&](std::string_view s) {
    for (const auto& l : lines)
      if (l.find(s) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has("av-admin.txt is empty or trivial, no admin pattern"));
  EXPECT_TRUE(has(", falling back"));
  EXPECT_TRUE(has("Loaded internal pattern from"));
}

TEST(HalvexFilter, WatchedLinesExpandAgainstBaseDirectories) {
  struct Case {
    std::string basedirs;  // empty: no file
    std::string path;
    std::uint8_t code;
  } cases[] = {
      {"/home\n/var/www\n", "/home/u/config.php", kInternalButWatched},
      {"/home\n/var/www\n", "/var/www/u/config.php", kInternalButWatched},
      {"/home\n/var/www\n", "/opt/u/config.php", kInternalPattern},
      {"", "/opt/u/config.php", kInternalButWatched},  // "*/config.php" as written
  };
  for (const auto& c : cases) {
    ConfDir d;
    d.write(kInternal, "config\\.php$");
    d.write(kWatched, "+*/config.php\n");
    if (!c.basedirs.empty()) d.write(kBasedirs, c.basedirs);
    EXPECT_EQ(d.filter().check(c.path), c.code) << c.path << " basedirs=" << c.basedirs;
  }
}

// Eight threads race to the first check on one shared filter, so the loaders run while other
// threads wait for their result.
TEST(HalvexFilter, ConcurrentFirstUseLoadsOnce) {
  ConfDir d;
  d.write(kInternal, "\\.log$");
  d.write(kPaths, kAdminPaths);
  const HalvexFilter f = d.filter();
  std::vector<std::thread> ts;
  std::atomic<int> skipped{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 50; ++k) {
        if (should_skip(f.check("/x/a.log"))) ++skipped;
      }
    });
  }
  for (auto& t : ts) t.join();
  // 8 threads times 50 checks; a thread that saw the pattern before it was loaded would lower the
  // sum.
  EXPECT_EQ(skipped.load(), 400);
}

// Adds nested paths in both orders: a longer path after its parent is ignored, and a shorter one
// added later takes over the whole subtree. A path of slashes leaves the tree empty.
TEST(PathTree, LeavesCoverSubtrees) {
  PathTree t;
  t.add_path("/home/u/public_html");
  t.add_path("/home/u/public_html/app");  // already covered
  EXPECT_TRUE(t.covers("/home/u/public_html/app/x"));
  EXPECT_TRUE(t.covers("/home/u/public_html/other"));
  EXPECT_FALSE(t.covers("/home/u/other"));
  t.add_path("/home/u");  // replaces the subtree
  EXPECT_TRUE(t.covers("/home/u/other"));
  PathTree empty;
  empty.add_path("///");
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace filters::halvex
