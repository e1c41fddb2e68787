// Progress channels and the run-state trace from outside: the JSON progress file, the
// shared-memory segment (created, attached, refused) and the trace files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/e2e/detached_spawn.hpp"
#include "tests/e2e/run_binary.hpp"
#include "tests/support/unprivileged.hpp"
#include "utils/fd.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::run;
using e2e::RunResult;
using e2e::TempDir;

// Keys of this test process only.
int test_key(int n) { return 0x52000000 | ((::getpid() & 0xffff) << 4) | n; }

// Copies the progress text out of segment `id`: attaches it read-only, takes the first 5000 bytes
// and cuts them at the first NUL. Returns an empty string when the segment cannot be attached or
// begins with a NUL. Pass only ids of segments of at least 5000 bytes, since the copy does not
// look at the real size. Nothing locks the segment, so a read during a run may catch half-written
// JSON.
std::string segment_json(int id) {
  void* addr = ::shmat(id, nullptr, SHM_RDONLY);
  // shmat reports failure as the address -1, not as a null pointer.
  if (addr == reinterpret_cast<void*>(-1)) return {};
  // Copied before the detach, after which `addr` may no longer be read.
  const std::string bytes(static_cast<const char*>(addr), 5000);
  ::shmdt(addr);
  return bytes.substr(0, bytes.find('\0'));
}

// Writes three harmless files, one of each kind, and returns their folder. The tests below rely on
// the count (`files_total` and `files_count` are 3) and on a scan of them ending with exit code 0.
fs::path site_with_files(const TempDir& t) {
  t.write("site/a.php", "<?php echo 1;\n");
  t.write("site/b.js", "var x = 1;\n");
  t.write("site/c.txt", "text\n");
  return t.path() / "site";
}

TEST(ProgressE2E, ProgressFileIsRemovedAfterTheScan) {
  TempDir t;
  const fs::path p = t.path() / "p.json";
  const RunResult r = run({"--path", site_with_files(t).string(), "--progress", p.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(p));
  // Nothing else (no temporary file) is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), fs::directory_iterator()), 1);
  // Standard output is no terminal: no progress line, only the summary.
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
}

TEST(ProgressE2E, CreatedSegmentDuringTheRunAndRemovedAtExit) {
  TempDir t;
  t.write("site/a.php", "<?php\n");
  const fs::path fifo = t.path() / "report.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int key = test_key(1);
  e2e::Spawned child =
      e2e::spawn({"--path", (t.path() / "site").string(), "--json_report", fifo.string(),
                  "--shared-mem-progress", std::to_string(key), "--create-shared-mem"},
                 {}, t.path());
  // The run holds at the report FIFO nobody reads, the segment made and the scan done.
  ASSERT_TRUE(e2e::wait_for([&] {
    // This line is logged before the scan ends, so it only shows that the run is under way; the
    // stage is polled separately below.
    return e2e::slurp(child.err).find("Found 1 files to scan") != std::string::npos;
  })) << e2e::slurp(child.err);
  // With size 0 and no flags shmget only looks the key up; it cannot create the segment by
  // accident.
  const int id = ::shmget(key, 0, 0);
  ASSERT_GE(id, 0);
  ASSERT_TRUE(e2e::wait_for([&] {
    // Parsed without exceptions, as a poll may meet empty or half-written text. That gives a
    // discarded value, which `is_object` turns down before "stage" is looked up.
    const auto s = nlohmann::json::parse(segment_json(id), nullptr, false);
    return s.is_object() && s["stage"] == "done";
  }));
  struct shmid_ds ds;
  ASSERT_EQ(::shmctl(id, IPC_STAT, &ds), 0);
  // The kernel keeps the size that was asked for, not the size rounded up to whole pages, so an
  // exact comparison works.
  EXPECT_EQ(ds.shm_segsz, 5000u);
  // The mask drops the status flags the kernel keeps in the same field as the permission bits.
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
  const auto j = nlohmann::json::parse(segment_json(id));
  EXPECT_EQ(j["stage"], "done");
  EXPECT_NE(j["self"].get<std::string>().find("quorvane"), std::string::npos);
  EXPECT_NE(e2e::slurp(child.err).find("INFO quorvane: Shared memory progress initialized: key=" +
                                       std::to_string(key)),
            std::string::npos);

  // A reader lets the report be written (it fits in the pipe), then the segment goes.
  utils::UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
  // The non-blocking open returns at once whether or not a writer is there, and it releases the
  // run's own blocking open of the FIFO.
  ASSERT_TRUE(reader);
  child.wait();
  // Closed only after the child has ended; without a reader its write to the FIFO would fail.
  reader.reset();
  EXPECT_LT(::shmget(key, 0, 0), 0);
}

// Here the test owns the segment and the run merely attaches, so the last state can still be read
// once the run is over.
TEST(ProgressE2E, AttachedSegmentEndsAtStageDone) {
  TempDir t;
  const fs::path site = site_with_files(t);
  // One thread, and a run on several whose walk starts before the engine is ready.
  const std::vector<std::vector<std::string>> kThreads = {{}, {"--jobs", "4"}};
  for (std::size_t n = 0; n < kThreads.size(); ++n) {
    // Gives keys 2 and 5, stepping over 3 and 4, which the next test uses. `test_key` keeps its
    // number in the low four bits, so numbers must stay within 0 to 15.
    const int key = test_key(2 + 3 * static_cast<int>(n));
    const int id = ::shmget(key, 5000, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(id, 0);
    std::vector<std::string> args{"--path", site.string(), "--shared-mem-progress",
                                  std::to_string(key)};
    args.insert(args.end(), kThreads[n].begin(), kThreads[n].end());
    const RunResult r = run(args);
    // Read before the segment is removed, and removed before the checks, so that a failing check
    // or a parse that throws leaves no segment behind.
    const std::string json = segment_json(id);
    ::shmctl(id, IPC_RMID, nullptr);
    SCOPED_TRACE(n);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto j = nlohmann::json::parse(json);
    EXPECT_EQ(j["stage"], "done");
    EXPECT_EQ(j["progress"], 100.0);
    EXPECT_EQ(j["files_total"], 3);
    EXPECT_EQ(j["files_left"], 0);
    EXPECT_EQ(j["time_left"], 0);
    EXPECT_TRUE(j["scan_speed"].is_number());
    // Only the folder is checked, because which file comes last depends on the walk and the
    // threads.
    EXPECT_NE(j["current_file"].get<std::string>().find("/site/"), std::string::npos);
  }
}

TEST(ProgressE2E, UnusableSegmentsOnlyCostTheProgress) {
  TempDir t;
  const int small_key = test_key(3);
  // 4096 bytes is less than the 5000 a run needs, yet the key is taken, so this one segment serves
  // the first two cases.
  const int small = ::shmget(small_key, 4096, IPC_CREAT | IPC_EXCL | 0600);
  ASSERT_GE(small, 0);
  struct Case {
    std::vector<std::string> extra;
    std::string warning;
  };
  // In order: attaching to a segment that is too small, creating one at a key already in use, and
  // attaching at a key where this test made none. The last text stops before the system's reason.
  const Case kCases[] = {
      {{"--shared-mem-progress", std::to_string(small_key)},
       "shared memory segment too small: 4096 bytes (need 5000 bytes)"},
      {{"--shared-mem-progress", std::to_string(small_key), "--create-shared-mem"},
       "shmget(create) failed: File exists"},
      {{"--shared-mem-progress", std::to_string(test_key(4))}, "shmget(attach) failed: "},
  };
  const fs::path site = site_with_files(t);
  for (const auto& c : kCases) {
    std::vector<std::string> args{"--path", site.string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const RunResult r = run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(
        r.err.find("WARN quorvane: Failed to initialize shared memory progress: " + c.warning),
        std::string::npos)
        << r.err;
  }
  ::shmctl(small, IPC_RMID, nullptr);
}

// A tenant makes the segment at the host's key before the host does, open to everyone, and
// hands it to root: the scan must neither fill it with the paths it scans nor read it back.
TEST(ProgressE2E, ASegmentATenantMadeIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a segment as another user";
  TempDir t;
  const int key = test_key(6);
  test_support::run_unprivileged([key] {
    const int id = ::shmget(key, 5000, IPC_CREAT | IPC_EXCL | 0666);
    ASSERT_GE(id, 0);
    struct shmid_ds ds;
    ASSERT_EQ(::shmctl(id, IPC_STAT, &ds), 0);
    // IPC_SET changes the owner but not the recorded creator, so the segment now looks like root's
    // while its creator is still uid 65534, which the warning must name.
    ds.shm_perm.uid = 0;
    ds.shm_perm.gid = 0;
    ASSERT_EQ(::shmctl(id, IPC_SET, &ds), 0);
  });
  // Looked up again by key, as the id above is local to the lambda.
  const int id = ::shmget(key, 0, 0);
  ASSERT_GE(id, 0);
  const RunResult r =
      run({"--path", site_with_files(t).string(), "--shared-mem-progress", std::to_string(key)});
  const std::string json = segment_json(id);
  ::shmctl(id, IPC_RMID, nullptr);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("WARN quorvane: Failed to initialize shared memory progress: shared memory "
                       "segment created by uid 65534 (need this user or root)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("Shared memory progress initialized"), std::string::npos) << r.err;
  // A new segment is filled with zeros, so an empty text shows that the run wrote nothing at its
  // start.
  EXPECT_EQ(json, "");
}

TEST(ProgressE2E, StateTraceOnlyWithTheExactSwitch) {
  TempDir t;
  const fs::path site = site_with_files(t);
  const fs::path off = t.path() / "off";
  // Values close to "1" must leave the trace off: no folder is made and no [STATE] line is logged.
  for (const char* value : {"true", "01", ""}) {
    const RunResult r = run({"--path", site.string()}, {{"QUORVANE_STATE_TRACE", value},
                                                        {"QUORVANE_STATE_OUTPUT", off.string()}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_FALSE(fs::exists(off)) << value;
    EXPECT_EQ(r.err.find("[STATE]"), std::string::npos) << value;
  }

  const fs::path out = t.path() / "trace";
  const RunResult r = run({"--path", site.string()},
                          {{"QUORVANE_STATE_TRACE", "1"}, {"QUORVANE_STATE_OUTPUT", out.string()}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* name :
       {"state_summary.json", "state_summary.txt", "state_signature_loading_files.txt",
        "state_prefilter_building_files.txt", "state_file_discovery_files.txt",
        "state_file_scanning_files.txt", "state_result_processing_files.txt"}) {
    EXPECT_TRUE(fs::exists(out / name)) << name;
  }
  const auto summary = nlohmann::json::parse(e2e::slurp(out / "state_summary.json"));
  EXPECT_EQ(summary["states"]["file_scanning"]["files_count"], 3);
  const std::string files = e2e::slurp(out / "state_file_scanning_files.txt");
  EXPECT_NE(files.find("# Files: 3\n"), std::string::npos) << files;
  // The tabs around the path and the brace after it tie the match to the row of a.php and the
  // start of its step timings.
  const std::size_t row = files.find("\t" + (site / "a.php").string() + "\t{");
  ASSERT_NE(row, std::string::npos) << files;
  // Cut to this one row, so that steps recorded for another file cannot satisfy the checks. If the
  // row has no newline, the count is larger than what is left and `substr` takes the rest.
  const std::string steps = files.substr(row, files.find('\n', row) - row);
  for (const char* step : {"\"read_file\":", "\"normalization\":", "\"pcre_matching\":"}) {
    EXPECT_NE(steps.find(step), std::string::npos) << step << " in " << steps;
  }
  EXPECT_NE(r.err.find("[STATE] "), std::string::npos);
  EXPECT_NE(r.err.find("=== QUORVANE STATE TIMING SUMMARY ==="), std::string::npos);
  EXPECT_NE(r.err.find("State trace written to: " + out.string()), std::string::npos);
}

}  // namespace
