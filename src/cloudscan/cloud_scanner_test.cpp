/*
 * Runs the cloud hash front end against a local HTTP server with canned replies, so that the
 * request count and bodies show what was sent. Most cases write small files, describe them as scan
 * entries and pass them to `process_files`; the result sets and captured log lines then show which
 * files were hashed, skipped or refused. Replies name files by position within a request, so the
 * expected paths depend on entry order and on which entries were dropped before sending. The
 * server's default reply is set before the scan that needs it.
 */
#include "cloudscan/cloud_scanner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/http_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "utils/hash.hpp"

namespace {

using namespace std::chrono_literals;
using cloudscan::CloudFileEntry;
using cloudscan::CloudScanner;
using test_support::HttpServer;
using test_support::LogCapture;
using test_support::TempDir;

cloudscan::config::CloudScanConfig cfg(const HttpServer& s) {
  cloudscan::config::CloudScanConfig c;
  // One character, not a literal: g++ 12 misreads this assignment as an overlapping copy.
  c.token = std::string(1, 'T');
  c.endpoint = s.url("/api/hashes/check");
  // 650 KiB for other files and 100 MiB for ELF files; the size test places files at and just past
  // the first limit.
  c.max_file_size = 665600;
  c.max_elf_size = 104857600;
  // Large enough that the small file lists here fit one batch and one request; tests about
  // splitting lower these two values.
  c.files_per_batch = 5000;
  c.hashes_per_request = 1000;
  c.timeout_secs = 5;
  return c;
}

// Builds a reply that whitelists positions 0 to n-1: n = 3 gives `[0,1,2]`. Tests may ask for more
// positions than they send hashes; the surplus is expected to match no file.
std::string all_white(std::size_t n) {
  std::string w = R"({"result":{"white":[)";
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) w += ',';
    w += std::to_string(i);
  }
  return w + "]}}";
}

// The entry carries the true byte count and no descriptor, so the scanner opens the file by its
// path. The temporary stream is destroyed at the end of its statement, which flushes the bytes
// before the entry is used.
CloudFileEntry write(const TempDir& d, const std::string& name, const std::string& bytes) {
  std::ofstream(d / name, std::ios::binary) << bytes;
  return {d / name, bytes.size(), -1};
}

std::size_t hashes_sent(const HttpServer& s) {
  std::size_t n = 0;
  for (const auto& r : s.requests()) {
    // A SHA-256 in hex takes 66 characters with its quotes, so stepping 66 from an opening quote
    // lands just past the closing one, and the next quote found opens the next hash. Starting at
    // index 11 keeps the quotes before it out of the count.
    for (std::size_t p = r.body.find('"', 11); p != std::string::npos;
         p = r.body.find('"', p + 66)) {
      ++n;
    }
  }
  return n;
}

TEST(CloudScanner, SizeLimitsDecideWhatIsHashed) {
  TempDir d;
  HttpServer server;
  server.set_default({200, all_white(10)});
  auto fe = CloudScanner::create(cfg(server));
  ASSERT_TRUE(fe.has_value());
  // The literal is split because E is a hex digit: unsplit, the escape would swallow it.
  std::string elf =
      "\x7f"
      "ELF";
  elf.resize(5000000, 'e');
  // The 665601-byte file is below the larger ELF limit, so it is opened and hashed before its
  // content shows that the lower limit applies. The 5000000-byte file passes only because of its
  // first four bytes. Three hashes are sent, and positions 0, 1 and 2 stand for entries 0, 2 and
  // 3.
  const std::vector<CloudFileEntry> entries = {
      write(d, "at-limit.php", std::string(665600, 'a')),
      write(d, "over-limit.php", std::string(665601, 'b')),
      write(d, "big.so", elf),
      write(d, "empty.php", ""),
  };
  LogCapture logs;
  const auto r = fe->process_files(entries);
  EXPECT_EQ(r.whitelisted,
            (std::set<std::string>{entries[0].path, entries[2].path, entries[3].path}));
  EXPECT_TRUE(logs.contains("CloudScan: Skipped 1 files exceeding size limits"));
  EXPECT_TRUE(logs.contains("CloudScan: Processing 3 files in batches of 5000"));
  EXPECT_TRUE(logs.contains("CloudScan: Completed - 3 whitelisted, 0 detected"));
  ASSERT_EQ(server.request_count(), 1u);
  // The empty file's hash is the SHA-256 of no bytes.
  EXPECT_NE(server.requests()[0].body.find(utils::sha256_hex("")), std::string::npos);
}

TEST(CloudScanner, ElfLimitAppliesOnlyToContentThatStartsWithTheElfMagic) {
  TempDir d;
  HttpServer server;
  server.set_default({200, all_white(10)});
  auto c = cfg(server);
  c.max_file_size = 4;
  c.max_elf_size = 10;
  auto fe = CloudScanner::create(c);
  ASSERT_TRUE(fe.has_value());
  auto grown = write(d, "grown.bin",
                     std::string("\x7f"
                                 "ELF",
                                 4) +
                         std::string(7, 'x'));
  grown.size = 2;  // the stat saw it smaller: read no further, and left out as changed
  // With limits of 4 and 10, the first two files both hold 8 bytes and differ only in their fourth
  // byte: one is kept, the other skipped. Three bytes are too few for the magic, so the limit of 4
  // applies and the file passes. The 11-byte entry exceeds both limits and is skipped before an
  // open is tried. `grown` is read to 3 bytes, one past its stated 2, and counts as changed, not
  // as skipped.
  const std::vector<CloudFileEntry> entries = {
      write(d, "elf.bin",
            std::string("\x7f"
                        "ELF",
                        4) +
                "1234"),
      write(d, "not-elf.bin",
            std::string("\x7f"
                        "ELX",
                        4) +
                "1234"),
      write(d, "three.bin",
            "\x7f"
            "EL"),
      {d / "never-opened", 11, -1},
      grown,
  };
  LogCapture logs;
  const auto r = fe->process_files(entries);
  EXPECT_EQ(r.whitelisted, (std::set<std::string>{entries[0].path, entries[2].path}));
  EXPECT_TRUE(logs.contains("CloudScan: Skipped 2 files exceeding size limits"));
  EXPECT_TRUE(logs.contains("grown.bin\" changed since its stat (2 bytes, now more than 2)"));
  EXPECT_FALSE(logs.contains("never-opened"));
}

TEST(CloudScanner, LinksFifosAndMissingFilesAreLeftOutWithoutBlocking) {
  TempDir d;
  HttpServer server;
  server.set_default({200, all_white(10)});
  auto fe = CloudScanner::create(cfg(server));
  ASSERT_TRUE(fe.has_value());
  const auto target = write(d, "target.php", "<?php echo 1;");
  std::filesystem::create_symlink(target.path, d / "link.php");
  ASSERT_EQ(::mkfifo((d / "pipe.php").c_str(), 0600), 0);
  // The link's stated size matches its target, so only the refusal to follow links leaves it out.
  // The pipe opens at once without a writer and is then turned away by its file type; the missing
  // file fails to open. These share one log prefix, hence three matches.
  const std::vector<CloudFileEntry> entries = {
      {d / "link.php", 13, -1}, {d / "pipe.php", 0, -1}, {d / "missing.php", 1, -1}, target};
  LogCapture logs;
  const auto r = fe->process_files(entries);
  EXPECT_EQ(r.whitelisted, (std::set<std::string>{target.path}));
  EXPECT_EQ(logs.matching("CloudScan: Failed to open file").size(), 3u);
  EXPECT_FALSE(logs.contains("Skipped"));
  EXPECT_EQ(hashes_sent(server), 1u);
}

TEST(CloudScanner, AnswerPositionsCountFromTheStartOfTheirOwnRequest) {
  TempDir d;
  HttpServer server;
  // Every request gets this same reply, so position 1 must be shifted by the request's own start:
  // in the second request it means entry 3. Requests that hold a single hash have no position 1
  // and must add nothing.
  server.set_default({200, R"({"result":{"black":[1],"verdicts_black":["V"]}})"});
  auto c = cfg(server);
  c.files_per_batch = 5;
  c.hashes_per_request = 2;
  auto fe = CloudScanner::create(c);
  ASSERT_TRUE(fe.has_value());
  std::vector<CloudFileEntry> entries;
  for (int i = 0; i < 7; ++i)
    entries.push_back(write(d, fmt::format("f{}.php", i), fmt::format("{}", i)));
  entries.push_back(entries[6]);  // the same path twice gives one key
  const auto r = fe->process_files(entries);
  // Batches [0..4] and [5..7] as requests [0,1] [2,3] [4] and [5,6] [7].
  EXPECT_EQ(server.request_count(), 5u);
  std::set<std::string> got;
  for (const auto& [p, v] : r.malicious) got.insert(p);
  EXPECT_EQ(got, (std::set<std::string>{entries[1].path, entries[3].path, entries[6].path}));
  EXPECT_EQ(r.sha256.at(entries[3].path), utils::sha256_hex("3"));
}

TEST(CloudScanner, ADisabledClientStopsTheBatchLoop) {
  TempDir d;
  HttpServer server;
  server.set_default({500, "no"});
  // Shared between the test and the client's clock function, so the test can move time forward
  // without waiting.
  auto now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  auto c = cfg(server);
  c.files_per_batch = 1;
  auto fe = CloudScanner::create(c, [now] { return *now; });
  ASSERT_TRUE(fe.has_value());
  // Four direct failures, with the clock moved 601 seconds after each, leave the client one
  // failure short of disabling itself.
  for (int i = 0; i < 4; ++i) {
    ASSERT_FALSE(fe->client().check_hashes({std::string(64, 'a')}).has_value());
    *now += 601s;
  }
  const std::vector<CloudFileEntry> entries = {write(d, "a", "a"), write(d, "b", "b")};
  LogCapture logs;
  const auto r = fe->process_files(entries);
  EXPECT_TRUE(r.empty());
  EXPECT_TRUE(fe->client().disabled());
  // The four direct calls and one for the first file; the second file's batch is not started.
  EXPECT_EQ(server.request_count(), 5u);
  EXPECT_TRUE(logs.contains("CloudScan: Client disabled, stopping batch processing"));
  EXPECT_TRUE(logs.contains("CloudScan: Completed - 0 whitelisted, 0 detected"));
}

TEST(CloudScanner, NothingToHashSendsNothing) {
  TempDir d;
  HttpServer server;
  auto fe = CloudScanner::create(cfg(server));
  ASSERT_TRUE(fe.has_value());
  LogCapture logs;
  EXPECT_TRUE(fe->process_files({}).empty());
  // The stated size alone exceeds both limits, so the path, which does not exist, is not opened.
  EXPECT_TRUE(fe->process_files({{d / "huge", 200000000, -1}}).empty());
  EXPECT_EQ(logs.matching("CloudScan: No files to check").size(), 2u);
  EXPECT_FALSE(logs.contains("Processing"));
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(CloudScanner, AKeptDescriptorIsReadWithoutMovingItsPosition) {
  TempDir d;
  HttpServer server;
  server.set_default({200, all_white(1)});
  auto fe = CloudScanner::create(cfg(server));
  ASSERT_TRUE(fe.has_value());
  auto e = write(d, "kept.php", "<?php kept");
  const int fd = ::open(e.path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The duplicate made by the scanner shares this position. A plain read would start at byte 3 and
  // move it; the checks below expect the hash of the whole content and the position still at 3.
  // They also show that the caller's descriptor stays open.
  ASSERT_EQ(::lseek(fd, 3, SEEK_SET), 3);
  e.fd = fd;
  const auto r = fe->process_files({e});
  EXPECT_EQ(r.whitelisted.size(), 1u);
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 3);
  EXPECT_NE(server.requests()[0].body.find(utils::sha256_hex("<?php kept")), std::string::npos);
  ::close(fd);
}

}  // namespace
