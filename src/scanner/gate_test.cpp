/*
 * Builds small file trees in temporary directories and checks what becomes of a single file:
 * refused as outside the root, skipped for its size or by the smart filter, reported by the ELF
 * heuristic, or returned as an error. The scanning tests adjust a default configuration, make a
 * Scanner from it, turn a path into a FileEntry and pass that to scan_file. Its result has two
 * layers, an error or an optional list of detections, so a skipped file is a success without a
 * value, and the captured log has to tell one reason from another. The read tests work on open
 * descriptors instead.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "scanner/driver_testing.hpp"
#include "scanner/gate_read.hpp"
#include "scanner/limits.hpp"
#include "scanner/scanner.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "utils/fd.hpp"
#include "utils/hash.hpp"

namespace scanner {
namespace {

using config::ElfHeuristicsMode;
using test_support::LogCapture;
using test_support::TempDir;
namespace fs = std::filesystem;

// Takes the file's metadata at the moment of the call. Later changes to the file do not reach the
// entry, which the tests with deleted and grown files rely on.
finder::FileEntry entry_of(const fs::path& p) {
  struct statx st;
  EXPECT_EQ(finder::stat_path(p, st), 0) << p;
  return finder::FileEntry::from_metadata(p, st, false);
}

// The configuration comes by value, so a caller can go on using or changing its own copy after the
// scanner is made.
Scanner make(config::ScanConfig c) {
  auto s = Scanner::create(std::move(c));
  EXPECT_TRUE(s.has_value());
  return std::move(*s);
}

TEST(Gate, SymlinkEscapingTheRootIsRefused) {
  TempDir outside;
  const auto secret = outside.write("secret.php", "<?php 1;");
  TempDir t;
  t.write("in.php", "<?php 2;");
  t.link("escape.php", secret);
  t.link("inner.php", (t / "in.php"));
  // escape.php leads to another temporary directory and inner.php to a file of the root; both are
  // tried with links followed and not followed.
  for (bool follow : {false, true}) {
    auto c = testing::default_config(t.path());
    c.follow_symlinks = follow;
    c.elf_mode = ElfHeuristicsMode::Malicious;
    const Scanner s = make(c);
    LogCapture log("quorvane=trace");
    const auto r = s.scan_file(entry_of((t / "escape.php")));
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);
    // The result holds no value in either round, so only the log shows the difference: the refusal
    // is expected when links are not followed and must be absent when they are.
    EXPECT_EQ(log.contains("Skipping file outside scan root (possible symlink escape): \"" +
                           (t / "escape.php").string() + "\""),
              !follow);
    // A link whose target stays inside the root passes under both settings. The search includes
    // this link's own path because the same capture may already hold the warning about escape.php.
    const auto in = s.scan_file(entry_of((t / "inner.php")));
    EXPECT_TRUE(in.has_value());
    EXPECT_FALSE(log.contains("possible symlink escape): \"" + (t / "inner.php").string()));
  }
}

TEST(Gate, FileDeletedAfterDiscoveryIsVanishedNotAnEscape) {
  TempDir t;
  const auto gone = t.write("gone.php", "<?php eval($_POST['x']);");
  for (bool follow : {false, true}) {
    auto c = testing::default_config(t.path());
    c.follow_symlinks = follow;
    const Scanner s = make(c);
    // The entry has to be made before the file is removed, since it needs a file to stat. This is
    // the state of a file deleted between listing and scanning.
    const auto e = entry_of(gone);
    fs::remove(gone);
    LogCapture log("quorvane=trace");
    const auto r = s.scan_file(e);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);
    EXPECT_FALSE(log.contains("possible symlink escape"));
    EXPECT_TRUE(log.contains("File vanished before it was scanned: \"" + gone.string() + "\""));
    // Puts the file back, so that the second round again has something to stat and delete.
    t.write("gone.php", "<?php eval($_POST['x']);");
  }
}

TEST(Gate, ContainmentByWholeComponents) {
  TempDir t;
  t.write("www/a.php", "x");
  const auto other = t.write("www2/x.php", std::string(testing::elf_executable()));
  auto c = testing::default_config((t / "www"));
  c.elf_mode = ElfHeuristicsMode::Malicious;
  const Scanner s = make(c);
  LogCapture log("quorvane=trace");
  const auto r = s.scan_file(entry_of(other));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  EXPECT_TRUE(log.contains("possible symlink escape"));
}

// Which paths below a root are scanned and which are refused as leaving it, whether the
// kernel resolves them beneath the root's folder or they take the check by path: links
// inside the root (relative or absolute), links out of it, ".." within and out of the root,
// and a root named through a link.
TEST(Gate, ContainmentOfPathsBelowTheRoot) {
  TempDir outside;
  outside.write("away/x.php", std::string(testing::elf_executable()));
  TempDir t;
  // Each file in this test is an ELF executable scanned in Malicious mode. A file that passes the
  // containment check therefore yields a detection, and a value in the result means it was
  // scanned.
  const std::string elf(testing::elf_executable());
  t.write("site/real/x.php", elf);
  t.write("site/top.php", elf);
  t.link("site/rel", "real");
  t.link("site/abs", (t / "site/real"));
  t.link("site/out", (outside / "away"));
  t.link("via", (t / "site"));
  struct Case {
    std::string root;
    std::string file;
    bool scanned;
  };
  const std::string site = (t / "site").string();
  const std::string via = (t / "via").string();
  // The row with "/../../" climbs from site to its temporary directory and on to that directory's
  // parent, then goes down into the other one by its folder name; it relies on both having the
  // same parent. The rows also cover a doubled slash, a root ending in a slash, and the root
  // `via`, whose files count as inside because the link leads to site.
  const Case kCases[] = {
      {site, site + "/top.php", true},
      {site, site + "//real/x.php", true},
      {site, site + "/rel/x.php", true},
      {site, site + "/abs/x.php", true},
      {site, site + "/real/../top.php", true},
      {site, site + "/out/x.php", false},
      {site, site + "/../../" + outside.path().filename().string() + "/away/x.php", false},
      {site + "/", site + "/real/x.php", true},
      {via, via + "/real/x.php", true},
      {via, via + "/out/x.php", false},
  };
  for (const auto& c : kCases) {
    auto cfg = testing::default_config(c.root);
    cfg.elf_mode = ElfHeuristicsMode::Malicious;
    const Scanner s = make(cfg);
    LogCapture log("quorvane=trace");
    const auto r = s.scan_file(entry_of(c.file));
    ASSERT_TRUE(r.has_value()) << c.file;
    EXPECT_EQ(r->has_value(), c.scanned) << c.file;
    // Ties the two outcomes together: a file is either scanned without the warning or refused with
    // it, so a file dropped silently fails the test.
    EXPECT_EQ(log.contains("possible symlink escape"), !c.scanned) << c.file;
  }
}

TEST(Gate, ElfHeuristicModes) {
  TempDir t;
  const auto exe = t.write("bin/tool", testing::elf_executable());
  const auto core = t.write("bin/core", testing::elf_core());
  // More than 2 MiB, above the size limit in force, yet its row expects a detection: for an ELF
  // file the limit bounds what is hashed and does not cause a skip.
  const auto big = t.write("bin/big", testing::elf_executable(std::string(2 * 1048576, 'A')));
  // `kind` is compared only in rows that expect a detection, which is why the others leave it as
  // {}.
  struct Case {
    ElfHeuristicsMode mode;
    fs::path file;
    bool detected;
    detection::DetectionKind kind;
  } cases[] = {
      {ElfHeuristicsMode::Malicious, exe, true, detection::DetectionKind::PhpMalware},
      {ElfHeuristicsMode::Suspicious, exe, true, detection::DetectionKind::Suspicious},
      {ElfHeuristicsMode::Ignore, exe, false, {}},
      {ElfHeuristicsMode::Off, exe, false, {}},
      {ElfHeuristicsMode::Malicious, core, false, {}},
      {ElfHeuristicsMode::Malicious, big, true, detection::DetectionKind::PhpMalware},
  };
  for (const auto& c : cases) {
    auto cfg = testing::default_config(t.path());
    cfg.elf_mode = c.mode;
    const Scanner s = make(cfg);
    const auto e = entry_of(c.file);
    const auto r = s.scan_file(e);
    ASSERT_TRUE(r.has_value());
    // An empty list counts as no detection, just like a missing value. The assertion stops the
    // test on a mismatch, so the access to the first element below is reached only when there is
    // one.
    ASSERT_EQ(r->has_value() && !(*r)->empty(), c.detected) << c.file << int(c.mode);
    if (!c.detected) continue;
    const auto& d = (**r)[0];
    EXPECT_EQ(d.signature_name, "SMW-HEUR-ELF");
    EXPECT_EQ(d.kind, c.kind);
    // The reported size is the one in the entry, the full size of the file, even for `big`, whose
    // digests cover only its beginning.
    EXPECT_EQ(d.size, e.size);
    // Digests are in hexadecimal: 32 bytes of SHA-256 give 64 digits and 20 bytes of SHA-1 give
    // 40.
    EXPECT_EQ(d.sha256.size(), 64u);
    EXPECT_EQ(d.sha1.size(), 40u);
    EXPECT_EQ(d.path, c.file.string());
  }
  // A 2 MiB ELF file is hashed over its first max_size bytes.
  auto cfg = testing::default_config(t.path());
  cfg.elf_mode = ElfHeuristicsMode::Malicious;
  const Scanner s = make(cfg);
  const auto r = s.scan_file(entry_of(big));
  // Rebuilds the expected beginning of `big`: the filler is shortened by 18 so that it and the
  // bytes elf_executable puts before it make 1048576 together.
  const std::string head = testing::elf_executable(std::string(1048576 - 18, 'A'));
  EXPECT_EQ((**r)[0].sha256, utils::sha256_hex(head));
}

TEST(Gate, SizeLimitAndSmartFilterDecisions) {
  TempDir t;
  // With max_size at 100 the limit is inclusive: 100 bytes go on to the smart filter, 101 are too
  // large.
  const auto exact = t.write("exact.txt", std::string(100, 'a'));
  const auto over = t.write("over.txt", std::string(101, 'a'));
  const auto bin = t.write("blob.dat", std::string("\x01\x02\x03\x04\x05\x06", 6));
  const auto jpg = t.write("pic.jpg", std::string("\xff\xd8\x01\x02\xff\xd9", 6));
  // A single byte gives the smart filter hardly any header to judge; the file is to be skipped,
  // not reported as an error.
  const auto one = t.write("one.dat", "\x01");
  struct Case {
    fs::path file;
    bool smart;
    std::string log;
  } cases[] = {
      {over, false, "file too large (101 > 100)"},
      {exact, true,
       "Smart filter: scanning \"" + exact.string() + "\" (reason: InterestingHeader)"},
      {bin, true, "Smart filter: skipping \"" + bin.string() + "\" (reason: NotInteresting)"},
      {jpg, true, "Smart filter: skipping"},
      {one, true, "Smart filter: skipping"},
  };
  for (const auto& c : cases) {
    auto cfg = testing::default_config(t.path());
    cfg.max_size = 100;
    cfg.smart = c.smart;
    const Scanner s = make(cfg);
    LogCapture log("quorvane=trace");
    const auto r = s.scan_file(entry_of(c.file));
    ASSERT_TRUE(r.has_value()) << c.file;
    // The log is the only evidence checked, since a skipped file and a scanned one without
    // findings could give the same result.
    EXPECT_TRUE(log.contains(c.log)) << c.file << " wanted " << c.log;
  }
}

TEST(Gate, ReadFailuresAreErrors) {
  TempDir t;
  const auto dir = (t / "adir");
  fs::create_directories(dir);
  const Scanner s = make(testing::default_config(t.path()));
  // A listed directory passes the filters but cannot be read.
  auto r = s.scan_file(entry_of(dir));
  ASSERT_FALSE(r.has_value());
  // The system's own text is looked for in the whole chain of causes, while the check on the
  // locked file compares the outermost message.
  EXPECT_NE(r.error().chain().find("Is a directory"), std::string::npos) << r.error().chain();
  // Root can open a file whatever its permission bits, so this half has meaning only for other
  // users.
  if (::geteuid() != 0) {
    const auto locked = t.write("locked.php", "x");
    ::chmod(locked.c_str(), 0);
    auto l = s.scan_file(entry_of(locked));
    ASSERT_FALSE(l.has_value());
    EXPECT_EQ(l.error().message, "Failed to open file \"" + locked.string() + "\"");
  }
}

// The gate's reads of an open file: whole, cut at the limit, around the end-of-file probe and
// the read chunk, a kernel file whose size says 0, a file grown since its entry; the streamed
// read hands over the same bytes in pieces.
TEST(Gate, ReadOpenFile) {
  TempDir t;
  // Reads the file once whole and once streamed, checks that bytes, count and piece size agree,
  // and returns the whole read for the caller's own checks.
  const auto read_both = [](const fs::path& p, const finder::FileEntry& e,
                            std::uint64_t limit) -> utils::Result<std::string> {
    utils::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd) << p;
    auto whole = read_open_file(fd.get(), e, limit);
    // Both reads begin at the descriptor's current offset, and the first one has moved it. A
    // second open starts again at 0.
    utils::UniqueFd again(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    std::string joined;
    std::size_t largest = 0;
    auto streamed = stream_open_file(again.get(), e, limit, [&](std::string_view piece) {
      joined.append(piece);
      largest = std::max(largest, piece.size());
    });
    EXPECT_EQ(whole.has_value(), streamed.has_value()) << p;
    if (whole && streamed) {
      EXPECT_EQ(joined, *whole) << p;
      EXPECT_EQ(*streamed, whole->size()) << p;
      EXPECT_LE(largest, limits::kReadChunk) << p;
    }
    return whole;
  };
  const auto p = t.write("a.txt", "0123456789");
  // This entry keeps the size 10 until the end of the test, where it stands for the listing made
  // before the file grew.
  auto e = entry_of(p);
  {
    LogCapture log("quorvane=trace");
    auto all = read_both(p, e, 100);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(*all, "0123456789");
    EXPECT_FALSE(log.contains("File size changed"));
  }
  auto part = read_both(p, e, 4);
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(*part, "0123");
  // Sizes around the end-of-file probe and the read chunk come back whole; a file whose size
  // says 0 (a kernel file) is still read to its end.
  for (std::size_t n :
       {std::size_t{0}, std::size_t{4095}, std::size_t{4097}, std::size_t{200000}}) {
    std::string body(n, 'b');
    // The letters set at every seventh byte repeat after 182 bytes, which does not divide 4096, so
    // blocks of 4096 bytes put together in the wrong order would change the text.
    for (std::size_t k = 0; k < n; k += 7) body[k] = static_cast<char>('a' + k % 26);
    const auto big = t.write("big.txt", body);
    auto whole = read_both(big, entry_of(big), 1 << 20);
    ASSERT_TRUE(whole.has_value()) << n;
    EXPECT_EQ(*whole, body) << n;
  }
  // A kernel file whose text does not change between the two reads.
  auto proc = read_both("/proc/version", entry_of("/proc/version"), 1 << 20);
  ASSERT_TRUE(proc.has_value());
  EXPECT_NE(proc->find("Linux"), std::string::npos);
  // Grown since listing: warned, read up to the limit.
  t.write("a.txt", std::string(50, 'x'));
  LogCapture log("quorvane=trace");
  auto grown = read_both(p, e, 20);
  ASSERT_TRUE(grown.has_value());
  // The file now has 50 bytes and the entry says 10, but the limit of 20 decides the length.
  EXPECT_EQ(grown->size(), 20u);
  EXPECT_TRUE(
      log.contains("File size changed during scan: \"" + p.string() + "\" (expected 10, got 50)"));
}

// A file read ahead of the engine that grows between its measure and its read (a sparse
// terabyte appears in an instant): the read stops a chunk past what was measured, for which
// the budget was asked, and the file is left to the gate, which measures it again; an
// unchanged file is read ahead whole.
TEST(Gate, AFileGrownBeforeItsReadAheadIsLeftToTheGate) {
  for (const bool grow : {false, true}) {
    SCOPED_TRACE(grow);
    TempDir t;
    const std::string body = "<?php echo 1;\n";
    const auto p = t.write("a.php", body);
    auto c = testing::default_config(t.path());
    c.max_size = 64u << 20;
    const Scanner s = make(c);
    utils::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    struct statx st;
    // The measure is taken before the file grows, so the read ahead is told 14 bytes in both
    // rounds.
    ASSERT_EQ(finder::stat_fd(fd.get(), st), 0);
    // Grows the file already open to 1 TiB, far above the 64 MiB of max_size; a sparse file needs
    // no disk space for it.
    if (grow) fs::resize_file(p, std::uint64_t{1} << 40);
    std::atomic<std::uint64_t> charged{0};
    std::string path = p.string();
    const auto read =
        testing::ScannerPeer::prepare_open_file(s, fd.get(), st, path, charged, 1u << 20);
    if (grow) {
      EXPECT_FALSE(read.has_value()) << *read;
      // A refused read ahead leaves the path as it was and no bytes charged, so the file can still
      // go through the gate. On success the path is emptied instead.
      EXPECT_EQ(path, p.string());
      EXPECT_EQ(charged.load(), 0u);
    } else {
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(*read, body.size());
      EXPECT_TRUE(path.empty());
    }
  }
}

TEST(Gate, ReportPaths) {
  TempDir t;
  t.write("real/a.php", "x");
  t.link("alias", (t / "real"));
  const fs::path via_link = (t / "alias/a.php");
  // Either setting alone is enough for the resolved path to be reported; with both off the path
  // stays as it was given, link included.
  struct Case {
    bool follow;
    bool canonical_reports;
    fs::path want;
  } cases[] = {
      {false, false, via_link},
      {true, false, fs::canonical(via_link)},
      {false, true, fs::canonical(via_link)},
  };
  for (const auto& c : cases) {
    auto cfg = testing::default_config(t.path());
    cfg.follow_symlinks = c.follow;
    cfg.canonical_report_paths = c.canonical_reports;
    const Scanner s = make(cfg);
    EXPECT_EQ(s.resolve_report_path(via_link), c.want);
  }
  auto cfg = testing::default_config(t.path());
  cfg.canonical_report_paths = true;
  // A path that does not exist cannot be resolved and comes back unchanged, even when canonical
  // paths are asked for.
  EXPECT_EQ(make(cfg).resolve_report_path((t / "nope")), (t / "nope"));
}

}  // namespace
}  // namespace scanner
