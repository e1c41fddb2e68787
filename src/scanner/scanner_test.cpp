#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <memory>

#include "scanner/scan_run_internal.hpp"
#include "shm_progress/shm_progress.hpp"
#include "utils/mutex.hpp"

namespace scanner {
namespace {

// A key of this test process only.
std::int32_t test_key() {
  return static_cast<std::int32_t>(0x52000000 | ((::getpid() & 0xffff) << 4) | 1);
}

// Per-file updates rewrite the segment only when due; the one that completes the total is
// always written, so the record left at the end names the last file.
TEST(ShmProgressUpdates, PerFileUpdatesWhenDueAndAlwaysTheLast) {
  auto slot = std::make_shared<config::ShmProgressSlot>();
  auto writer = shm_progress::ShmProgress::create(test_key(), true);
  ASSERT_TRUE(writer.has_value()) << writer.error().chain();
  {
    utils::MutexLock lock(slot->mutex);
    slot->writer = *writer;
  }
  const auto& d = (*writer)->data();
  constexpr auto kNever = std::numeric_limits<std::int64_t>::max();

  update_shm_progress(slot, "/site/1.php", 1, 4);  // the first is due at once
  EXPECT_EQ(d.current_file, "/site/1.php");
  EXPECT_EQ(d.files_left, 3u);
  EXPECT_TRUE(d.scan_speed.has_value());
  EXPECT_GT(slot->next_file_update.load(), 0);

  slot->next_file_update = kNever;
  update_shm_progress(slot, "/site/2.php", 2, 4);  // not due: left as it was
  EXPECT_EQ(d.current_file, "/site/1.php");
  EXPECT_EQ(d.files_left, 3u);

  slot->next_file_update = 0;
  update_shm_progress(slot, "/site/3.php", 3, 4);  // due again
  EXPECT_EQ(d.current_file, "/site/3.php");
  EXPECT_EQ(d.files_left, 1u);

  slot->next_file_update = kNever;
  update_shm_progress(slot, "/site/4.php", 4, 4);  // the last, due or not
  EXPECT_EQ(d.current_file, "/site/4.php");
  EXPECT_EQ(d.files_left, 0u);
  EXPECT_EQ(d.progress, 100.0);

  update_shm_progress(nullptr, "/site/5.php", 5, 5);  // no writer: nothing happens
  {
    utils::MutexLock lock(slot->mutex);
    slot->writer.reset();
  }
  update_shm_progress(slot, "/site/5.php", 5, 5);
}

}  // namespace
}  // namespace scanner
