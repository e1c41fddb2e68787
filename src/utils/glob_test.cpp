/*
 * Checks pattern compilation, matching in the three dialects, pattern sets and expansion against a
 * real directory tree. The matching tests are tables of pattern, text and expected answer that one
 * helper runs under the dialect's options, so a new case is one more row. The expansion tests
 * share a fixture that builds a fresh tree under /tmp before a test and removes it afterwards;
 * where they compare whole path lists, order counts as well as content.
 */
#include "utils/glob.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/unprivileged.hpp"

namespace utils::glob {
namespace {

struct MatchCase {
  const char* pattern;
  const char* text;
  bool want;
};

// Runs the rows from begin up to, but not including, end. A pattern that does not compile stops
// the table there, since ASSERT_TRUE returns from this function; a wrong answer is only recorded
// and the later rows still run.
void check_matches(GlobOptions options, const MatchCase* begin, const MatchCase* end) {
  for (const MatchCase* c = begin; c != end; ++c) {
    auto g = Glob::compile(c->pattern, options);
    ASSERT_TRUE(g.has_value()) << c->pattern << ": " << g.error().message;
    EXPECT_EQ(g->matches(c->text), c->want) << c->pattern << " vs " << c->text;
  }
}

TEST(Glob, WholePathDialect) {
  const MatchCase kCases[] = {
      {"**/.git/**", "/var/www/.git/config", true},
      {"**/.git/**", "/var/www/.git/objects/ab/cd", true},
      {"**/.git/**", ".git/config", true},
      {"**/.git/**", "/var/www/.gitignore", false},
      {"**/.git/**", "/var/www/x.git/config", false},
      {"**/halvexia/**", "/usr/share/halvexia/a.php", true},
      {"**/halvexia/**", "/usr/share/halvexias/a.php", false},
      {"*.log", "/var/log/app/error.log", true},
      {"*.log", "/var/log/app/error.log.1", false},
      {"wp-config.php", "/var/www/wp-config.php", false},
      {"wp-config.php", "wp-config.php", true},
      {"**/wp-config.php", "/var/www/wp-config.php", true},
      {"*wp-config.php", "/var/www/wp-config.php", true},
      {"/home/**/cache/*", "/home/cache/x", true},
      {"/home/**/cache/*", "/home/a/b/cache/x/y", true},
      {"/home/**", "/home/a/b", true},
      {"?", "/", true},
      {"/a/?.php", "/a/b.php", true},
      {"/a/?.php", "/a/bc.php", false},
      {"/a/?.php", "/a/\xc3\xa9.php", true},  // one character, two bytes
      {"*.{php,inc}", "/x/y.inc", true},
      {"*.{php,inc}", "/x/y.js", false},
      {"/x/{a,b{c,d}}/z", "/x/bd/z", true},
      {"/x/{a,}z", "/x/z", true},
      {"/x/[abc].php", "/x/b.php", true},
      {"/x/[!abc].php", "/x/b.php", false},
      {"/x/[^abc].php", "/x/d.php", true},
      {"/x/[a-c]*", "/x/cat", true},
      {"/x/[]a]", "/x/]", true},
      {"\\*.php", "*.php", true},
      {"\\*.php", "a.php", false},
      {"/X/A.PHP", "/x/a.php", false},  // case-sensitive
      {"", "", true},
      {"", "a", false},
      {"/caf\xc3\xa9/*.php", "/caf\xc3\xa9/x.php", true},  // literal runs hold UTF-8
      {"/a\xff/*", "/a\xff/b", true},                      // and raw bytes
      {"/a\xff/*", "/a\xfe/b", false},
  };
  check_matches(kWholePath, std::begin(kCases), std::end(kCases));
}

// A negated class such as "[!a]" still refuses '/', because literal_separator outranks the class.
// Here "**" matches an ordinary name just as "*" would.
TEST(Glob, FileSystemComponentDialect) {
  const MatchCase kCases[] = {
      {"*", ".hidden", true},  // wildcards match leading dots
      {"*", "a/b", false},
      {"?", "/", false},
      {"[/]", "/", false},
      {"[!a]", "/", false},
      {"public_*", "public_html", true},
      {"Public_*", "public_html", false},
      {"*.d", "cron.d", true},
      {"**", "abc", true},
  };
  check_matches(kFileSystem, std::begin(kCases), std::end(kCases));
}

TEST(Glob, HostListDialect) {
  const MatchCase kCases[] = {
      {"/home/*/public_html/wp-config.php", "/home/u/public_html/wp-config.php", true},
      {"/home/*/wp-config.php", "/home/u/sub/wp-config.php", true},  // '*' spans '/'
      {"/home?x", "/home/x", true},                                  // so does '?'
      {"*.php", "/home/u/.php", true},  // leading dot needs no literal match
      {"/home/**/config.php", "/home/a/b/config.php", true},
      {"/home/[!a]*/x", "/home/bob/x", true},
      {"/home/[!a]*/x", "/home/alice/x", false},
      {"/a/{b,c}", "/a/{b,c}", true},  // braces are literal here
      {"/a/\\x", "/a/\\x", true},      // so is the backslash
  };
  check_matches(kHostList, std::begin(kCases), std::end(kCases));
}

// The option set matters to these rows: "a}" fails because alternatives are on, while the host
// list dialect takes braces literally. The last row nests braces deeper than kMaxAlternativeDepth.
TEST(Glob, InvalidPatterns) {
  struct Case {
    const char* pattern;
    GlobOptions options;
  };
  const Case kCases[] = {
      {"/x/[abc", kWholePath},
      {"/x/[", kFileSystem},
      {"[z-a]", kHostList},
      {"*.{php,inc", kWholePath},
      {"a}", kWholePath},
      {"abc\\", kWholePath},
      {"{{{{{{{{{a}}}}}}}}}", kWholePath},
  };
  for (const auto& c : kCases) {
    EXPECT_FALSE(Glob::compile(c.pattern, c.options).has_value()) << c.pattern;
  }
  EXPECT_FALSE(Glob::compile(std::string(kMaxPatternLength + 1, 'a'), kWholePath).has_value());
}

TEST(Glob, HostileInputStaysCheap) {
  // Backtracking matchers take exponential time on this; the automaton does not.
  const std::string pattern = "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b";
  // The text holds no 'b', so no match exists, and a backtracking matcher would try the ways to
  // split 4000 characters among the stars before giving up.
  const std::string text(4000, 'a');
  auto g = Glob::compile(pattern, kWholePath);
  ASSERT_TRUE(g.has_value());
  EXPECT_FALSE(g->matches(text));
}

TEST(GlobSet, AnyPatternMatches) {
  GlobSet set;
  EXPECT_FALSE(set.matches("/x"));
  for (const char* p : {"**/.git/**", "**/.svn/**"}) set.add(*Glob::compile(p, kWholePath));
  EXPECT_TRUE(set.matches("/a/.svn/entries"));
  EXPECT_FALSE(set.matches("/a/b.php"));
  EXPECT_EQ(set.size(), 2u);
}

// Gives a test its own tree. The home directory has a hidden entry and one entry whose public_html
// is a file, so the tests cover both.
class GlobExpand : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qv_glob_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    for (const char* d : {"home/a/public_html/x", "home/a/public_html/y", "home/b/public_html",
                          "home/.c/public_html", "home/d"}) {
      std::filesystem::create_directories(root_ / d);
    }
    // A regular file can match as the last component of a pattern but has no entries for a further
    // component to match.
    std::ofstream(root_ / "home/d/public_html") << "not a directory";
  }
  void TearDown() override {
    std::error_code ec;
    // A test may have taken all permissions from home/a, and without them an ordinary user could
    // not list and empty it. The error_code overloads keep a failed cleanup from throwing.
    std::filesystem::permissions(root_ / "home/a", std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(root_, ec);
  }
  std::filesystem::path root_;
};

TEST_F(GlobExpand, MatchesComponentByComponent) {
  const std::string base = root_.string();
  auto r = expand(base + "/home/*/public_html");
  ASSERT_TRUE(r.has_value());
  // The paths come sorted by name, and '.' sorts before the letters, so .c is first.
  const std::vector<std::string> want = {base + "/home/.c/public_html",
                                         base + "/home/a/public_html", base + "/home/b/public_html",
                                         base + "/home/d/public_html"};
  EXPECT_EQ(r->paths, want);
  EXPECT_TRUE(r->errors.empty());

  auto deeper = expand(base + "/home/*/public_html/*");
  ASSERT_TRUE(deeper.has_value());
  // Only a contributes: public_html under b and .c is empty, and under d it is a file.
  const std::vector<std::string> want_deeper = {base + "/home/a/public_html/x",
                                                base + "/home/a/public_html/y"};
  EXPECT_EQ(deeper->paths, want_deeper);

  // A directory that does not exist is simply no match, not an entry in errors.
  auto none = expand(base + "/nothing/*");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->paths.empty());
  EXPECT_TRUE(none->errors.empty());
}

TEST_F(GlobExpand, RelativePatternGivesRelativePaths) {
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(root_);
  auto r = expand("home/[ab]");
  // The working directory belongs to the whole process, so it is put back before the first
  // assertion that could leave the test early.
  std::filesystem::current_path(old);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->paths, (std::vector<std::string>{"home/a", "home/b"}));
}

TEST_F(GlobExpand, UnreadableDirectoryIsReportedAndSkipped) {
  ::chmod(root_.c_str(), 0755);
  // The root directory is opened to other users first, as mkdtemp creates it with mode 0700.
  // Permission bits do not stop root, hence the unprivileged run below.
  std::filesystem::permissions(root_ / "home/a", std::filesystem::perms::none);
  test_support::run_unprivileged([&] {
    auto r = expand(root_.string() + "/home/*/*");
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->errors.size(), 1u);
    EXPECT_EQ(r->errors[0].path, root_.string() + "/home/a");
    EXPECT_EQ(r->paths.size(), 3u);  // .c/public_html, b/public_html, d/public_html
  });
}

// The unclosed class fails the whole call instead of being listed in errors, which is kept for
// unreadable directories.
TEST(GlobExpandErrors, BadComponentFails) { EXPECT_FALSE(expand("/tmp/[x").has_value()); }

}  // namespace
}  // namespace utils::glob
