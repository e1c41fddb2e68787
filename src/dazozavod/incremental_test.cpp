#include "dazozavod/incremental.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace dazozavod {
namespace {

namespace fs = std::filesystem;
using actions::Action;
using actions::ActionReason;
using test_support::LogCapture;
using test_support::TempDir;
using verdict::Verdict;

constexpr std::uint64_t kDay = 86400;

struct Fixture {
  TempDir t;
  std::uint64_t now = 1'800'000'000;

  config::DazozAvodConfig config(config::RescanMode mode = config::RescanMode::SUSPICIOUS,
                                 std::optional<std::uint32_t> days = {}) {
    config::DazozAvodConfig c;
    c.db_path = t / "cache";
    c.rescan_mode = mode;
    c.rescan_frequency = days;
    c.signature_names = {"SMW-INJ-1-php"};
    c.clock = [this] { return now; };
    return c;
  }
  fs::path write(const std::string& name, const std::string& content) {
    const fs::path p = t / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
};

TEST(IncrementalScan, RecordsCarryIntoTheNextRunAndAgeOut) {
  Fixture f;
  const fs::path clean = f.write("clean.php", "<?php echo 1;\n");
  const fs::path gone = f.write("gone.php", "<?php echo 2;\n");
  {
    LogCapture log;
    auto inc = IncrementalScan::open(f.config());
    ASSERT_TRUE(inc.has_value()) << inc.error().message;
    EXPECT_TRUE(log.contains("DazozAvod initialized: db=\"" + (f.t / "cache").string() +
                             "\", mode=SUSPICIOUS, has_current=false"));
    for (const auto& p : {clean, gone}) {
      auto c = inc->check_file(p);
      ASSERT_TRUE(c.has_value());
      EXPECT_TRUE(c->scan);
      EXPECT_EQ(c->reason, ActionReason::NoCachedRecord);
      ASSERT_TRUE(
          inc->record_result(p, Verdict::RX_GOOD,
                             compute_sha256(p == clean ? "<?php echo 1;\n" : "<?php echo 2;\n"), "")
              .has_value());
    }
    auto sum = std::move(*inc).finish();
    ASSERT_TRUE(sum.has_value());
    EXPECT_EQ(sum->rescanned, 2u);
    EXPECT_EQ(sum->writes, 2u);
  }
  // Six days and 23 hours later, unchanged: skipped and preserved with its old time.
  f.now += 7 * kDay - 3600;
  fs::remove(gone);
  {
    auto inc = IncrementalScan::open(f.config(config::RescanMode::SUSPICIOUS, 7));
    ASSERT_TRUE(inc.has_value());
    auto c = inc->check_file(clean);
    ASSERT_TRUE(c.has_value());
    EXPECT_FALSE(c->scan);
    EXPECT_EQ(c->reason, ActionReason::HashMatches);
    ASSERT_TRUE(c->cached);
    EXPECT_EQ(c->cached->last_scan, 1'800'000'000u);
    ASSERT_TRUE(inc->preserve_cached(clean, *c->cached).has_value());
    auto missing = inc->check_file(gone);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, utils::ErrorKind::NotFound);
    EXPECT_FALSE(inc->preserve_cached(gone, *c->cached).has_value());
    auto sum = std::move(*inc).finish();
    ASSERT_TRUE(sum.has_value());
    EXPECT_EQ(sum->skipped, 1u);
    EXPECT_EQ(sum->stats.by_reason.at(ActionReason::HashMatches), 1u);
  }
  // One more hour: the preserved record is seven days old and the file is scanned again.
  f.now += 3600;
  {
    auto inc = IncrementalScan::open(f.config(config::RescanMode::SUSPICIOUS, 7));
    ASSERT_TRUE(inc.has_value());
    auto c = inc->check_file(clean);
    ASSERT_TRUE(c.has_value());
    EXPECT_TRUE(c->scan);
    EXPECT_EQ(c->reason, ActionReason::FrequencyRescan);
    // Changing the content rescans it whatever the mode.
    f.write("clean.php", "<?php echo 3;\n");
    auto changed = inc->check_file(clean);
    ASSERT_TRUE(changed.has_value());
    EXPECT_EQ(changed->reason, ActionReason::ContentChanged);
    ASSERT_TRUE(std::move(*inc).finish().has_value());
  }
}

TEST(IncrementalScan, FindingsKeepTheirNameAndKind) {
  Fixture f;
  const fs::path p = f.write("shell.php", "<?php eval($_POST['x']);\n");
  const auto digest = compute_sha256("<?php eval($_POST['x']);\n");
  {
    auto inc = IncrementalScan::open(f.config(config::RescanMode::NONE));
    ASSERT_TRUE(inc.has_value());
    ASSERT_TRUE(
        inc->record_result(p, Verdict::RX_MALWARE, digest, "SMW-INJ-1-php", record::Finding{1, 77})
            .has_value());
    ASSERT_TRUE(std::move(*inc).finish().has_value());
  }
  auto inc = IncrementalScan::open(f.config(config::RescanMode::NONE));
  ASSERT_TRUE(inc.has_value());
  auto c = inc->check_file(p);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->action, Action::Skip);
  ASSERT_TRUE(c->cached);
  EXPECT_EQ(c->cached->signature_name, "SMW-INJ-1-php");
  EXPECT_EQ(c->cached->finding, (record::Finding{1, 77}));
  EXPECT_EQ(c->cached->sha256, digest);
  EXPECT_EQ(c->cached->last_scan, f.now);
}

TEST(IncrementalScan, OpenFailsForARefusedDirectory) {
  Fixture f;
  fs::create_directories(f.t / "cache");
  fs::permissions(f.t / "cache", fs::perms::all);
  auto inc = IncrementalScan::open(f.config());
  ASSERT_FALSE(inc.has_value());
  EXPECT_NE(inc.error().message.find("is writable by group or others (mode 777)"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(f.t / "cache" / "new"));
}

TEST(Sha256OfFile, StreamsLargeFiles) {
  Fixture f;
  std::string big(3 * 1024 * 1024 + 17, 'q');
  big[12345] = 'x';
  const fs::path p = f.write("big.bin", big);
  auto d = sha256_of_file(p);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, compute_sha256(big));
  EXPECT_EQ(*sha256_of_file(f.write("empty", "")), compute_sha256(""));
  EXPECT_FALSE(sha256_of_file(f.t / "missing").has_value());
}

}  // namespace
}  // namespace dazozavod
