#include "scanner_cloud_steps/cloud_steps.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "scanner/driver_testing.hpp"
#include "scanner/scanner.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "utils/fd.hpp"
#include "utils/hash.hpp"

namespace scanner {
namespace {

using test_support::LogCapture;
using test_support::TempDir;

constexpr const char* kShell = "<?php eval($_POST['x']);\n";

// Points the hash check at `url`, and the flag file nowhere, for the life of the value.
struct HashUrl {
  // The host's own flag file must not start uploads from a test.
  explicit HashUrl(const std::string& url) {
    ::setenv("QUORVANE_CLOUD_HASH_URL", url.c_str(), 1);
    ::setenv("QUORVANE_FEATURE_FLAGS", "/nonexistent/qv-test-flags.json", 1);
  }
  ~HashUrl() {
    ::unsetenv("QUORVANE_CLOUD_HASH_URL");
    ::unsetenv("QUORVANE_FEATURE_FLAGS");
  }
};

TEST(CloudSteps, FileListScansRunThePrePassOnlyWithTheCloudSwitch) {
  TempDir t;
  const auto known = t.write("known.php", kShell);
  const auto other = t.write("other.php", std::string(kShell) + "// other\n");
  test_support::HttpServer server;
  const std::string known_hash = utils::sha256_hex(kShell);
  server.set_handler([known_hash](const test_support::HttpRequest& r) {
    // The known shell is answered clean wherever it stands in the request.
    const auto at = r.body.find(known_hash);
    const std::size_t pos = at == std::string::npos ? 99 : (at - 11) / 67;
    return test_support::HttpReply{200, "{\"result\":{\"white\":[" + std::to_string(pos) + "]}}"};
  });
  HashUrl url(server.url("/api/hashes/check"));
  auto cfg = testing::default_config(t.path());
  cfg.cloud_token = "tok";
  auto s = Scanner::create(cfg);
  ASSERT_TRUE(s.has_value());

  LogCapture logs("quorvane=trace");
  auto on = s->scan_files_with_interrupt_cloud_mode({known, other}, {}, true);
  ASSERT_TRUE(on.has_value());
  EXPECT_EQ(on->scanned_files, 2u);
  ASSERT_EQ(on->php_malware.size(), 1u);
  EXPECT_EQ(on->php_malware[0].path, other.native());
  EXPECT_EQ(server.request_count(), 1u);

  auto off = s->scan_files_with_interrupt_cloud_mode({known, other}, {}, false);
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(off->php_malware.size(), 2u);
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_TRUE(logs.contains(
      "Cloud-assisted scanning explicitly disabled for this scan_files invocation (2 files)"));
}

TEST(CloudSteps, TheClientsBackOffStateOutlivesOneScan) {
  TempDir t;
  t.write("a.php", kShell);
  test_support::HttpServer server;
  server.set_default({500, "down"});
  HashUrl url(server.url("/api/hashes/check"));
  auto cfg = testing::default_config(t.path());
  cfg.cloud_token = "tok";
  auto s = Scanner::create(cfg);
  ASSERT_TRUE(s.has_value());
  LogCapture logs("quorvane=trace");
  for (int i = 0; i < 2; ++i) {
    auto r = s->scan();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->php_malware.size(), 1u);  // scanned locally both times
  }
  // The second scan finds the window of the first failure still open and sends nothing.
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_TRUE(logs.contains("CloudScan: Rate limiting, "));
}

// A suspicious file swapped for another regular file of the same size after its scan is not
// uploaded: the inode it had when it was scanned decides, not the one it has now. Nor is one
// rewritten in place with other bytes of the same size: what is sent must be what was scanned.
TEST(CloudSteps, UploadsOnlyTheFileThatWasScanned) {
  enum class Change { kNone, kSwapped, kRewritten, kFolderLinkedOut };
  struct Case {
    const char* name;
    Change change;
    std::size_t uploads;
  } const kCases[] = {
      {"unchanged", Change::kNone, 1},
      {"swapped", Change::kSwapped, 0},
      {"rewritten in place", Change::kRewritten, 0},
      {"its folder swapped for a link out of the tree", Change::kFolderLinkedOut, 0}};
  for (const auto& c : kCases) {
    TempDir tree;
    TempDir outside;
    const std::string body = "<?php $x = 'suspicious';\n";
    const auto path = tree.write("d/s.php", body);
    // The scan's own open, beneath the tree, as a run hands it to the uploads.
    auto scanner = Scanner::create(testing::default_config(tree.path()));
    ASSERT_TRUE(scanner.has_value());
    struct statx sx {};
    ASSERT_EQ(::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS, &sx), 0);
    const auto entry = finder::FileEntry::from_metadata(path, sx, false);
    if (c.change == Change::kSwapped) {
      const auto other = tree.write("other.php", std::string(body.size(), 'x'));
      std::filesystem::rename(other, path);
    } else if (c.change == Change::kRewritten) {
      utils::UniqueFd fd(::open(path.c_str(), O_WRONLY));
      ASSERT_TRUE(fd);
      const std::string other(body.size(), 'y');
      ASSERT_EQ(::pwrite(fd.get(), other.data(), other.size(), 0),
                static_cast<ssize_t>(other.size()));
      fd.reset();
      struct statx now {};
      ASSERT_EQ(::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS, &now), 0);
      ASSERT_EQ(now.stx_ino, sx.stx_ino);
    } else if (c.change == Change::kFolderLinkedOut) {
      // Outside, the same file under another name: only the open can tell it is not the tree's.
      std::filesystem::create_hard_link(path, outside.path() / "s.php");
      std::filesystem::rename(tree.path() / "d", tree.path() / "d.old");
      std::filesystem::create_directory_symlink(outside.path(), tree.path() / "d");
    }
    test_support::HttpServer server;
    server.set_default({200, R"({"status":"ok","result":{}})"});
    auto cis = cis::client::CisClient::create(server.url("/"), "tok", {});
    ASSERT_TRUE(cis.has_value()) << c.name;
    detection::Detection d;
    d.path = path.string();
    d.size = body.size();
    d.sha256 = utils::sha256_hex(body);
    d.kind = detection::DetectionKind::Suspicious;
    const std::vector<detection::Detection> batch = {d};
    const std::vector<finder::FileEntry> scanned = {entry};
    LogCapture logs("quorvane=trace");
    cloud_steps::submit_detections_to_cis(cis->get(), batch, scanned,
                                          testing::ScannerPeer::opener(*scanner));
    (void)(*cis)->close();
    ASSERT_EQ(server.request_count(), c.uploads) << c.name;
    if (c.uploads == 1) {
      EXPECT_EQ(server.requests()[0].body, body);
    }
    EXPECT_EQ(logs.contains("changed since its scan, skipping upload"),
              c.change == Change::kRewritten)
        << c.name;
    EXPECT_EQ(logs.contains("Skipping file outside scan root"),
              c.change == Change::kFolderLinkedOut)
        << c.name;
  }
}

}  // namespace
}  // namespace scanner
