#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "scanner/driver_testing.hpp"
#include "scanner/scan_run_internal.hpp"
#include "scanner/scanner.hpp"
#include "scanner/worker_pool.hpp"
#include "scanner_content/inline_verify_stats.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tesmira_writer.hpp"
#include "utils/fd.hpp"
#include "utils/hash.hpp"
#include "utils/hex.hpp"
#include "utils/text.hpp"

namespace scanner {
namespace {

using config::ElfHeuristicsMode;
using test_support::LogCapture;
using test_support::TempDir;
namespace fs = std::filesystem;

TEST(ScanOrder, ExtensionClasses) {
  struct Case {
    std::string path;
    int order;
  } cases[] = {
      {"/w/a.PHP", 0}, {"/w/a.php5", 0}, {"/w/a.phtml", 0},   {"/w/b.js", 1},   {"/w/f.html", 2},
      {"/w/f.htm", 2}, {"/w/e.css", 3},  {"/w/c.txt", 4},     {"/w/g.", 4},     {"/w/a.php3", 4},
      {"/w/a.inc", 4}, {"/w/d", 5},      {"/w/.htaccess", 5}, {"/w/x.\xff", 5}, {"/a.b/d", 5},
  };
  for (const auto& c : cases) EXPECT_EQ(ext_order(c.path), c.order) << c.path;
}

TEST(ScanOrder, BatchPlan) {
  using V = std::vector<size_t>;
  struct Case {
    size_t total, batch_size;
    V chunks;
  } cases[] = {
      {12000, 100, V{5000, 5000, 2000}},
      {12000, 8000, V{8000, 4000}},
      {3, 100, V{3}},
      {3, 2, V{3}},
      {0, 100, V{}},
      {250, 100, V{250}},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_chunks(c.total, c.batch_size), c.chunks) << c.total;
}

TEST(ScanOrder, WorkerCount) {
  config::ScanConfig c;
  EXPECT_EQ(worker_count(c), 1u);
  c.threads = 4;
  EXPECT_EQ(worker_count(c), 4u);
  c.parallel = true;
  c.threads = 1;
  EXPECT_EQ(worker_count(c), 1u);
  c.threads.reset();
  EXPECT_GE(worker_count(c), 1u);
}

result::ScanResult run(config::ScanConfig c, const RunOptions& options = {}) {
  auto s = Scanner::create(std::move(c));
  EXPECT_TRUE(s.has_value());
  auto r = s->scan(options);
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

TEST(ScanRun, EmptyDirectory) {
  TempDir t;
  LogCapture log("quorvane=trace");
  const auto r = run(testing::default_config(t.path()));
  EXPECT_EQ(r.total_files, 0u);
  EXPECT_EQ(r.scanned_files, 0u);
  EXPECT_TRUE(log.contains("Found 0 files to scan"));
  EXPECT_EQ(r.scan_path, t.path().string());
}

TEST(ScanRun, CountsErrorsAndFilesDetections) {
  TempDir t;
  t.write("a.php", "<?php echo 1;");
  t.write("bin/tool", testing::elf_executable());
  fs::create_directories((t / "sub"));
  const auto listing =
      t.write("list.txt", (t / "a.php").string() + "\n" + (t / "bin/tool").string() + "\n" +
                              (t / "sub").string() + "\n");
  auto c = testing::default_config("/");
  c.listing = listing;
  c.elf_mode = ElfHeuristicsMode::Malicious;
  const auto r = run(c);
  EXPECT_EQ(r.total_files, 3u);
  // The directory was not scanned, and the count says so.
  EXPECT_EQ(r.scanned_files, 2u);
  ASSERT_EQ(r.php_malware.size(), 1u);
  EXPECT_EQ(r.php_malware[0].signature_name, "SMW-HEUR-ELF");
  // The directory could not be read: recorded and logged.
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].path, (t / "sub").string());
}

TEST(ScanRun, MissingListingFails) {
  TempDir t;
  auto c = testing::default_config("/");
  c.listing = (t / "gone.txt");
  auto s = Scanner::create(c);
  ASSERT_TRUE(s.has_value());
  LogCapture log("quorvane=trace");
  auto r = s->scan();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Failed to read listing file: Cannot open listing file: \"" +
                                   c.listing->string() + "\"");
  EXPECT_TRUE(log.contains("WARN"));
}

TEST(ScanRun, ParallelGivesTheSequentialLists) {
  TempDir t;
  // Enough files for several chunks at batch size 100: every seventh is an ELF executable.
  for (int i = 0; i < 700; ++i) {
    const std::string name = fmt::format("d{}/f{}.{}", i % 13, i, i % 3 == 0 ? "php" : "bin");
    t.write(name,
            i % 7 == 0 ? testing::elf_executable(std::to_string(i)) : "plain " + std::to_string(i));
  }
  auto seq = testing::default_config(t.path());
  seq.elf_mode = ElfHeuristicsMode::Suspicious;
  seq.batch_size = 100;
  auto par = seq;
  par.threads = 4;
  const auto a = run(seq);
  const auto b = run(par);
  EXPECT_EQ(a.total_files, 700u);
  EXPECT_EQ(b.scanned_files, 700u);
  EXPECT_EQ(a.suspicious.size(), 100u);
  EXPECT_EQ(a.suspicious, b.suspicious);
  // PHP files come first in scan order.
  for (size_t i = 0; i + 1 < a.suspicious.size(); ++i) {
    EXPECT_LE(ext_order(a.suspicious[i].path), ext_order(a.suspicious[i + 1].path));
  }
}

// A file removed after the walk found it and before its scan is that file's error, with the
// stat step's line and the system's message, and it is not counted as scanned; the files
// already open when it went are scanned whole.
TEST(ScanRun, FileRemovedBeforeItsScanIsItsError) {
  struct Case {
    std::size_t threads;
    bool follow;
  } cases[] = {{2, false}, {8, false}, {3, true}};
  for (const auto& k : cases) {
    TempDir t;
    constexpr int kFiles = 40;
    std::vector<fs::path> files;
    for (int i = 0; i < kFiles; ++i) files.push_back(t.write(fmt::format("d/f{:02}.php", i), "x"));
    auto c = testing::default_config(t.path());
    c.threads = k.threads;
    c.follow_symlinks = k.follow;
    auto s = Scanner::create(c);
    ASSERT_TRUE(s.has_value());
    std::mutex m;
    std::set<std::string> scanned;
    // The first file that reaches the gate takes away every file not yet seen there (all of
    // them were found before: they share one folder).
    s->set_archive_hook(
        [&](int, const finder::FileEntry& e, const ScanBytes&) -> std::optional<FileScanResult> {
          std::lock_guard lock(m);
          scanned.insert(e.path.string());
          for (const auto& f : files) {
            if (!scanned.contains(f.string())) fs::remove(f);
          }
          return std::nullopt;
        });
    LogCapture log("quorvane=trace");
    auto r = s->scan();
    ASSERT_TRUE(r.has_value());
    SCOPED_TRACE(fmt::format("{} threads, follow {}", k.threads, k.follow));
    EXPECT_EQ(r->total_files, std::size_t{kFiles});
    ASSERT_GE(scanned.size(), 1u);
    ASSERT_LT(scanned.size(), std::size_t{kFiles});
    EXPECT_EQ(r->scanned_files, scanned.size());
    ASSERT_EQ(r->errors.size(), kFiles - scanned.size());
    std::string last;
    for (const auto& e : r->errors) {
      EXPECT_FALSE(scanned.contains(e.path)) << e.path;
      EXPECT_EQ(e.error, utils::errno_text(ENOENT));
      EXPECT_TRUE(
          log.contains("Failed to stat file \"" + e.path + "\": " + utils::errno_text(ENOENT)))
          << e.path;
      EXPECT_LT(last, e.path);  // in path order, whichever thread had the file
      last = e.path;
    }
  }
}

// A folder swapped for a link out of the scanned tree after the walk listed it: its files are
// refused as outside the root, never read through the link, on whichever thread has them.
TEST(ScanRun, FolderSwappedForALinkOutOfTheTreeIsNotFollowed) {
  TempDir t;
  TempDir outside;
  constexpr std::size_t kFiles = 20;
  constexpr std::size_t kThreads = 4;
  // One folder: the walk has listed all of it before the first of its files reaches the gate.
  for (std::size_t i = 0; i < kFiles; ++i) {
    t.write(fmt::format("b/g{:02}.php", i), "x");
    outside.write(fmt::format("g{:02}.php", i), testing::elf_executable(std::to_string(i)));
  }
  auto c = testing::default_config(t.path());
  c.threads = kThreads;
  c.elf_mode = ElfHeuristicsMode::Malicious;
  auto s = Scanner::create(c);
  ASSERT_TRUE(s.has_value());
  // Descriptors of a file inside the tree, opened on a thread of the process's own table while
  // the scan runs, so that a look-up of a scan thread's descriptor in another table finds them.
  std::vector<utils::UniqueFd> decoys;
  std::mutex decoy_m;
  std::condition_variable decoy_cv;
  bool decoys_wanted = false, decoys_open = false;
  std::thread decoy_opener([&] {
    std::unique_lock lock(decoy_m);
    decoy_cv.wait(lock, [&] { return decoys_wanted; });
    for (int i = 0; i < 200; ++i) decoys.emplace_back(::open((t / "b/g00.php").c_str(), O_RDONLY));
    decoys_open = true;
    decoy_cv.notify_all();
  });
  const auto want_decoys = [&] {
    std::unique_lock lock(decoy_m);
    decoys_wanted = true;
    decoy_cv.notify_all();
    decoy_cv.wait(lock, [&] { return decoys_open; });
  };
  // The link is made beforehand, away from the tree, and exchanged with the folder in one
  // step: with a rename and then a new link, a thread that took a file between the two would
  // find no file at all (a stat error, not the refusal this test is about).
  TempDir staging;
  fs::create_directory_symlink(outside.path(), (staging / "b"));
  std::mutex m;
  bool swapped = false;
  std::size_t scanned = 0;
  // The first file at the gate swaps the folder; the files other threads hold open by then
  // are scanned as they were.
  s->set_archive_hook(
      [&](int, const finder::FileEntry&, const ScanBytes&) -> std::optional<FileScanResult> {
        std::lock_guard lock(m);
        ++scanned;
        if (!swapped) {
          want_decoys();
          EXPECT_EQ(::renameat2(AT_FDCWD, (staging / "b").c_str(), AT_FDCWD, (t / "b").c_str(),
                                RENAME_EXCHANGE),
                    0)
              << std::strerror(errno);
          swapped = true;
        }
        return std::nullopt;
      });
  LogCapture log("quorvane=trace");
  auto r = s->scan();
  want_decoys();
  decoy_opener.join();
  decoys.clear();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->total_files, kFiles);
  EXPECT_TRUE(r->php_malware.empty());
  EXPECT_TRUE(r->errors.empty());
  EXPECT_LE(scanned, kThreads);
  EXPECT_EQ(log.matching("Skipping file outside scan root (possible symlink escape)").size(),
            kFiles - scanned);
}

int refuse_from_third_thread(std::size_t index) { return index >= 2 ? EAGAIN : 0; }
int refuse_every_thread(std::size_t) { return EAGAIN; }

// A scan thread that cannot be started mid-pool costs parallelism, not files or findings.
TEST(ScanRun, ThreadsThatCannotStartLeaveTheRunToTheOthers) {
  TempDir t;
  for (int i = 0; i < 60; ++i) {
    t.write(fmt::format("d{}/f{}.php", i % 5, i),
            i % 6 == 0 ? testing::elf_executable(std::to_string(i)) : "plain");
  }
  auto seq = testing::default_config(t.path());
  seq.elf_mode = ElfHeuristicsMode::Suspicious;
  const auto expected = run(seq);
  ASSERT_EQ(expected.suspicious.size(), 10u);
  struct Case {
    WorkerPool::StartHook hook;
    std::string warning;
  } cases[] = {
      {&refuse_from_third_thread, "Could only start 2 of 4 scan threads"},
      {&refuse_every_thread, "Failed to create thread pool"},
  };
  for (const auto& c : cases) {
    auto par = seq;
    par.threads = 4;
    LogCapture log("quorvane=trace");
    const auto r = run(par, RunOptions{.thread_start_hook = c.hook});
    EXPECT_TRUE(log.contains(c.warning)) << c.warning;
    EXPECT_EQ(r.scanned_files, 60u) << c.warning;
    EXPECT_EQ(r.suspicious, expected.suspicious) << c.warning;
  }
  // A run that does not start before its engine keeps the options it was started with.
  auto listed = seq;
  listed.threads = 4;
  std::string listing;
  for (int i = 0; i < 60; ++i)
    listing += (t / fmt::format("d{}/f{}.php", i % 5, i)).string() + "\n";
  listed.listing = t.write("list.txt", listing);
  auto s = Scanner::create(listed);
  ASSERT_TRUE(s.has_value());
  LogCapture log("quorvane=trace");
  auto started = s->start_scan(true, RunOptions{.thread_start_hook = &refuse_every_thread});
  const auto r = started.scan();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(log.contains("Failed to create thread pool"));
  EXPECT_EQ(r->scanned_files, 60u);
}

// Log lines without their time, the thread count (a run on one thread has no such line) and
// the memory figures.
std::vector<std::string> lines_but_threads(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.find("parallel threads") == std::string::npos && l.find("[RSS]") == std::string::npos) {
      out.push_back(l.substr(l.find(' ')));
    }
  }
  return out;
}

// The lines up to and including the walk's count.
std::vector<std::string> through_found(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    out.push_back(l);
    if (l.find("files to scan") != std::string::npos) break;
  }
  return out;
}

// A streamed run whose threads walk and read files while its engine is being built, with the
// engine built only once they have nothing more to do, ends as a run on one thread started
// with its engine: the same findings, errors, counts and lines. Read ahead or not (a bound of
// none, a few or every file), files the gate must see first (ELF files, a vanished one) take
// its path.
TEST(ScanRun, EarlyStartEndsAsARunStartedWithItsEngine) {
  struct Case {
    std::size_t bound;
    std::size_t prepared;  // files read ahead
  } cases[] = {{limits::kPreparedFileLimit, 30}, {3, 3}, {0, 0}};
  for (const auto& k : cases) {
    SCOPED_TRACE(fmt::format("bound {}", k.bound));
    TempDir t;
    for (int i = 0; i < 24; ++i) {
      t.write(fmt::format("d{}/p{:02}.php", i % 4, i),
              i % 4 == 1 ? "<?php eval($_POST['q" + std::to_string(i) + "']);\n" : "<?php echo 2;");
    }
    for (int i = 0; i < 6; ++i) t.write(fmt::format("js/s{}.js", i), "var a = 1;");
    for (int i = 0; i < 3; ++i) t.write(fmt::format("bin/t{}", i), testing::elf_executable("t"));
    t.write("d2/empty.php", "");
    const fs::path gone = t.write("d1/gone.bin", testing::elf_executable("g"));
    auto c = testing::default_config(t.path());
    c.elf_mode = ElfHeuristicsMode::Suspicious;
    c.threads = 4;

    LogCapture early_log("quorvane=debug");
    auto s = Scanner::create_targets(c);
    auto started = s.start_scan(true, RunOptions{.prepared_file_limit = k.bound});
    const EarlyWork work = wait_for_early_work(started);
    fs::remove(gone);
    ASSERT_TRUE(s.build_engine().has_value());
    auto early = started.scan();
    ASSERT_TRUE(early.has_value());
    const auto early_lines = lines_but_threads(early_log.lines());
    EXPECT_TRUE(work.streamed);
    EXPECT_EQ(work.prepared, k.prepared);

    // The vanished file is the error of a streamed run: its stat step's line, not counted as
    // scanned.
    const std::string vanished = " DEBUG quorvane::scanner: Failed to stat file \"" +
                                 gone.string() + "\": " + utils::errno_text(ENOENT);
    ASSERT_EQ(early->errors.size(), 1u);
    EXPECT_EQ(early->errors[0], (result::ScanError{gone.string(), utils::errno_text(ENOENT)}));
    auto early_lines_but_gone = early_lines;
    EXPECT_EQ(std::erase(early_lines_but_gone, vanished), 1u);
    std::replace(early_lines_but_gone.begin(), early_lines_but_gone.end(),
                 std::string("  INFO quorvane::scanner: Found 34 files to scan"),
                 std::string("  INFO quorvane::scanner: Found 33 files to scan"));

    // Apart from it, the tree scanned on one thread by an engine built first.
    c.threads = 1;
    LogCapture serial_log("quorvane=debug");
    const auto serial = run(c);
    const auto serial_lines = lines_but_threads(serial_log.lines());

    EXPECT_EQ(early->total_files, 34u);
    EXPECT_EQ(early->scanned_files, 33u);
    EXPECT_EQ(early->total_files, serial.total_files + 1);
    EXPECT_EQ(early->scanned_files, serial.scanned_files);
    EXPECT_EQ(early->php_malware.size(), 6u);
    EXPECT_EQ(early->php_malware, serial.php_malware);
    EXPECT_EQ(early->suspicious.size(), 3u);
    EXPECT_EQ(early->suspicious, serial.suspicious);
    EXPECT_TRUE(serial.errors.empty());
    // The lines held while the engine was built come after its lines, as they would have.
    EXPECT_EQ(through_found(early_lines_but_gone), through_found(serial_lines));
    auto a = early_lines_but_gone, b = serial_lines;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b);
  }
}

// A run whose engine cannot be built ends as it did before anything started early: no line of
// the walk, of the threads or of the file filters (they come after the database), only the
// engine's failure. With an engine, the filters' line comes at its turn.
TEST(ScanRun, EarlyStartOfARunWhoseEngineFailsLeavesNoLine) {
  TempDir t;
  for (int i = 0; i < 40; ++i) t.write(fmt::format("d{}/f{}.php", i % 5, i), "<?php echo 1;");
  auto c = testing::default_config(t.path());
  c.threads = 4;
  c.only_filepaths = {"["};
  auto failing = c;
  failing.avdb_path = (t / "missing.db");

  std::vector<std::string> before;
  {
    LogCapture log("quorvane=trace");
    ASSERT_FALSE(Scanner::create(failing).has_value());
    before = lines_but_threads(log.lines());
  }
  LogCapture log("quorvane=trace");
  auto s = Scanner::create_targets(failing);
  auto started = s.start_scan(true);
  const EarlyWork work = wait_for_early_work(started);
  EXPECT_TRUE(work.streamed);
  EXPECT_EQ(work.prepared, 40u);
  auto built = s.build_engine();
  ASSERT_FALSE(built.has_value());
  started.abandon();
  EXPECT_EQ(built.error().message,
            "Failed to load signature database from \"" + (t / "missing.db").string() + "\"");
  EXPECT_EQ(lines_but_threads(log.lines()), before);
  for (const char* absent :
       {"Discovering", "parallel threads", "files to scan", "only-filepaths"}) {
    EXPECT_FALSE(log.contains(absent)) << absent;
  }

  LogCapture good("quorvane=trace");
  auto engine = Scanner::create_targets(c);
  auto run_started = engine.start_scan(true);
  ASSERT_TRUE(engine.build_engine().has_value());
  ASSERT_TRUE(run_started.scan().has_value());
  const auto& lines = good.lines();
  const auto at = [&](std::string_view needle) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& l) { return l.find(needle) != std::string::npos; }) -
           lines.begin();
  };
  EXPECT_LT(at("Malware signatures"), at("Invalid --only-filepaths pattern ignored"));
  EXPECT_LT(at("Invalid --only-filepaths pattern ignored"), at("Discovering"));
  EXPECT_LT(at("Discovering"), at("Found 40 files to scan"));
  EXPECT_LT(at("Found 40 files to scan"), std::ssize(lines));
}

TEST(ScanRun, MissingNamedDatabaseFailsConstruction) {
  TempDir t;
  auto c = testing::default_config(t.path());
  c.avdb_path = (t / "nope.db");
  auto s = Scanner::create(c);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message,
            "Failed to load signature database from \"" + (t / "nope.db").string() + "\"");
}

TEST(ScanRun, ConstructionLogsAndRoots) {
  TempDir t;
  auto c = testing::default_config((t / "vanished"));
  LogCapture log("quorvane=trace");
  auto s = Scanner::create(c);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(log.contains("Failed to canonicalize scan path"));
  EXPECT_TRUE(log.contains("No valid scan paths after canonicalization"));
  EXPECT_TRUE(log.contains("Using built-in signatures"));
  EXPECT_TRUE(
      log.contains("Hyperscan disabled: no databases found at \"/nonexistent/qv-test-hyperscan\""));
  EXPECT_EQ(s->canonical_roots(), std::vector<fs::path>{(t / "vanished")});
}

// The whitelist (SHA-1 of the normalised text, next to a named database) and the ignore list
// (SHA-256 of the raw bytes) each end a file without a finding.
TEST(ScanRun, WhitelistAndIgnoreListAreHonoured) {
  TempDir t;
  const std::string one = "<?php eval($_POST['one']);\n";
  const std::string two = "<?php eval($_POST['two']); // second\n";
  t.write("site/one.php", one);
  t.write("site/two.php", two);
  TempDir db_dir;
  test_support::TesmiraDb db;
  const std::string expr = "eval\\s*\\(\\s*\\$_POST";
  db.sections[2] = {expr};
  test_support::add_name(db, expr, "Test.Eval.Post");
  const auto db_path = db_dir.write("test.db", test_support::build_file(db));
  auto base = testing::default_config((t / "site"));
  base.avdb_path = db_path;
  unsetenv("PATH_IGN_SUS");
  const auto plain = run(base);
  ASSERT_EQ(plain.php_malware.size(), 2u);

  // Whitelist with the key of two.php: 1024-byte header, one bucket of one digest.
  const auto key = utils::hex::decode(compute_sha1(two));
  ASSERT_TRUE(key.has_value());
  std::string wl(1024, '\0');
  wl[(*key)[0] * 4] = 20;
  wl += std::string(key->begin(), key->end());
  db_dir.write("TESMIRA-WHITELIST.db", wl);
  const auto ignore = db_dir.write("ignore.txt", "# host list\n" + utils::sha256_hex(one) + "\n");
  setenv("PATH_IGN_SUS", ignore.c_str(), 1);
  LogCapture log("quorvane=trace");
  const auto filtered = run(base);
  unsetenv("PATH_IGN_SUS");
  EXPECT_TRUE(filtered.php_malware.empty());
  EXPECT_TRUE(log.contains("Whitelist loaded with 1 known files"));
  EXPECT_TRUE(log.contains("Ignore-hash list loaded with 1 SHA256 hashes"));
}

TEST(ScanRun, HostFilterListsWithoutFilesScanEverything) {
  if (fs::exists(filters::halvex::kDefaultConfDir)) GTEST_SKIP() << "host lists present";
  TempDir t;
  t.write("bin/tool", testing::elf_executable());
  t.write("logs/app.log", testing::elf_executable());
  auto c = testing::default_config(t.path());
  c.use_filters = c.smart = true;
  c.elf_mode = ElfHeuristicsMode::Malicious;
  LogCapture log("quorvane=trace");
  const auto r = run(c);
  EXPECT_TRUE(log.contains("Halvex filter disabled: no filter config files found"));
  EXPECT_TRUE(log.contains("Smart mode enabled: will skip non-critical files"));
  EXPECT_EQ(r.php_malware.size(), 2u);
}

TEST(FileListScan, InterruptsAndErrors) {
  TempDir t;
  const auto a = t.write("a/tool1", testing::elf_executable("1"));
  const auto b = t.write("a/tool2", testing::elf_executable("2"));
  const auto c3 = t.write("a/tool3", testing::elf_executable("3"));
  fs::create_directories((t / "a/dir"));
  auto c = testing::default_config("/");
  c.elf_mode = ElfHeuristicsMode::Malicious;
  auto s = Scanner::create(c);
  ASSERT_TRUE(s.has_value());

  const std::vector<fs::path> paths{a, (t / "missing"), b, (t / "a/dir"), c3};
  auto full = s->scan_files_with_interrupt_cloud_mode(
      paths, [] { return false; }, false);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->total_files, 4u);  // the missing path is skipped silently
  EXPECT_EQ(full->scanned_files, 3u);
  EXPECT_EQ(full->php_malware.size(), 3u);
  ASSERT_EQ(full->errors.size(), 1u);
  EXPECT_EQ(full->errors[0].path, (t / "a/dir").string());
  EXPECT_TRUE(full->scan_path.empty());

  auto before = s->scan_files_with_interrupt_cloud_mode(
      paths, [] { return true; }, true);
  ASSERT_TRUE(before.has_value());
  EXPECT_TRUE(before->interrupted);
  EXPECT_EQ(before->total_files, 4u);
  EXPECT_EQ(before->scanned_files, 0u);

  int asked = 0;
  // Asked once before the cloud stage, then before each file: stop before the third file.
  auto partial = s->scan_files_with_interrupt_cloud_mode(
      {a, b, c3}, [&] { return ++asked > 3; }, false);
  ASSERT_TRUE(partial.has_value());
  EXPECT_TRUE(partial->interrupted);
  EXPECT_EQ(partial->scanned_files, 2u);
  EXPECT_EQ(partial->php_malware.size(), 2u);

  auto empty = s->scan_files_with_interrupt_cloud_mode(
      {}, [] { return false; }, false);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->total_files, 0u);
}

TEST(FileListScan, AStatFailureOtherThanAMissingFileIsAnError) {
  TempDir t;
  const auto a = t.write("a/tool1", testing::elf_executable("1"));
  auto c = testing::default_config("/");
  c.elf_mode = ElfHeuristicsMode::Malicious;
  auto s = Scanner::create(c);
  ASSERT_TRUE(s.has_value());
  const fs::path too_long = (t / std::string(300, 'x'));  // ENAMETOOLONG
  const fs::path under_a_file = a / "child";              // ENOTDIR: gone, like a missing one
  auto r = s->scan_files_with_interrupt_cloud_mode({too_long, under_a_file, a}, nullptr, false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->total_files, 1u);
  EXPECT_EQ(r->php_malware.size(), 1u);
  ASSERT_EQ(r->errors.size(), 1u);
  EXPECT_EQ(r->errors[0].path, too_long.string());
  EXPECT_NE(r->errors[0].error.find("(os error 36)"), std::string::npos) << r->errors[0].error;
}

TEST(InlineVerifyStats, ReportLines) {
  InlineVerifyAggregateStats none;
  EXPECT_TRUE(none.report_lines().empty());

  InlineVerifyAggregateStats s;
  s.files_scanned = 4;
  s.hs_matches = 10;
  s.pcre_confirms = 8;
  s.pcre_attempts = 9;
  s.files_no_hs_match = 1;
  const auto lines = s.report_lines();
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], "=== Inline Verify Statistics ===");
  EXPECT_EQ(lines[3], "  Files with no HS matches: 1 (25.0%)");
  EXPECT_EQ(lines[5], "  Total HS matches: 10 (avg 2.5/file)");
  EXPECT_EQ(lines[8], "  False positive rate: 20.0% (2 HS matches rejected by PCRE2)");
  EXPECT_EQ(lines[9], std::string(32, '='));

  InlineVerifyAggregateStats more;
  more.files_scanned = 1;
  more.hs_matches = 2;
  more.pcre_confirms = 5;
  EXPECT_EQ(more.report_lines()[8], "  False positive rate: 0.0% (0 HS matches rejected by PCRE2)");
  InlineVerifyAggregateStats zero;
  zero.files_scanned = 3;
  EXPECT_EQ(zero.report_lines()[8], "  False positive rate: 0.0% (0 HS matches rejected by PCRE2)");
}

}  // namespace
}  // namespace scanner
