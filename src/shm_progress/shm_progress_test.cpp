/*
 * Exercises the shared memory progress record through real System V segments, comparing what the
 * writer object reports with the raw bytes a separate reader would see. Small helpers derive a key
 * for each test, attach read-only to copy the 5000-byte segment, and cut the copy at its first NUL
 * to get the JSON. The tests follow one record from creation to removal, then the refusals on
 * attaching (missing, too small, wrong owner, creator or mode), and last how an oversized record
 * is shortened. Segments outlive the process that made them, so tests that call shmget themselves
 * also remove the segment with IPC_RMID.
 */
#include "shm_progress/shm_progress.hpp"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/log_capture.hpp"
#include "tests/support/unprivileged.hpp"

namespace {

using shm_progress::ShmProgress;
using shm_progress::Stage;

// Keys of this test process only, so parallel runs do not meet.
std::int32_t test_key(int n) {
  // The low four bits hold `n`, so it must stay within 0 to 15 or it would run into the process ID
  // bits. For example, process ID 0x1234 with n = 3 gives 0x51012343.
  return static_cast<std::int32_t>(0x51000000 | ((::getpid() & 0xffff) << 4) | n);
}

// The segment's bytes as a reader sees them.
std::string segment_bytes(int id) {
  // shmat reports failure as the pointer value -1, not as null. The check is an EXPECT because the
  // ASSERT macros need a function that returns void.
  void* addr = ::shmat(id, nullptr, SHM_RDONLY);
  EXPECT_NE(addr, reinterpret_cast<void*>(-1));
  // The explicit length keeps the NUL bytes, which callers need to examine the tail. The segment
  // must therefore be at least 5000 bytes long.
  std::string bytes(static_cast<const char*>(addr), 5000);
  ::shmdt(addr);
  return bytes;
}

std::string segment_json(int id) {
  // The JSON ends at the first NUL. With no NUL at all, find returns npos and the whole 5000 bytes
  // come back.
  const std::string b = segment_bytes(id);
  return b.substr(0, b.find('\0'));
}

// Size 0 without IPC_CREAT only looks the key up, so the check cannot create the segment it asks
// about.
bool segment_exists(std::int32_t key) { return ::shmget(key, 0, 0) >= 0; }

TEST(ShmProgress, LifecycleThroughTheStages) {
  const auto key = test_key(1);
  int id = -1;
  {
    // The inner block ends the creator's lifetime before the last check of the test, which expects
    // the key to be gone.
    auto created = ShmProgress::create(key, true);
    ASSERT_TRUE(created) << created.error().message;
    auto& w = **created;
    id = w.segment_id();
    struct shmid_ds ds;
    ASSERT_EQ(::shmctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_segsz, 5000u);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);

    // ordered_json keeps the keys in the order of the text; the plain json type would sort them
    // and hide a change of field order.
    auto j = nlohmann::ordered_json::parse(segment_json(id));
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"self", "started", "updated", "progress", "time_elapsed",
                                        "time_left", "files_left", "files_total", "current_file",
                                        "stage", "list_speed", "scan_speed"}));
    EXPECT_EQ(j["stage"], "start");
    EXPECT_TRUE(j["scan_speed"].is_null());
    EXPECT_TRUE(j["list_speed"].is_null());
    EXPECT_NE(j["self"].get<std::string>().find("qv_shm_progress_test"), std::string::npos);

    w.set_stage(Stage::List);
    EXPECT_EQ(nlohmann::json::parse(segment_json(id))["stage"], "list");
    w.reset_scan_timer();
    w.set_stage(Stage::Scan);
    w.set_files_total(4);
    j = nlohmann::ordered_json::parse(segment_json(id));
    EXPECT_EQ(j["files_total"], 4);
    EXPECT_EQ(j["files_left"], 4);
    // Knowing the total is not enough for a speed: it stays null until a file has been reported.
    EXPECT_TRUE(j["scan_speed"].is_null());

    // One of four files is finished, so 4 - 1 = 3 are left and progress is 1 / 4 = 25.0.
    w.update_scan("/site/a.php", 1, 4);
    j = nlohmann::ordered_json::parse(segment_json(id));
    EXPECT_EQ(j["current_file"], "/site/a.php");
    EXPECT_EQ(j["files_left"], 3);
    EXPECT_EQ(j["progress"], 25.0);
    EXPECT_TRUE(j["scan_speed"].is_number());

    w.done();
    const std::string bytes = segment_bytes(id);
    const std::string json = bytes.substr(0, bytes.find('\0'));
    // Everything after the JSON must be NUL, so a shorter record leaves no remains of a longer
    // earlier one behind it.
    EXPECT_EQ(bytes.find_first_not_of('\0', json.size()), std::string::npos);
    j = nlohmann::ordered_json::parse(json);
    EXPECT_EQ(j["stage"], "done");
    EXPECT_EQ(j["progress"], 100.0);
    EXPECT_EQ(j["files_left"], 0);
    EXPECT_EQ(j["time_left"], 0);
    EXPECT_EQ(j["files_total"], 4);
    // Checked in the text because the parsed comparison above treats 100 and 100.0 as equal.
    EXPECT_NE(json.find("\"progress\":100.0"), std::string::npos);

    // A second creation with the same key is refused.
    auto again = ShmProgress::create(key, true);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "shmget(create) failed: File exists (os error 17)");

    // Attaching leaves the segment to its creator.
    {
      // The attached object is destroyed at the end of this block, and the check after it shows
      // that the key survived.
      auto attached = ShmProgress::create(key, false);
      ASSERT_TRUE(attached) << attached.error().message;
      EXPECT_EQ((*attached)->segment_id(), id);
    }
    EXPECT_TRUE(segment_exists(key));
  }
  // The creator's release removes it.
  EXPECT_FALSE(segment_exists(key));
}

TEST(ShmProgress, AttachErrors) {
  const auto missing = ShmProgress::create(test_key(2), false);
  ASSERT_FALSE(missing);
  // Only the prefix is compared (rfind at position 0), which leaves the system's error text open.
  EXPECT_EQ(missing.error().message.rfind("shmget(attach) failed: ", 0), 0u);

  const auto key = test_key(3);
  // Made directly with shmget, since the size is the point: 4096 bytes is less than the 5000 a
  // record needs.
  const int id = ::shmget(key, 4096, IPC_CREAT | IPC_EXCL | 0600);
  ASSERT_GE(id, 0);
  const auto small = ShmProgress::create(key, false);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().message, "shared memory segment too small: 4096 bytes (need 5000 bytes)");
  ::shmctl(id, IPC_RMID, nullptr);
}

TEST(ShmProgress, SegmentOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a segment to another user";
  const auto key = test_key(4);
  // The mode is open to everyone as well, yet the error expected below names the owner, so
  // ownership has to be reported ahead of the mode.
  const int id = ::shmget(key, 5000, IPC_CREAT | IPC_EXCL | 0666);
  ASSERT_GE(id, 0);
  struct shmid_ds ds;
  ASSERT_EQ(::shmctl(id, IPC_STAT, &ds), 0);
  // IPC_SET changes the owner only; the creator recorded by the kernel remains root.
  ds.shm_perm.uid = 65534;
  ASSERT_EQ(::shmctl(id, IPC_SET, &ds), 0);
  // The result is kept and the segment removed before anything is asserted, because a failing
  // ASSERT returns at once and would leave the segment behind.
  const auto r = ShmProgress::create(key, false);
  ::shmctl(id, IPC_RMID, nullptr);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("owned by uid 65534"), std::string::npos) << r.error().message;
}

// A segment for `key` as a tenant would leave it: made by `nobody` (or by root) with `mode`,
// and, when made by nobody, handed to root by its creator. Returns its ID.
int foreign_segment(std::int32_t key, int mode, bool by_nobody) {
  // Root is both creator and owner here, which leaves the mode as the only ground for refusal.
  if (!by_nobody) return ::shmget(key, 5000, IPC_CREAT | IPC_EXCL | mode);
  test_support::run_unprivileged([&] {
    const int id = ::shmget(key, 5000, IPC_CREAT | IPC_EXCL | mode);
    ASSERT_GE(id, 0) << std::strerror(errno);
    struct shmid_ds ds;
    ASSERT_EQ(::shmctl(id, IPC_STAT, &ds), 0);
    // Handing over the owner field does not alter the creator field, so the segment looks
    // root-owned while still recording uid 65534 as its maker.
    ds.shm_perm.uid = 0;
    ASSERT_EQ(::shmctl(id, IPC_SET, &ds), 0) << std::strerror(errno);
  });
  // The ID obtained in the lambda is local to it, so the segment is found again by key. The result
  // is -1 if none was made.
  return ::shmget(key, 0, 0);
}

TEST(ShmProgress, SegmentsOthersMadeOrCanOpenAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make segments as another user";
  struct Case {
    int mode;
    bool by_nobody;
    const char* error;
  };
  // The first case breaks both rules and expects the creator message, which fixes the order of the
  // checks. The last two open the segment to the group alone and to others alone.
  const Case kCases[] = {
      {0666, true, "shared memory segment created by uid 65534 (need this user or root)"},
      {0600, true, "shared memory segment created by uid 65534 (need this user or root)"},
      {0666, false, "shared memory segment has mode 666, open to group or others (need 600)"},
      {0640, false, "shared memory segment has mode 640, open to group or others (need 600)"},
      {0602, false, "shared memory segment has mode 602, open to group or others (need 600)"},
  };
  // Keys 1 to 5 belong to the other tests; the five cases take 6 to 10, still within the four bits
  // test_key has for them.
  int n = 6;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    const auto key = test_key(n++);
    const int id = foreign_segment(key, c.mode, c.by_nobody);
    ASSERT_GE(id, 0);
    struct shmid_ds ds;
    ASSERT_EQ(::shmctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.uid, 0u);  // owned by root, as a trusted segment would be
    const auto r = ShmProgress::create(key, false);
    // Copied after the refused attach and before removal. The kernel hands out new segments
    // zero-filled, so a non-zero byte could only have been written by the attempt.
    const std::string bytes = segment_bytes(id);
    ::shmctl(id, IPC_RMID, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    // Nothing of the scan reached the segment.
    EXPECT_EQ(bytes, std::string(5000, '\0'));
  }
}

// Fits the record to exactly `target` bytes by the length of its current file.
void fill_to(ShmProgress& w, std::size_t target) {
  auto& d = w.mutable_data();
  d.current_file.clear();
  // Measures the record with an empty name, then pads with 'n', which JSON does not escape, so
  // each letter adds exactly one byte. If the base were 300, a target of 4999 would need 4699
  // letters. The target must not be below the base, or the unsigned subtraction wraps.
  const std::size_t base = shm_progress::serialize(d, "").size();
  d.current_file.assign(target - base, 'n');
}

TEST(ShmProgress, ShorteningOfTheCurrentFile) {
  const auto key = test_key(5);
  auto created = ShmProgress::create(key, true);
  ASSERT_TRUE(created) << created.error().message;
  auto& w = **created;
  const int id = w.segment_id();
  test_support::LogCapture logs;

  // 4999 bytes plus the closing NUL fill the 5000-byte segment exactly, the longest record that is
  // written uncut.
  fill_to(w, 4999);
  ASSERT_TRUE(w.write());
  std::string bytes = segment_bytes(id);
  EXPECT_EQ(bytes.find('\0'), 4999u);
  EXPECT_EQ(bytes.substr(0, 4999), shm_progress::serialize(w.data(), w.data().current_file));
  EXPECT_FALSE(logs.contains("too large"));

  // One byte more leaves no room for the NUL, so the name has to be shortened.
  fill_to(w, 5000);
  const std::string full_name = w.data().current_file;
  ASSERT_TRUE(w.write());
  auto j = nlohmann::json::parse(segment_json(id));
  const std::string cut = j["current_file"];
  EXPECT_LT(cut.size(), full_name.size());
  EXPECT_EQ(cut.substr(cut.size() - 3), "...");
  EXPECT_EQ(w.data().current_file, full_name);  // the record keeps the whole name
  EXPECT_TRUE(logs.contains(fmt::format(
      "Progress JSON too large (5000 bytes), truncated current_file from {} to {} bytes",
      full_name.size(), cut.size())));

  // Multi-byte names are cut between characters.
  std::string wide;
  // Each character takes two bytes, so the name alone is 5200 bytes and must be cut.
  for (int i = 0; i < 2600; ++i) wide += "\xc3\xa9";
  w.mutable_data().current_file = wide;
  ASSERT_TRUE(w.write());
  j = nlohmann::json::parse(segment_json(id));  // parses: valid UTF-8
  const std::string wide_cut = j["current_file"];
  // Without the three dots the length must be even; an odd one would mean a character was split.
  EXPECT_EQ((wide_cut.size() - 3) % 2, 0u);
  EXPECT_EQ(wide_cut.substr(0, wide_cut.size() - 3), wide.substr(0, wide_cut.size() - 3));

  // Characters that JSON escapes take several attempts, and still fit.
  w.mutable_data().current_file = std::string(4000, 'a') + std::string(200, '\x01');
  ASSERT_TRUE(w.write());
  const std::string esc = segment_json(id);
  EXPECT_LT(esc.size(), 5000u);
  EXPECT_TRUE(nlohmann::json::parse(esc)["current_file"].get<std::string>().ends_with("..."));

  // When the rest of the record alone is too large, the JSON itself is cut.
  w.mutable_data().self = std::string(6000, 's');
  ASSERT_TRUE(w.write());
  bytes = segment_bytes(id);
  EXPECT_EQ(bytes.find('\0'), 4999u);
  EXPECT_TRUE(logs.contains("BUG: Truncated JSON still too large after 10 retries"));
}

}  // namespace
