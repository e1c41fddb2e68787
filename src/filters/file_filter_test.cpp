/*
 * Checks the file filter through tables of paths with the expected verdict, without touching the
 * disk. Each table builds its filters through the same chain of calls a caller would use, then
 * asks should_scan, and a failing row prints its path. The last test covers the two static
 * helpers, which need no filter object.
 */
#include "filters/file_filter.hpp"

#include <gtest/gtest.h>

namespace filters {
namespace {

// Pins both ends of the size range and shows that a fixed directory must match as a whole
// component: "halvexia2" and ".gitignore" pass although they begin with an ignored name.
TEST(FileFilter, SizeAndFixedDirectories) {
  const FileFilter f = FileFilter::new_filter(false);
  struct Case {
    std::string path;
    std::uint64_t size;
    bool pass;
  } cases[] = {
      {"/srv/a.php", 1, true},
      {"/srv/a.php", 1048576, true},
      {"/srv/a.php", 0, false},
      {"/srv/a.php", 1048577, false},
      {"/srv/.git/config", 10, false},
      {"/srv/x/.svn/entries", 10, false},
      {"/srv/a/b/halvexia/c/d.php", 10, false},
      {"/srv/a/halvexia2/d.php", 10, true},
      {"/srv/a/.gitignore", 10, true},
      {"readme", 10, true},
  };
  for (const auto& c : cases) EXPECT_EQ(f.should_scan(c.path, c.size), c.pass) << c.path;
}

// An upper-case extension in the path is folded before the lookup, in the allow set and the skip
// set alike. A name that is only a dot and a word has no extension, so ".htaccess" fails in fast
// mode while "site.htaccess" passes.
TEST(FileFilter, FastAndExtensionSets) {
  const FileFilter fast = FileFilter::new_filter(true);
  const FileFilter fast_jpg = FileFilter::new_filter(true).with_extensions({"jpg"});
  const FileFilter skip_php = FileFilter::new_filter(false).with_skip_extensions({"php"});
  // An empty list clears the fast allow set, so even a name without an extension is admitted.
  const FileFilter scan_all_again = FileFilter::new_filter(true).with_extensions({});
  struct Case {
    const FileFilter* filter;
    std::string path;
    bool pass;
  } cases[] = {
      {&fast, "/w/index.PHP", true},        {&fast, "/w/readme", false},
      {&fast, "/w/photo.jpg", false},       {&fast, "/w/.htaccess", false},
      {&fast, "/w/site.htaccess", true},    {&fast, "/w/x.php8", true},
      {&fast_jpg, "/w/photo.jpg", true},    {&fast_jpg, "/w/index.php", false},
      {&skip_php, "/w/index.php", false},   {&skip_php, "/w/INDEX.PHP", false},
      {&skip_php, "/w/app.js", true},       {&skip_php, "/w/readme", true},
      {&scan_all_again, "/w/readme", true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.filter->should_scan(c.path, 10), c.pass) << c.path;
}

TEST(FileFilter, WholePathGlobs) {
  struct Case {
    std::vector<std::string> ignore;
    std::vector<std::string> only;
    std::string path;
    bool pass;
  } cases[] = {
      {{"wp-config.php"}, {}, "/var/www/wp-config.php", true},
      {{"**/wp-config.php"}, {}, "/var/www/wp-config.php", false},
      {{"*wp-config.php"}, {}, "/var/www/wp-config.php", false},
      {{"*.log"}, {}, "/var/www/a/b/error.log", false},
      {{"/var/www/{a,b}/*"}, {}, "/var/www/b/x/y.php", false},
      {{"/var/www/[ab]/x.php"}, {}, "/var/www/c/x.php", true},
      {{"*.PHP"}, {}, "/var/www/x.php", true},  // case-sensitive
      {{}, {"/var/www/site/**"}, "/var/www/site/a/b.php", true},
      {{}, {"/var/www/site/**"}, "/var/www/other/b.php", false},
      {{}, {"[unclosed"}, "/var/www/other/b.php", true},  // nothing compiled: no restriction
      {{"[unclosed", "*.js"}, {}, "/w/a.js", false},      // the valid pattern still applies
  };
  for (const auto& c : cases) {
    // Both lists go through the chain in each row; an empty one leaves its glob set as it was.
    const FileFilter f = FileFilter::new_filter(false)
                             .with_ignore_filename_patterns(c.ignore)
                             .with_only_filepath_patterns(c.only);
    EXPECT_EQ(f.should_scan(c.path, 10), c.pass) << c.path;
  }
}

// The rows mark where the prefixes stop: "/var/spool/cro" is too short, "/crontabs" lacks its
// closing slash, and "etc/cron/x" has no slash before "etc". In "/etc/cro/etc/cron" the first
// candidate fails and a later slash succeeds.
TEST(FileFilter, CronAndPhpHelpers) {
  struct Cron {
    std::string path;
    bool cron;
  } crons[] = {
      {"/var/spool/cron/root", true},
      {"/etc/crontab", true},
      {"/etc/crontab.bak", true},
      {"/home/u/crontab", true},
      {"/home/u/crontab.txt", false},
      {"/home/u/etc/cron.d/x", true},
      {"/var/spool/x/crontabs/u", true},
      {"/var/spool/cro", false},
      {"//etc/cron", true},
      {"etc/cron/x", false},
      {"/x/var/spool/cronjobs", true},
      {"/crontabs", false},
      {"", false},
      {"/etc/cro/etc/cron", true},
  };
  for (const auto& c : crons) EXPECT_EQ(FileFilter::is_cron_file(c.path), c.cron) << c.path;
  EXPECT_TRUE(FileFilter::is_php_ext("php7"));
  EXPECT_TRUE(FileFilter::is_php_ext("inc"));
  // The helper does not fold case, unlike should_scan.
  EXPECT_FALSE(FileFilter::is_php_ext("PHP"));
  EXPECT_FALSE(FileFilter::is_php_ext("php6"));
}

}  // namespace
}  // namespace filters
