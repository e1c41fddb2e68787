/*
 * Checks how command-line options become a scan configuration: which directories become scan
 * roots, what is logged on the way, and which option a refusal names. A case fills a cli::Cli,
 * passes it through read_settings() and then through the normal or the resident builder, and
 * compares fields, the error or the captured log messages. The fixture gives a test its own
 * directory under /tmp and a log sink that collects lines until TearDown. Loops that compare
 * messages must empty that collection before each build, since it otherwise grows across cases.
 */
#include "program/scan_config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "utils/fd.hpp"
#include "utils/log.hpp"

namespace program::scan_config {
namespace {

namespace fs = std::filesystem;
using scanner::config::ElfHeuristicsMode;

// One log call as the sink received it. The target and text arrive as string views and are stored
// as strings, so the record does not depend on the logger's buffers after the callback returns.
struct Line {
  utils::log::Level level;
  std::string target;
  std::string text;
};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so the template must be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/qv_config_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // Expanded roots come back canonical. If /tmp were itself a link, expectations built from the
    // uncanonical name would not match them.
    root_ = fs::canonical(tmpl);
    // Debug has to be enabled for the configuration's target, or the "scan root" lines counted in
    // the glob test would never reach the sink.
    utils::log::configure("quorvane::scanner::config=debug,quorvane::cloudscan=debug", false);
    utils::log::set_sink(
        [this](utils::log::Level level, std::string_view target, std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.push_back({level, std::string(target), std::string(line)});
        });
    ::unsetenv("CLOUD_ASSIST");
  }
  void TearDown() override {
    // The sink captures this fixture, so it is removed before the fixture goes away; a later log
    // line would otherwise call into a dead object.
    utils::log::set_sink(nullptr);
    utils::log::configure("", false);
    std::error_code ec;
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    fs::remove_all(root_, ec);
  }

  void mkdirs(const std::vector<std::string>& rel) {
    for (const auto& r : rel) fs::create_directories(root_ / r);
  }
  // The temporary stream is closed at the end of the statement, so the file already holds its one
  // byte when the next line runs.
  void touch(const std::string& rel) { std::ofstream(root_ / rel) << "x"; }

  // Messages of the configuration's own target at `level`.
  std::vector<std::string> texts(utils::log::Level level) {
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.level != level || l.target != "quorvane::scanner::config") continue;
      // The rendered line ends with the message; keep what follows the target.
      const auto pos = l.text.find(l.target + ": ");
      // The 2 skips the colon and space after the target: from "...quorvane::scanner::config:
      // Expanded glob" this keeps "Expanded glob". Leading spaces of the message itself survive,
      // as the "  scan root" check needs.
      out.push_back(pos == std::string::npos ? l.text : l.text.substr(pos + l.target.size() + 2));
    }
    return out;
  }

  fs::path root_;
  std::mutex mu_;
  std::vector<Line> lines_;
};

// Each build reads the options once, as a run does.
utils::Result<scanner::config::ScanConfig> build(const cli::Cli& cli) {
  return from_cli(cli, read_settings(cli));
}
// Goes through the same read_settings() as build(), so a difference between the two results comes
// from the builders and not from the reading of options.
utils::Result<scanner::config::ScanConfig> build_resident(const cli::Cli& cli) {
  return from_cli_for_resident(cli, read_settings(cli));
}

cli::Cli with_path(const fs::path& p) {
  cli::Cli c;
  c.path = p;
  return c;
}

// Keeps the order of `rel`. Comparing the result with scan_roots therefore checks the sorting as
// well as the members.
std::vector<fs::path> paths(const fs::path& root, const std::vector<std::string>& rel) {
  std::vector<fs::path> out;
  for (const auto& r : rel) out.push_back(root / r);
  return out;
}

TEST_F(ConfigTest, ExistingDirectoryIsTheOnlyRootWithoutExpansionLines) {
  auto c = build(with_path(root_));
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value.
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->scan_path, root_);
  EXPECT_EQ(c->scan_roots, std::vector<fs::path>{root_});
  EXPECT_TRUE(texts(utils::log::Level::Info).empty());
  EXPECT_TRUE(texts(utils::log::Level::Warn).empty());
}

// A missing target is no error at this stage: the build succeeds, the path stays as the single
// root, and one warning is the sign that nothing was found.
TEST_F(ConfigTest, MissingTargetWarnsAndStaysTheRoot) {
  const fs::path missing = root_ / "nope";
  auto c = build(with_path(missing));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->scan_roots, std::vector<fs::path>{missing});
  EXPECT_EQ(
      texts(utils::log::Level::Warn),
      std::vector<std::string>{"Scan path does not exist or pattern matched no directories: \"" +
                               missing.string() + "\""});
  EXPECT_TRUE(texts(utils::log::Level::Info).empty());
}

TEST_F(ConfigTest, GlobExpandsToCanonicalSortedRoots) {
  mkdirs({"home/a/public_html/x", "home/a/public_html/y", "home/b/public_html/x",
          "home/b/public_html/y"});
  touch("home/a/public_html/file.php");  // files are never roots
  // The same six directories are expected for the three patterns: two public_html and their four
  // children. Read as a plain glob, the first pattern names just the two parents and the others
  // just the children, so the expansion has to add the other level.
  const std::vector<fs::path> want =
      paths(root_, {"home/a/public_html", "home/a/public_html/x", "home/a/public_html/y",
                    "home/b/public_html", "home/b/public_html/x", "home/b/public_html/y"});
  for (const char* pattern :
       {"/home/*/public_html", "/home/*/public_html/*", "/home/*/public_html/*/"}) {
    // Without this the second pattern would see the first one's messages too: 12 debug lines
    // instead of 6.
    lines_.clear();
    const std::string target = root_.string() + pattern;
    auto c = build(with_path(target));
    ASSERT_TRUE(c.has_value()) << pattern;
    EXPECT_EQ(c->scan_roots, want) << pattern;
    // scan_path keeps the pattern as typed; the expansion shows only in scan_roots.
    EXPECT_EQ(c->scan_path, fs::path(target));
    EXPECT_EQ(texts(utils::log::Level::Info),
              std::vector<std::string>{"Expanded glob path \"" + target + "\" to 6 directories"});
    const auto debug = texts(utils::log::Level::Debug);
    ASSERT_EQ(debug.size(), 6u) << pattern;
    EXPECT_EQ(debug[0], "  scan root: \"" + want[0].string() + "\"");
  }
}

// The star matches both "real" and the link "alias". Both results resolve to real/public_html, so
// two matches must leave one root; otherwise the same tree would be listed twice.
TEST_F(ConfigTest, GlobOverLinkedDirectoriesDeduplicatesCanonicalRoots) {
  mkdirs({"real/public_html"});
  fs::create_directory_symlink(root_ / "real", root_ / "alias");
  auto c = build(with_path(root_.string() + "/*/public_html"));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->scan_roots, paths(root_, {"real/public_html"}));
}

// The pattern matches d/a.php, but a file cannot become a root through expansion. With no
// directory left, the pattern text itself becomes the root and a single warning is logged, just as
// for a missing path.
TEST_F(ConfigTest, PatternMatchingOnlyFilesFallsBackToTheText) {
  mkdirs({"d"});
  touch("d/a.php");
  const std::string target = root_.string() + "/d/*.php";
  auto c = build(with_path(target));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->scan_roots, std::vector<fs::path>{target});
  EXPECT_EQ(texts(utils::log::Level::Warn).size(), 1u);
  EXPECT_TRUE(texts(utils::log::Level::Info).empty());
}

TEST_F(ConfigTest, InvalidGlobFails) {
  // The bracket is never closed, so this is a malformed pattern and not one without matches: it
  // fails the build instead of falling back to the text.
  auto c = build(with_path(root_.string() + "/[abc"));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message, "Invalid glob pattern: \"" + root_.string() + "/[abc\"");
}

TEST_F(ConfigTest, ListingChecks) {
  mkdirs({"dir"});
  touch("list.txt");
  // The check must follow links: a link to a regular file is accepted, and the configuration keeps
  // the link's path, not that of its destination.
  fs::create_symlink(root_ / "list.txt", root_ / "link.txt");
  struct Case {
    std::string listing;
    std::string want_error;  // empty: success
  };
  const std::vector<Case> kCases = {
      {"missing.txt", "Listing file does not exist: \"" + (root_ / "missing.txt").string() + "\""},
      {"dir", "Listing path is not a file: \"" + (root_ / "dir").string() + "\""},
      {"list.txt", ""},
      {"link.txt", ""},
  };
  for (const auto& k : kCases) {
    cli::Cli cli;
    cli.listing = root_ / k.listing;
    // Set for each case to show that the flag reaches listing_base64 in a normal build with a
    // listing; the resident build leaves that field false.
    cli.encode_b64_filenames = true;
    auto c = build(cli);
    if (k.want_error.empty()) {
      ASSERT_TRUE(c.has_value()) << k.listing;
      EXPECT_EQ(c->scan_path, fs::path("/"));
      EXPECT_EQ(c->scan_roots, std::vector<fs::path>{"/"});
      EXPECT_EQ(c->listing, root_ / k.listing);
      EXPECT_TRUE(c->listing_base64);
    } else {
      ASSERT_FALSE(c.has_value()) << k.listing;
      EXPECT_EQ(c.error().message, k.want_error);
    }
  }
}

// Default options name neither path, file nor listing. The normal build refuses that, while the
// resident one accepts it and uses "/".
TEST_F(ConfigTest, NoTargetFails) {
  auto c = build(cli::Cli{});
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message, "No scan target specified. Use --path, --file, or --listing");
}

TEST_F(ConfigTest, FileTargetIsUsedWithoutPath) {
  touch("one.php");
  cli::Cli cli;
  cli.file = root_ / "one.php";
  auto c = build(cli);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->scan_roots, std::vector<fs::path>{root_ / "one.php"});
}

// Opening a FIFO can block for want of a writer, and /dev/zero never reaches an end, so such
// targets must be recognised by their type. The build still succeeds and keeps the target as its
// root; no_root_scannable carries the verdict, and no_root_exists stays false because the target
// is there.
TEST_F(ConfigTest, TargetThatIsNoFileOrDirectoryIsNamedAndNotScanned) {
  const fs::path fifo = root_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path sock = root_ / "sock";
  const utils::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr is zeroed and the copy stops one byte short of the field, so the path stays terminated.
  // The bind below is what creates the socket file.
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kind is that of the link's destination, "a FIFO", but the warning quotes the path of the
  // link as given.
  fs::create_symlink(fifo, root_ / "to-pipe");
  touch("plain.php");
  struct Case {
    fs::path target;
    const char* kind;  // nullptr: scanned as before
  };
  const Case kCases[] = {
      {fifo, "a FIFO"},
      {sock, "a socket"},
      {"/dev/zero", "a character device"},
      {root_ / "to-pipe", "a FIFO"},
      {root_ / "plain.php", nullptr},
      {root_, nullptr},
  };
  // Both options are tried with each target, since the type check must not depend on which of them
  // supplied it.
  for (const bool as_file : {true, false}) {
    for (const auto& k : kCases) {
      SCOPED_TRACE(k.target.native());
      lines_.clear();
      cli::Cli cli;
      (as_file ? cli.file : cli.path) = k.target;
      auto c = build(cli);
      ASSERT_TRUE(c.has_value()) << c.error().chain();
      EXPECT_EQ(c->scan_roots, std::vector<fs::path>{k.target});
      EXPECT_FALSE(c->no_root_exists);
      EXPECT_EQ(c->no_root_scannable, k.kind != nullptr);
      if (k.kind == nullptr) {
        EXPECT_TRUE(texts(utils::log::Level::Warn).empty());
      } else {
        EXPECT_EQ(texts(utils::log::Level::Warn),
                  std::vector<std::string>{
                      fmt::format("Scan target \"{}\" is {}, not a file or directory: not scanned",
                                  k.target.native(), k.kind)});
      }
    }
  }
}

TEST_F(ConfigTest, SizeErrorsInOrderWithCause) {
  struct Case {
    // A pointer to a member lets one loop put the same bad text into a different option each time,
    // leaving the others at their defaults.
    std::string cli::Cli::*field;
    const char* want;
  };
  const Case kCases[] = {
      {&cli::Cli::max_size, "Invalid max size format"},
      {&cli::Cli::memory, "Invalid memory limit format"},
      {&cli::Cli::cloudscan_size, "Invalid cloudscan-size format"},
      {&cli::Cli::cloudscan_max_elf_size, "Invalid cloudscan-max-elf-size format"},
      {&cli::Cli::max_decompress_size, "Invalid max-decompress-size format"},
  };
  for (const auto& k : kCases) {
    cli::Cli cli = with_path(root_);
    cli.*k.field = "10X";
    auto c = build(cli);
    ASSERT_FALSE(c.has_value()) << k.want;
    EXPECT_EQ(c.error().message, k.want);
    EXPECT_FALSE(c.error().causes.empty());
  }
  // The first failing option decides.
  cli::Cli both = with_path(root_);
  // memory is assigned first here, yet max size is reported: what counts is the order in which
  // options are read, not the order in which they were set.
  both.memory = "bad";
  both.max_size = "bad";
  EXPECT_EQ(build(both).error().message, "Invalid max size format");
}

TEST_F(ConfigTest, BatchSizeIsACountOfFiles) {
  struct Case {
    std::uint64_t batch;
    const char* error;  // nullptr: accepted
  };
  // The bounds are probed from both sides: 1 passes and 0 does not; 2^40 passes, while 2^63 - 1 =
  // 9223372036854775807 and the largest 64-bit value do not. A refusal quotes the number and
  // carries a cause.
  const Case kCases[] = {
      {1, nullptr},
      {50'000'000, nullptr},
      {1ull << 40, nullptr},
      {0, "Invalid --batch-size value: 0"},
      {UINT64_MAX, "Invalid --batch-size value: 18446744073709551615"},
      {UINT64_MAX / 2, "Invalid --batch-size value: 9223372036854775807"},
  };
  for (const auto& k : kCases) {
    cli::Cli cli = with_path(root_);
    cli.batch_size = k.batch;
    auto c = build(cli);
    if (k.error == nullptr) {
      ASSERT_TRUE(c.has_value()) << k.batch << ": " << c.error().chain();
      EXPECT_EQ(c->batch_size, k.batch);
    } else {
      ASSERT_FALSE(c.has_value()) << k.batch;
      EXPECT_EQ(c.error().message, k.error);
      EXPECT_FALSE(c.error().causes.empty());
    }
  }
}

// Needs no fixture, because reading the settings touches no file and logs nothing. The expected
// values are 2^30 for "1G" and 512 * 2^20 = 536870912 for "512M"; 0 in the table marks text that
// must be refused.
TEST(MemoryLimit, ParsesTheOptionOrNamesIt) {
  struct Case {
    const char* text;
    std::uint64_t want;  // 0: refused
  };
  const Case kCases[] = {{"1G", 1ull << 30}, {"512M", 512ull << 20}, {"lots", 0}, {"10X", 0}};
  for (const auto& k : kCases) {
    cli::Cli cli;
    cli.memory = k.text;
    const Settings s = read_settings(cli);
    if (k.want != 0) {
      // Comparing the optional with a number fails cleanly when it is empty, so no separate
      // has_value() check is needed.
      EXPECT_EQ(s.memory, k.want) << k.text;
      EXPECT_FALSE(s.refused.has_value()) << k.text;
    } else {
      EXPECT_FALSE(s.memory.has_value()) << k.text;
      ASSERT_TRUE(s.refused.has_value()) << k.text;
      EXPECT_EQ(s.refused->message, "Invalid memory limit format");
      EXPECT_FALSE(s.refused->causes.empty());
    }
  }
}

TEST_F(ConfigTest, FieldsFromTheCommandLine) {
  cli::Cli cli = with_path(root_);
  cli.max_size = "2m";
  cli.memory = "512M";
  cli.avdb = "/db/a.db";
  cli.signatures = "/db/b.db";
  cli.use_filters = true;
  // No known cache mode. It must neither fail the build nor log a warning; the result is
  // SUSPICIOUS.
  cli.dazozavod_type = "rubbish";
  cli.jobs = 4;
  cli.batch_size = 250;
  cli.detached = "scan-1";
  // Extensions are split at commas, trimmed and lowercased, and blank entries dropped: " PHP, ,Js
  // " gives "php" and "js". File name patterns below are trimmed too but keep their case, so
  // "*.PHP" stays as it is.
  cli.scan_extensions = " PHP, ,Js ";
  cli.skip_extensions = "TXT";
  cli.ignore_filenames = "*.PHP, config.*";
  cli.dazozavod_rescan_frequency = 7;
  cli.mode = 7;
  auto c = build(cli);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->max_size, 2097152u);
  EXPECT_EQ(read_settings(cli).memory, 512u << 20);
  // This size and the next were not set above, so these are the defaults: 650 KiB and 100 MiB.
  EXPECT_EQ(c->cloudscan_size, 650u * 1024);
  EXPECT_EQ(c->cloudscan_max_elf_size, 100u << 20);
  // With both database options given, avdb wins over signatures; the second build at the end shows
  // signatures being used when it stands alone.
  EXPECT_EQ(c->avdb_path, fs::path("/db/a.db"));
  EXPECT_TRUE(c->use_filters);
  EXPECT_TRUE(c->smart);
  EXPECT_EQ(c->rescan_mode, dazozavod::config::RescanMode::SUSPICIOUS);
  EXPECT_EQ(c->threads, 4u);
  EXPECT_EQ(c->batch_size, 250u);
  EXPECT_EQ(c->detached_scan_id, "scan-1");
  EXPECT_TRUE(c->canonical_report_paths);
  EXPECT_EQ(c->scan_extensions, (std::vector<std::string>{"php", "js"}));
  EXPECT_EQ(c->skip_extensions, std::vector<std::string>{"txt"});
  EXPECT_EQ(c->ignore_filenames, (std::vector<std::string>{"*.PHP", "config.*"}));
  EXPECT_EQ(c->dazozavod_rescan_frequency, 7u);
  EXPECT_EQ(signatures::mode_number(c->mode), 7);
  EXPECT_FALSE(c->cloud_token.has_value());
  EXPECT_FALSE(c->shm_progress);
  EXPECT_TRUE(texts(utils::log::Level::Warn).empty());  // the bad cache mode is silent

  cli::Cli sig_only = with_path(root_);
  sig_only.signatures = "/db/b.db";
  EXPECT_EQ(build(sig_only)->avdb_path, fs::path("/db/b.db"));
}

TEST_F(ConfigTest, ElfModeFirstFlagWins) {
  struct Case {
    bool malicious, suspicious, ignore;
    ElfHeuristicsMode want;
  };
  // The precedence is malicious, then suspicious, then ignore, whatever else is set: malicious
  // with ignore gives Malicious, suspicious with ignore gives Suspicious. No flag at all means
  // Off.
  const Case kCases[] = {
      {false, false, false, ElfHeuristicsMode::Off},
      {true, false, true, ElfHeuristicsMode::Malicious},
      {false, true, true, ElfHeuristicsMode::Suspicious},
      {false, false, true, ElfHeuristicsMode::Ignore},
      {true, true, true, ElfHeuristicsMode::Malicious},
  };
  for (const auto& k : kCases) {
    cli::Cli cli = with_path(root_);
    cli.use_heuristics = k.malicious;
    cli.use_heuristics_suspicious = k.suspicious;
    cli.use_heuristics_ignore = k.ignore;
    EXPECT_EQ(build(cli)->elf_mode, k.want);
  }
}

TEST_F(ConfigTest, ResidentConfiguration) {
  cli::Cli cli;
  cli.encode_b64_filenames = true;
  auto c = build_resident(cli);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->scan_path, fs::path("/"));
  EXPECT_EQ(c->scan_roots, std::vector<fs::path>{"/"});
  EXPECT_TRUE(c->canonical_report_paths);
  // The flag was set above, but a resident configuration has no listing whose names could be
  // encoded, so it is not taken over.
  EXPECT_FALSE(c->listing_base64);

  cli.max_size = "nope";
  EXPECT_EQ(build_resident(cli).error().message, "Invalid max size format");
}

// The normal and the resident configuration take the archive bounds and the refusals from the
// same reading of the options.
TEST_F(ConfigTest, ArchiveBoundsAreReadOnceForBothModes) {
  cli::Cli cli = with_path(root_);
  cli.archive_max_size = "2M";
  cli.max_num_files_in_archive = 7;
  cli.archive_max_folders_count = 9;
  // The bounds are given, but without scan_archive they stay out of the settings, and the
  // configuration's archive size remains 0.
  EXPECT_FALSE(read_settings(cli).archives.has_value());
  EXPECT_EQ(build(cli)->archive_max_size, 0u);
  cli.scan_archive = true;
  const Settings s = read_settings(cli);
  ASSERT_TRUE(s.archives.has_value());
  EXPECT_EQ(s.archives->max_size, 2u << 20);
  EXPECT_EQ(s.archives->max_files, 7u);
  EXPECT_EQ(s.archives->max_folders, 9u);
  EXPECT_EQ(build(cli)->archive_max_size, 2u << 20);
  EXPECT_EQ(build_resident(cli)->archive_max_size, 2u << 20);

  // A malformed archive size is refused even with scan_archive off: the text is parsed whether or
  // not the bounds will be used, and both builders report it.
  for (const bool scan_archive : {true, false}) {
    cli.scan_archive = scan_archive;
    cli.archive_max_size = "letters";
    EXPECT_EQ(build(cli).error().message, "Invalid archive-max-size format");
    EXPECT_EQ(build_resident(cli).error().message, "Invalid archive-max-size format");
  }
}

TEST_F(ConfigTest, CloudTokenComesFromTheOptionOrEnvironment) {
  ::setenv("CLOUD_ASSIST", "env-token", 1);
  cli::Cli cli = with_path(root_);
  EXPECT_EQ(build(cli)->cloud_token, "env-token");
  // The environment variable is still set here, so this shows that the option takes precedence and
  // not merely that it works alone.
  cli.cloud_assist = "cli-token";
  EXPECT_EQ(build(cli)->cloud_token, "cli-token");
  ::unsetenv("CLOUD_ASSIST");
}

}  // namespace
}  // namespace program::scan_config
