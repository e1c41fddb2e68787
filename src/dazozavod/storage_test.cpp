/*
 * Runs the storage in temporary directories and checks what it leaves there from outside: with the
 * plain LevelDB library, by reading files, or by a second open. The usual path is to commit a
 * generation with `write_generation`, prepare the directory for the case, open it again, and look
 * at the lookups, the counters and the captured log. A storage has to be finished or destroyed
 * before the next open of its directory, since it holds the lock until then; several tests rest on
 * that order. Two tests need another process: one forks a child that waits on the lock, the other
 * starts this binary again and lets it be killed during the commit.
 */
#include "dazozavod/storage.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "dazozavod/key.hpp"
#include "dazozavod/storage_testing.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace dazozavod::storage {
namespace {

namespace fs = std::filesystem;
using record::DazozAvodRecord;
using test_support::LogCapture;
using test_support::TempDir;
using utils::log::Level;
using verdict::Verdict;

// Tests that don't care about settings leave them empty, so the generations they write and the
// later opens agree and `current` stays readable.
config::DazozAvodConfig config_for(const fs::path& dir, std::string settings = {}) {
  config::DazozAvodConfig c;
  c.db_path = dir;
  c.detection_settings = std::move(settings);
  return c;
}

// A file that can't be opened gives an empty string, so comparing with a non-empty text also fails
// when the file is missing.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// `when` ends up as `last_scan`, and its low byte fills the whole digest, so records of two
// generations differ in both. A stamp of 2 gives a digest of bytes 0x02; 256 would wrap to 0x00.
DazozAvodRecord record_named(std::string name, std::uint64_t when) {
  record::Sha256 d;
  d.fill(static_cast<std::uint8_t>(when));
  return DazozAvodRecord::make(Verdict::RX_SUSPICIOUS, d, std::move(name), when);
}

// Opens, writes `records` (key -> name, all stamped `when`) and commits one generation.
void write_generation(const fs::path& dir, int records, std::uint64_t when,
                      std::string settings = {}) {
  // The assertions below return from this helper alone, not from the test that called it: after a
  // failure the test is marked failed but carries on with whatever the directory holds.
  auto s = DazozAvodStorage::open(config_for(dir, std::move(settings)));
  ASSERT_TRUE(s.has_value()) << s.error().message;
  for (int k = 1; k <= records; ++k) {
    ASSERT_TRUE(s->put(k, record_named("sig-" + std::to_string(k), when)).has_value());
  }
  // `finish` can be called only on an rvalue, hence the move. It also releases the lock, so the
  // caller may open the directory at once.
  ASSERT_TRUE(std::move(*s).finish().has_value());
}

// The directory is not created beforehand: validation has to accept its absence, and `open` has to
// make it.
TEST(DazozAvodStorage, FreshDirectoryBecomesAStoreTheLibraryReads) {
  TempDir t;
  const fs::path dir = t / "cache";
  LogCapture log;
  ASSERT_TRUE(validate_db_path(dir).has_value());
  auto s = DazozAvodStorage::open(config_for(dir));
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_FALSE(s->has_current());
  // The mask keeps the nine permission bits and drops set-id and sticky bits, so the comparison is
  // with exactly 0700.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(slurp(dir / "version.txt"), "1.0");
  EXPECT_TRUE(log.contains("No existing DazozAvod database, starting fresh"));
  // Without a current store lookups count nothing.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(s->get_old(5));
  EXPECT_EQ(s->stats().lookups, 0u);
  const auto rec = record_named("abc", 42);
  ASSERT_TRUE(s->put(1776707, rec).has_value());
  ASSERT_TRUE(s->put(9, record_named("first", 1)).has_value());
  ASSERT_TRUE(s->put(9, record_named("second", 2)).has_value());
  auto stats = std::move(*s).finish();
  ASSERT_TRUE(stats.has_value()) << stats.error().message;
  // Writes are counted per put, not per key: 1776707 once and 9 twice make three writes but two
  // stored records.
  EXPECT_EQ(stats->writes, 3u);
  EXPECT_TRUE(log.contains("DazozAvod database updated: 3 writes, 0 hits, 0 misses"));
  EXPECT_FALSE(fs::exists(dir / "new"));

  // The plain library, default options and bytewise keys, finds the encoded record.
  leveldb::DB* raw = nullptr;
  // Default options don't create a missing store, so this open succeeds only if `finish` left a
  // real one in `current`. It also needs the storage to have let go of it, as LevelDB admits one
  // opener at a time.
  ASSERT_TRUE(leveldb::DB::Open(leveldb::Options(), (dir / "current").string(), &raw).ok());
  std::unique_ptr<leveldb::DB> db(raw);
  std::string value;
  ASSERT_TRUE(db->Get(leveldb::ReadOptions(), key::key_bytes(1776707), &value).ok());
  EXPECT_EQ(value, rec.serialize());
  // An encoded record takes at least 51 bytes, the minimum named in the deserialization warning,
  // and the three bytes of "abc" bring it to 54.
  EXPECT_EQ(value.size(), 54u);
  ASSERT_TRUE(db->Get(leveldb::ReadOptions(), key::key_bytes(9), &value).ok());
  EXPECT_EQ(DazozAvodRecord::deserialize(value)->signature_name, "second");
}

TEST(DazozAvodStorage, LookupsCountHitsAndMisses) {
  TempDir t;
  const fs::path dir = t / "cache";
  write_generation(dir, 2, 5);
  {
    // A value another writer left too short reads as absent.
    leveldb::DB* raw = nullptr;
    // The inner scope closes this handle before the storage opens the same store; LevelDB's own
    // lock would otherwise make `current` unusable.
    ASSERT_TRUE(leveldb::DB::Open(leveldb::Options(), (dir / "current").string(), &raw).ok());
    std::unique_ptr<leveldb::DB> db(raw);
    // Fifty bytes is one below the minimum, the largest size that is still too short.
    ASSERT_TRUE(db->Put(leveldb::WriteOptions(), key::key_bytes(3), std::string(50, 'x')).ok());
  }
  LogCapture log;
  auto s = DazozAvodStorage::open(config_for(dir));
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->has_current());
  EXPECT_EQ(s->get_old(1)->signature_name, "sig-1");
  EXPECT_FALSE(s->get_old(3));
  EXPECT_FALSE(s->get_old(4));
  // Key 1 is a hit; key 3, present but undecodable, and key 4, which does not exist, both count as
  // misses. So three lookups split into one hit and two misses.
  EXPECT_EQ(s->stats().lookups, 3u);
  EXPECT_EQ(s->stats().hits, 1u);
  EXPECT_EQ(s->stats().misses, 2u);
  EXPECT_TRUE(log.contains(
      "Failed to deserialize record for key 3: Record too short: 50 bytes, minimum 51"));
  // Records neither rescanned nor preserved are gone with the old generation.
  ASSERT_TRUE(s->put(2, record_named("kept", 6)).has_value());
  ASSERT_TRUE(std::move(*s).finish().has_value());
  auto again = DazozAvodStorage::open(config_for(dir));
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->get_old(1));
  EXPECT_EQ(again->get_old(2)->signature_name, "kept");
}

TEST(DazozAvodStorage, DamagedCurrentAndLeftoverNewStartFresh) {
  TempDir t;
  const fs::path dir = t / "cache";
  fs::create_directories(dir / "current");
  // LevelDB reads the name of its manifest from this file. The text points it at a file that
  // doesn't exist, so the store can't be opened.
  std::ofstream(dir / "current" / "CURRENT") << "garbage\n";
  fs::create_directories(dir / "new");
  std::ofstream(dir / "new" / "stale") << "x";
  // A version other than the "1.0" that `open` writes shows below whether an existing file is kept
  // or overwritten.
  std::ofstream(dir / "version.txt") << "2.7";
  ::chmod(dir.c_str(), 0700);
  LogCapture log;
  auto s = DazozAvodStorage::open(config_for(dir));
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_FALSE(s->has_current());
  EXPECT_EQ(log.matching(Level::Warn, "Failed to open current database: ").size(), 1u);
  EXPECT_TRUE(log.contains("Removing leftover new/ directory"));
  EXPECT_FALSE(fs::exists(dir / "new" / "stale"));
  EXPECT_EQ(slurp(dir / "version.txt"), "2.7");
  // Committing on top of the damaged store has to replace it, which the next open proves by
  // finding a usable `current`.
  ASSERT_TRUE(s->put(1, record_named("n", 1)).has_value());
  ASSERT_TRUE(std::move(*s).finish().has_value());
  auto again = DazozAvodStorage::open(config_for(dir));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->has_current());
}

TEST(DazozAvodStorage, LinksInsideTheDirectoryAreNotFollowed) {
  TempDir t;
  const fs::path dir = t / "cache";
  const fs::path elsewhere = t / "elsewhere";
  // The link target is a whole store, so when `current` is refused below, the link is the reason
  // and not damage.
  write_generation(t / "other", 1, 3);
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  fs::create_directory_symlink(t / "other" / "current", dir / "current");
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "keep") << "k";
  // Clearing a leftover `new` must remove the link itself; following it would delete `keep`.
  fs::create_directory_symlink(elsewhere, dir / "new");
  // This link dangles. Writing the version through it would create `version-target`, so the
  // absence of that file shows the link was not followed.
  fs::create_symlink(elsewhere / "version-target", dir / "version.txt");
  LogCapture log;
  auto s = DazozAvodStorage::open(config_for(dir));
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_FALSE(s->has_current());
  EXPECT_TRUE(log.contains("Failed to open current database: it is a symbolic link"));
  EXPECT_TRUE(fs::exists(elsewhere / "keep"));
  EXPECT_FALSE(fs::exists(elsewhere / "version-target"));
  // The commit has to put a real directory in the link's place and leave the store it pointed to
  // intact.
  ASSERT_TRUE(std::move(*s).finish().has_value());
  EXPECT_FALSE(fs::is_symlink(dir / "current"));
  EXPECT_TRUE(fs::exists(t / "other" / "current" / "CURRENT"));
}

// Two runs on one directory: the second must not clear or replace the store the first is
// still writing, and the first's generation must be whole afterwards.
TEST(DazozAvodStorage, ADirectoryInUseByAnotherRunIsLeftAlone) {
  TempDir t;
  const fs::path dir = t / "cache";
  write_generation(dir, 3, 1);
  // Both opens come from this one process. `flock` locks conflict between two separate opens even
  // then, whereas `fcntl` record locks of one process would not.
  auto first = DazozAvodStorage::open(config_for(dir));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_TRUE(first->put(10, record_named("first-run", 2)).has_value());

  const auto second = DazozAvodStorage::open(config_for(dir));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message,
            "DazozAvod database directory \"" + dir.string() + "\" is in use by another run");
  // LevelDB's `CURRENT` file still being there shows that the refused open stopped before it
  // cleared `new`.
  EXPECT_TRUE(fs::exists(dir / "new" / "CURRENT"));

  ASSERT_TRUE(std::move(*first).finish().has_value());
  {
    auto after = DazozAvodStorage::open(config_for(dir));
    ASSERT_TRUE(after.has_value()) << after.error().message;
    ASSERT_TRUE(after->has_current());
    ASSERT_TRUE(after->get_old(10).has_value());
    EXPECT_EQ(after->get_old(10)->signature_name, "first-run");
    // Dropped without finishing, as a run that fails.
  }
  // Succeeds only if destroying `after` without `finish` released the lock.
  EXPECT_TRUE(DazozAvodStorage::open(config_for(dir)).has_value());
}

// A run that ends without committing (a failed or interrupted scan) keeps the directory's lock
// until its stores are closed: a store still closing finishes its background work in `new`,
// the directory the next run clears and fills. A second process waits on the lock; when it
// gets it, the store's own lock on `new` must be free. The run has just filled its write
// buffer, so its store is still writing a table while it closes.
TEST(DazozAvodStorage, TheLockOutlivesTheStoresOfARunThatDoesNotFinish) {
  TempDir t;
  const fs::path dir = t / "cache";
  write_generation(dir, 3, 1);
  // The paths are built before the fork, so the child can use them without allocating memory. That
  // matters because a fork copies only the calling thread, and the allocator's locks may be held
  // by LevelDB's worker.
  const std::string lock_path = (dir / "lock").string();
  const std::string store_lock = (dir / "new" / "LOCK").string();
  // A wrong closing order shows only if the child wakes while the store is still closing. That
  // depends on timing, so a single round could miss it. Each round's open clears the `new` left by
  // the one before.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto opened = DazozAvodStorage::open(config_for(dir));
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    // The optional lets `reset` below destroy the storage at a chosen moment, while the child is
    // waiting.
    std::optional<DazozAvodStorage> s(std::move(*opened));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::alarm(30);
      // The descriptors inherited from the run go (its lock's among them, which would share
      // the run's lock), all but the pipe's end.
      const auto keep = static_cast<unsigned>(ready[1]);
      // With the pipe's end at 9, this closes 3 to 8 and the next call closes 10 and up. At 3
      // there is nothing below it to close.
      if (keep > 3) ::close_range(3, keep - 1, 0);
      ::close_range(keep + 1, ~0U, 0);
      const int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
      const char one = 1;
      // The byte goes out before the blocking `flock`. The other way round, the parent would wait
      // for the byte while the child waited for the parent's lock. Status 3 means the setup
      // failed, which keeps it apart from the 1 that reports a store still open.
      if (fd < 0 || ::write(ready[1], &one, 1) != 1 || ::flock(fd, LOCK_EX) != 0) ::_exit(3);
      const int store = ::open(store_lock.c_str(), O_RDWR | O_CLOEXEC);
      if (store < 0) ::_exit(0);  // gone: nothing of the store is left open
      struct flock probe {};
      // A write lock conflicts with read and write locks alike, and the zeroed start and length
      // cover the whole file. `F_GETLK` takes no lock: it describes a conflicting one, or sets the
      // type to `F_UNLCK` when there is none. The parent's lock is visible here because record
      // locks don't pass to a forked child.
      probe.l_type = F_WRLCK;
      probe.l_whence = SEEK_SET;
      if (::fcntl(store, F_GETLK, &probe) != 0) ::_exit(3);
      ::_exit(probe.l_type == F_UNLCK ? 0 : 1);
    }
    ::close(ready[1]);
    char got = 0;
    // The parent has closed its own write end, so a child that dies early makes this read return 0
    // instead of blocking forever.
    ASSERT_EQ(::read(ready[0], &got, 1), 1);
    ::close(ready[0]);
    ::usleep(20 * 1000);  // the other process is waiting on the lock by now
    const std::string name(1000, 'n');
    // At 51 bytes plus a 1000-byte name, 4500 records come to about 4.7 MB, more than LevelDB's
    // default write buffer of 4 MiB.
    for (int k = 0; k < 4500; ++k) ASSERT_TRUE(s->put(k, record_named(name, 2)).has_value());
    s.reset();
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child still waiting after 30 seconds is killed by its alarm and fails here, so a lock that
    // is not released can't hang the test.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the lock was free while the store was still open";
  }
}

TEST(DazozAvodStorage, AGenerationIsReadOnlyUnderTheSettingsItWasMadeUnder) {
  struct Case {
    const char* what;
    std::optional<std::string> made_under;  // none: a store that records no settings
    bool read;
    Level level;
    std::string log;  // empty: none of the two lines
  };
  const std::string run = "mode=2 deobfuscate=1";
  const Case kCases[] = {
      {"same", run, true, Level::Info, ""},
      {"other", "mode=2 deobfuscate=0", false, Level::Info,
       "DazozAvod database was made under other detection settings (\"mode=2 deobfuscate=0\"; now "
       "\"mode=2 deobfuscate=1\"), starting fresh"},
      {"none recorded", std::nullopt, false, Level::Warn,
       "does not record the detection settings it was made under (written by an earlier "
       "version): it is rebuilt by this run"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    const fs::path dir = t / "cache";
    // The "none recorded" case is also made under the run's settings, so the file removed next is
    // the one thing that sets it apart from "same".
    write_generation(dir, 3, 1, c.made_under.value_or(run));
    if (!c.made_under) {
      // `fs::remove` returns false when there was nothing to remove, so this also checks that the
      // commit recorded the settings.
      ASSERT_TRUE(fs::remove(dir / "current" / "settings"));
    }
    LogCapture log;
    auto s = DazozAvodStorage::open(config_for(dir, run));
    ASSERT_TRUE(s.has_value()) << s.error().message;
    EXPECT_EQ(s->has_current(), c.read);
    EXPECT_EQ(s->get_old(1).has_value(), c.read);
    if (c.log.empty()) {
      EXPECT_FALSE(log.contains("detection settings"));
    } else {
      EXPECT_EQ(log.matching(c.level, c.log).size(), 1u);
    }
    ASSERT_TRUE(s->put(7, record_named("this-run", 2)).has_value());
    ASSERT_TRUE(std::move(*s).finish().has_value());
    // Whatever became of the old generation, the new one must carry this run's settings, or the
    // next run would rebuild it again.
    EXPECT_EQ(slurp(dir / "current" / "settings"), run);

    // The generation this run made is read by the next run under the same settings.
    LogCapture next_log;
    auto next = DazozAvodStorage::open(config_for(dir, run));
    ASSERT_TRUE(next.has_value()) << next.error().message;
    EXPECT_TRUE(next->has_current());
    EXPECT_TRUE(next->get_old(7).has_value());
    EXPECT_FALSE(next_log.contains("detection settings"));
  }
}

TEST(ValidateDbPath, ParentMustExist) {
  struct Case {
    std::string path;
    std::string message;  // empty: accepted
  };
  // The last two cases are where taking the parent from the path text goes astray: `parent_path`
  // is empty for a bare name, and with a trailing slash it is the directory itself, which does not
  // exist.
  const Case kCases[] = {
      {"/nonexistent-qv-parent/cache",
       "Parent directory does not exist: \"/nonexistent-qv-parent\""},
      {"nonexistent-qv-parent/cache", "Parent directory does not exist: \"nonexistent-qv-parent\""},
      // A bare name is a folder of the working directory.
      {"nonexistent-qv-cache", ""},
      {"nonexistent-qv-cache/", ""},
  };
  for (const auto& c : kCases) {
    auto v = validate_db_path(c.path);
    if (c.message.empty()) {
      EXPECT_TRUE(v.has_value()) << c.path << ": " << v.error().message;
      continue;
    }
    ASSERT_FALSE(v.has_value()) << c.path;
    EXPECT_EQ(v.error().kind, utils::ErrorKind::NotFound);
    EXPECT_EQ(v.error().message, c.message);
  }
}

TEST(ValidateDbPath, RefusesDirectoriesOthersCouldWrite) {
  // Changing a directory's owner to uid 1000 takes root. Without it the whole test is skipped,
  // including the mode cases and the plain file at the end.
  if (::geteuid() != 0) GTEST_SKIP() << "owner cases need root";
  struct Case {
    const char* what;
    mode_t mode;
    uid_t owner;
    bool link;
    std::string error;  // empty: accepted
    std::string warn;   // expected WARN, empty: none
  };
  // The write bits for group and others (022) decide between refusal and warning: 0755 has neither
  // and is accepted with a warning, 0770 has the group bit and is refused.
  const Case kCases[] = {
      {"0700 root", 0700, 0, false, "", ""},
      {"0755 root", 0755, 0, false, "", "has mode 755, expected 700"},
      {"0777 root", 0777, 0, false, "is writable by group or others (mode 777)", ""},
      {"0770 root", 0770, 0, false, "is writable by group or others (mode 770)", ""},
      {"uid 1000", 0700, 1000, false, "is not owned by root or the running user (uid=1000)", ""},
      {"symlink", 0700, 0, true, "is a symbolic link", ""},
  };
  for (const auto& c : kCases) {
    TempDir t;
    const fs::path real = t / "real";
    fs::create_directories(real);
    // The mode is set separately because `create_directories` is subject to the umask, which could
    // strip the write bits that 0777 and 0770 are about.
    ASSERT_EQ(::chmod(real.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(real.c_str(), c.owner, 0), 0);
    fs::path dir = real;
    // The target is a root-owned 0700 directory that would pass by itself, so only the link can
    // cause the refusal.
    if (c.link) {
      dir = t / "link";
      fs::create_directory_symlink(real, dir);
    }
    LogCapture log;
    auto v = validate_db_path(dir);
    if (c.error.empty()) {
      EXPECT_TRUE(v.has_value()) << c.what << ": " << v.error().message;
    } else {
      ASSERT_FALSE(v.has_value()) << c.what;
      EXPECT_EQ(v.error().message,
                "DazozAvod database directory \"" + dir.string() + "\" " + c.error)
          << c.what;
    }
    if (c.warn.empty()) {
      EXPECT_TRUE(log.matching(Level::Warn, "DazozAvod database directory").empty()) << c.what;
    } else {
      EXPECT_EQ(log.matching(Level::Warn, c.warn).size(), 1u) << c.what;
    }
  }
  TempDir t;
  std::ofstream(t / "file") << "x";
  auto v = validate_db_path(t / "file");
  ASSERT_FALSE(v.has_value());
  EXPECT_NE(v.error().message.find("is not a directory"), std::string::npos);
}

// --- A run killed at any point leaves one whole generation -----------------------------
//
// The child is this test binary run again with QV_DZ_KILL_DIR set: main() hands it to
// kill_child before gtest starts, so the store is driven by a fresh process (a fork would
// inherit the library's worker thread state) and the child is no test of its own.

constexpr int kOld = 40, kNew = 60;

// Expects the three variables that `run_child` sets. Exit codes tell the failures apart: 3 for
// open, 4 for a put, 5 for the commit; 0 means that no kill step was reached.
[[noreturn]] void kill_child(const char* dir) {
  const std::string at = std::getenv("QV_DZ_KILL_AT");
  const bool exchange = std::string(std::getenv("QV_DZ_KILL_EXCHANGE")) == "1";
  auto s = DazozAvodStorage::open(config_for(dir));
  if (!s) std::_Exit(3);
  for (int k = 1; k <= kNew; ++k) {
    if (!s->put(k, record_named("sig-" + std::to_string(k), 2))) std::_Exit(4);
    // Dies after 30 of the 60 puts, before any commit step. SIGKILL can't be caught, so no
    // destructor closes the stores or releases the lock.
    if (at == "scan" && k == kNew / 2) ::raise(SIGKILL);
  }
  // The hook refers to the local `at`, which is still alive when `finish` calls it. With "none" no
  // name matches and the commit runs to its end.
  StorageTesting::set_commit_hook(
      *s,
      [&](CommitStep step) {
        const char* name = step == CommitStep::StoresClosed ? "closed"
                           : step == CommitStep::Swapped    ? "swapped"
                                                            : "removed";
        if (at == name) ::raise(SIGKILL);
      },
      exchange);
  if (!std::move(*s).finish()) std::_Exit(5);
  std::_Exit(0);
}

// Returns the raw wait status, to be read with the `W...` macros, or -1 when the spawn fails; that
// value passes neither as a clean exit nor as a SIGKILL.
int run_child(const fs::path& dir, const std::string& at, bool exchange) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {self};
  // These come ahead of the inherited environment because `getenv` returns the first match, so
  // they win over variables of the same name.
  std::vector<std::string> env = {"QV_DZ_KILL_DIR=" + dir.string(), "QV_DZ_KILL_AT=" + at,
                                  std::string("QV_DZ_KILL_EXCHANGE=") + (exchange ? "1" : "0")};
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> argv, envp;
  // Pointers are taken only once both string vectors are full. A later `emplace_back` could move
  // the strings and leave the pointers dangling. Both arrays must end in a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) return -1;
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(DazozAvodStorage, KilledRunLeavesTheOldOrTheNewGeneration) {
  struct Case {
    const char* at;
    bool exchange;
    int want;  // generation readable afterwards: its record count
  };
  // The two commit paths part at "swapped": after an atomic exchange the next open reads the 60
  // new records, while with renaming aside a stop at that step still leads back to the 40 old
  // ones.
  const Case kCases[] = {
      {"scan", true, kOld},     {"closed", true, kOld},  {"swapped", true, kNew},
      {"removed", true, kNew},  {"closed", false, kOld}, {"swapped", false, kOld},
      {"removed", false, kNew}, {"none", true, kNew},    {"none", false, kNew},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.at) + (c.exchange ? " exchange" : " rename-aside"));
    TempDir t;
    const fs::path dir = t / "cache";
    write_generation(dir, kOld, 1);
    const int status = run_child(dir, c.at, c.exchange);
    if (std::string(c.at) == "none") {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      // Requiring death by SIGKILL proves the step was reached; a child that passed it by would
      // exit with 0 and fail here.
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
    LogCapture log;
    // The killed child's lock is already gone, and this open has to sort out whatever directories
    // the kill left.
    auto s = DazozAvodStorage::open(config_for(dir));
    ASSERT_TRUE(s.has_value()) << s.error().message;
    ASSERT_TRUE(s->has_current());
    EXPECT_TRUE(log.matching(Level::Warn, "Failed to open current database").empty());
    int found = 0;
    // Looks up all 60 keys even when 40 are expected, so new records mixed into the old generation
    // would show in the count. The stamp, 1 for old and 2 for new, catches a mix within the shared
    // keys 1 to 40.
    for (int k = 1; k <= kNew; ++k) {
      if (auto r = s->get_old(k)) {
        ++found;
        EXPECT_EQ(r->last_scan, c.want == kOld ? 1u : 2u) << k;
      }
    }
    EXPECT_EQ(found, c.want);
    EXPECT_FALSE(fs::exists(dir / "old"));
    if (std::string(c.at) == "scan") {
      EXPECT_TRUE(log.contains("Removing leftover new/ directory"));
    }
  }
}

}  // namespace
}  // namespace dazozavod::storage

int main(int argc, char** argv) {
  // `kill_child` does not return, so the child neither initializes gtest nor runs the tests again.
  if (const char* dir = std::getenv("QV_DZ_KILL_DIR")) dazozavod::storage::kill_child(dir);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
