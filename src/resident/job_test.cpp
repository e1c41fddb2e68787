// Job files, discovery, the queue and the spool directories.
#include "resident/job.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "resident/limits.hpp"
#include "resident/spool.hpp"
#include "tests/support/temp_dir.hpp"

namespace resident::job {
namespace {

namespace fs = std::filesystem;

// The temporary stream closes at the end of its statement, so the content is on file before the
// path is returned. An existing file is overwritten.
fs::path write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

// The table goes through real files and Job::parse(); the longest permitted list is given straight
// to parse_files().
TEST(JobParse, Contents) {
  test_support::TempDir t;
  struct Case {
    std::string content;
    std::vector<std::string> files;  // expected, when parsing succeeds
    const char* error_prefix;        // after "Failed to parse job file PATH: ", else nullptr
  };
  std::string longest = "[[";
  // "L2E=" decodes to /a. The entries have to decode, because the limit counts kept paths.
  for (std::size_t i = 0; i < limits::kMaxJobEntries; ++i) longest += "\"L2E=\",";
  // The loop left a trailing comma, so this adds one entry more than the limit and closes both
  // arrays.
  std::string too_long = longest + "\"L2E=\"]]";
  // Turns the trailing comma into the bracket that closes the inner array; the next line closes
  // the outer one.
  longest.back() = ']';
  longest += "]";
  // One bracket short of the nesting limit of 32. As a member of an object it reaches level 32 and
  // passes; followed by [] it also reaches 32 and fails merely for its content; followed by [[]]
  // it reaches 33 and is refused.
  const std::string deep(limits::kMaxJobNesting - 1, '[');
  // The rows with "files" inside another member or an array element show that the key counts at
  // the top level alone. The 0xff row fails as a read error because UTF-8 is checked before the
  // JSON is parsed.
  const Case cases[] = {
      {R"({"files": []})", {}, nullptr},
      {R"({"files": ["%%%", "L3RtcC9h"]})", {"/tmp/a"}, nullptr},
      {R"({"files": ["L3Zhci93d3cvaW5kZXgucGhw"], "other": 1})", {"/var/www/index.php"}, nullptr},
      {R"([["L3RtcC9h"]])", {"/tmp/a"}, nullptr},
      {R"({"nofiles": []})", {}, "Invalid JSON: "},
      {"{not json", {}, "Invalid JSON: "},
      {"{\"files\": [\"\xff\"]}", {}, "Failed to read file: "},
      {R"({"files": [1]})", {}, "Invalid JSON: a `files` entry is not a string"},
      {R"({"files": ["L3RtcC9h", ["L3RtcC9h"]]})", {}, "Invalid JSON: a `files` entry is not"},
      {R"({"files": "L3RtcC9h"})", {}, "Invalid JSON: `files` is not an array"},
      {R"({"a": {"files": []}})", {}, "Invalid JSON: missing field `files`"},
      {R"([["L3RtcC9h"], []])", {}, "Invalid JSON: missing field `files`"},
      {R"([{"files": ["L3RtcC9h"]}])", {}, "Invalid JSON: missing field `files`"},
      {R"("L3RtcC9h")", {}, "Invalid JSON: missing field `files`"},
      {R"({"files": ["L3RtcC9h"]} [])", {}, "Invalid JSON: syntax error"},
      // Other members are skipped whatever their shape; the last "files" counts.
      {R"({"o": [[{"files": [1]}]], "files": [], "files": ["L3RtcC9h"]})", {"/tmp/a"}, nullptr},
      {R"({"files": [1], "files": ["L3RtcC9h"]})", {"/tmp/a"}, nullptr},
      // The bounds: entries and nesting, just at and just past them.
      {too_long, {}, "Refused: more than 1048576 entries"},
      {R"({"files": ["L3RtcC9h"], "o": )" + deep + std::string(deep.size(), ']') + "}",
       {"/tmp/a"},
       nullptr},
      {deep + "[]" + std::string(deep.size(), ']'), {}, "Invalid JSON: a `files` entry is not"},
      {deep + "[[]]" + std::string(deep.size(), ']'), {}, "Refused: nested deeper than 32 levels"},
  };
  // The longest list allowed parses, with every entry.
  auto all = Job::parse_files("x.notify_job", longest);
  // Has to stop the test here, since the next line dereferences the result.
  ASSERT_TRUE(all.has_value()) << all.error().message;
  EXPECT_EQ(all->size(), limits::kMaxJobEntries);
  for (const auto& c : cases) {
    // Cut to 100 characters because one case is over seven million characters long.
    SCOPED_TRACE(c.content.substr(0, 100));
    const auto p = write(t / "1.upload_job", c.content);
    auto j = Job::parse(p, JobType::Upload);
    if (c.error_prefix == nullptr) {
      ASSERT_TRUE(j.has_value()) << j.error().message;
      std::vector<std::string> got;
      for (const auto& f : j->files) got.push_back(f.string());
      EXPECT_EQ(got, c.files);
    } else {
      ASSERT_FALSE(j.has_value());
      // rfind() from position 0 can match at the start alone, which makes this a prefix test.
      EXPECT_EQ(j.error().message.rfind(
                    "Failed to parse job file " + p.string() + ": " + c.error_prefix, 0),
                0u)
          << j.error().message;
    }
  }
}

TEST(JobParse, RefusesLinksAndForeignOwners) {
  test_support::TempDir t;
  const auto real = write(t / "real.json", R"({"files": []})");
  // The link points to a valid job file, so the refusal can come from nothing but the link.
  fs::create_symlink(real, t / "1.upload_job");
  EXPECT_FALSE(Job::parse(t / "1.upload_job", JobType::Upload).has_value());
  // Giving a file to another user takes root, so this part is skipped otherwise.
  if (::geteuid() == 0) {
    const auto p = write(t / "2.upload_job", R"({"files": []})");
    ASSERT_EQ(::chown(p.c_str(), 12345, 12345), 0);
    auto j = Job::parse(p, JobType::Upload);
    ASSERT_FALSE(j.has_value());
    EXPECT_NE(j.error().message.find("owned by uid 12345"), std::string::npos);
  }
}

TEST(JobNames, PidsAndIds) {
  struct Case {
    const char* name;
    std::optional<int> pid;
  };
  // 4294967295 has ten digits, passes the length test and fails the range. For ".upload_job",
  // stem() keeps the whole name because its dot is leading, and that is no number.
  const Case cases[] = {{"+42.upload_job", 42},
                        {"42.upload_job", 42},
                        {"0.upload_job", {}},
                        {"4294967295.upload_job", {}},
                        {"2147483647.upload_job", 2147483647},
                        {"abc.upload_job", {}},
                        {".upload_job", {}}};
  for (const auto& c : cases) {
    Job j;
    j.path = fs::path("/spool") / c.name;
    j.type = JobType::Upload;
    EXPECT_EQ(j.upload_pid(), c.pid) << c.name;
  }
  Job n;
  n.path = "/spool/a.b.notify_job";
  n.type = JobType::Notify;
  // The last extension alone is removed, so a dot inside the id survives.
  EXPECT_EQ(n.notify_uuid(), "a.b");
  EXPECT_EQ(n.upload_pid(), std::nullopt);
}

TEST(JobQueue, UploadsFirstEachInOrder) {
  JobQueue q;
  for (auto [name, type] : {std::pair{"N1", JobType::Notify},
                            {"U1", JobType::Upload},
                            {"N2", JobType::Notify},
                            {"U2", JobType::Upload}}) {
    Job j;
    j.path = name;
    j.type = type;
    q.push(j);
  }
  // Counted before the loop below, which empties the queue.
  EXPECT_EQ(q.upload_count(), 2u);
  EXPECT_EQ(q.notify_count(), 2u);
  std::vector<std::string> order;
  while (auto j = q.pop_next()) order.push_back(j->path.string());
  // pop_next() is called without a time, so its default of the latest time point makes every
  // notify job due.
  EXPECT_EQ(order, (std::vector<std::string>{"U1", "U2", "N1", "N2"}));
  EXPECT_FALSE(q.pop_next().has_value());
}

// A notify job that waits (its report could not be written) is passed over until its time
// comes; uploads and due jobs go first.
TEST(JobQueue, AWaitingNotifyJobIsPassedOverUntilDue) {
  using Clock = std::chrono::steady_clock;
  // Taken once and passed to every call, so the outcome does not depend on how fast the test runs.
  const auto now = Clock::now();
  JobQueue q;
  for (auto [name, type, wait] : {std::tuple{"N1", JobType::Notify, 5},
                                  {"N2", JobType::Notify, 0},
                                  {"U1", JobType::Upload, 0}}) {
    Job j;
    j.path = name;
    j.type = type;
    j.not_before = now + std::chrono::seconds(wait);
    q.push(j);
  }
  EXPECT_TRUE(q.has_due_notify_jobs(now));
  std::vector<std::string> order;
  while (auto j = q.pop_next(now)) order.push_back(j->path.string());
  // The loop ended with N1 still queued: an empty result means that nothing may be served now, not
  // that the queue is empty.
  EXPECT_EQ(order, (std::vector<std::string>{"U1", "N2"}));
  EXPECT_FALSE(q.has_due_notify_jobs(now));
  EXPECT_EQ(q.size(), 1u);
  // The comparison includes the moment itself, so a wait of five seconds is over at exactly now +
  // 5.
  EXPECT_TRUE(q.has_due_notify_jobs(now + std::chrono::seconds(5)));
  EXPECT_EQ(q.pop_next(now + std::chrono::seconds(5))->path, "N1");
}

// While findings that wait leave no room, notify jobs that have not begun are passed over;
// uploads and jobs that hold findings of an earlier pass are served, so the findings go.
TEST(JobQueue, NotifyJobsNotBegunWaitWhileNoneMayStart) {
  struct Entry {
    const char* name;
    JobType type;
    std::size_t next;
    bool pending;
    std::uint64_t held;
  };
  // "sliced" has begun through next > 0 and "pending" through report_pending with next still 0,
  // which covers both halves of begun(). The two "fresh" jobs satisfy neither.
  const Entry kEntries[] = {{"fresh", JobType::Notify, 0, false, 0},
                            {"sliced", JobType::Notify, 500, false, 300},
                            {"pending", JobType::Notify, 0, true, 700},
                            {"upload", JobType::Upload, 0, false, 0},
                            {"fresh2", JobType::Notify, 0, false, 0}};
  JobQueue q;
  for (const auto& e : kEntries) {
    Job j;
    j.path = e.name;
    j.type = e.type;
    // The queued copy shares this progress object, so the values set here are what the queue sees.
    j.progress->next = e.next;
    j.progress->report_pending = e.pending;
    j.progress->held_bytes = e.held;
    q.push(j);
  }
  // 300 from "sliced" and 700 from "pending".
  EXPECT_EQ(q.held_findings_bytes(), 1000u);
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::string> order;
  while (auto j = q.pop_next(now, false)) order.push_back(j->path.string());
  EXPECT_EQ(order, (std::vector<std::string>{"upload", "sliced", "pending"}));
  // The sum covers queued jobs, so it drops to zero once both holders are popped, though nothing
  // cleared their progress.
  EXPECT_EQ(q.held_findings_bytes(), 0u);
  while (auto j = q.pop_next(now, true)) order.push_back(j->path.string());
  EXPECT_EQ(order, (std::vector<std::string>{"upload", "sliced", "pending", "fresh", "fresh2"}));
}

TEST(JobDiscovery, ByteOrderAndNamesOnly) {
  test_support::TempDir t;
  // The files are empty and would not parse; discovery finds them by name alone.
  write(t / "9.upload_job", "");
  write(t / "10.upload_job", "");
  write(t / "x.notify_job", "");
  write(t / "y.upload_job.tmp", "");
  const auto found = find_jobs(t.path(), JobType::Upload);
  // x.notify_job has the other suffix, and y.upload_job.tmp merely contains the wanted one without
  // ending in it.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].filename(), "10.upload_job");
  EXPECT_EQ(found[1].filename(), "9.upload_job");
  EXPECT_TRUE(find_jobs(t / "missing", JobType::Upload).empty());

  EXPECT_FALSE(upload_dir_has_jobs(t / "missing"));
  fs::create_directory(t / "u");
  EXPECT_FALSE(upload_dir_has_jobs(t / "u"));
  // A name that is nothing but the suffix counts as a job.
  write(t / "u/.upload_job", "");
  EXPECT_TRUE(upload_dir_has_jobs(t / "u"));
}

TEST(Spool, PrivateDirectoriesAndRefusals) {
  test_support::TempDir t;
  // Fixes the umask so that the parent's mode is predictable: 0777 without 022 gives the 0755
  // expected below.
  const mode_t old_umask = ::umask(022);
  ASSERT_TRUE(spool::prepare_dir(t / "a/b", spool::kPrivateMode).has_value());
  ::umask(old_umask);
  struct stat st {};
  ASSERT_EQ(::stat((t / "a/b").c_str(), &st), 0);
  // The mask leaves the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((t / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);  // a parent made on the way
  ASSERT_TRUE(spool::prepare_dir(t / "out", spool::kOutMode).has_value());
  ASSERT_EQ(::stat((t / "out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  // The mode is set by a separate chmod() because the umask would take write bits away at
  // creation.
  fs::create_directory(t / "open");
  ::chmod((t / "open").c_str(), 0777);
  auto r = spool::prepare_dir(t / "open", spool::kPrivateMode);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "is writable by group or others");
  // The target is a directory with mode 0755, so the link itself is the reason for the refusal.
  fs::create_directory_symlink(t / "a", t / "link");
  r = spool::prepare_dir(t / "link", spool::kPrivateMode);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "is a symbolic link");

  const auto job = write(t / "1.upload_job", "x");
  write(t / "out/1.upload_job", "taken");
  const auto moved = spool::move_aside(job, t / "out");
  // The name was taken in the target directory, so the moved file gets a number and the file
  // already there keeps its name.
  EXPECT_EQ(moved, t / "out/1.upload_job.1");
  EXPECT_FALSE(fs::exists(job));
  write(t / "2.upload_job", "x");
  // The third argument chooses the name in the target directory.
  EXPECT_EQ(spool::move_aside(t / "2.upload_job", t / "out", "n.upload_job"),
            t / "out/n.upload_job");

  if (::geteuid() == 0) {
    fs::create_directory(t / "theirs");
    ::chmod((t / "theirs").c_str(), 0700);
    // With mode 0700 set before, ownership is the one thing left to refuse.
    ASSERT_EQ(::chown((t / "theirs").c_str(), 65534, 65534), 0);
    r = spool::prepare_dir(t / "theirs", spool::kPrivateMode);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "is owned by uid 65534, neither root nor the daemon's user");
  }
}

TEST(Spool, TakenJobFilesKeepTheirNames) {
  test_support::TempDir t;
  write(t / "a.notify_job", "1");
  const auto first = spool::take_out(t / "a.notify_job");
  EXPECT_EQ(first, t / ".a.notify_job.0.taken");
  write(t / "a.notify_job", "2");
  const auto second = spool::take_out(t / "a.notify_job");
  // Slot 0 is still held by the first file, so the second one of the same name gets slot 1.
  EXPECT_EQ(second, t / ".a.notify_job.1.taken");
  EXPECT_FALSE(fs::exists(t / "a.notify_job"));
  // A file that is not there gives an empty path.
  EXPECT_TRUE(spool::take_out(t / "missing.notify_job").empty());
  // Neither taken name shows as a job to a poll.
  EXPECT_TRUE(find_jobs(t.path(), JobType::Notify).empty());
  // An upload file held in the same directory, which the search for .notify_job below must leave
  // out.
  write(t / ".b.upload_job.0.taken", "");
  write(t / ".notify_job", "3");  // the bare suffix is a job name too
  const auto bare = spool::take_out(t / ".notify_job");
  // The bare name comes first, as its second dot sorts before the letter a.
  EXPECT_EQ(spool::find_taken(t.path(), ".notify_job"),
            (std::vector<fs::path>{bare, first, second}));
  // Each start is counted in the name, under a slot no other held file uses.
  const auto started = spool::mark_started(second, "a.notify_job", 1);
  // The slot is chosen anew: `second` held slot 1, but no file is named .0.taken.1 yet, so it
  // moves to slot 0.
  EXPECT_EQ(started, t / ".a.notify_job.0.taken.1");
  // .0.taken.1 now belongs to `started`, so this file goes from slot 0 to slot 1.
  EXPECT_EQ(spool::mark_started(first, "a.notify_job", 1), t / ".a.notify_job.1.taken.1");
  const auto twice = spool::mark_started(started, "a.notify_job", 2);
  EXPECT_EQ(twice, t / ".a.notify_job.0.taken.2");
  // Undone down to none: the plain held name.
  EXPECT_EQ(spool::mark_started(twice, "a.notify_job", 0), t / ".a.notify_job.0.taken");
  // The bare file, `first` with its one start, and the file just set back to none.
  EXPECT_EQ(spool::find_taken(t.path(), ".notify_job").size(), 3u);
  EXPECT_TRUE(find_jobs(t.path(), JobType::Notify).empty());
  struct Case {
    const char* held;
    const char* name;
    unsigned starts;
  };
  // A held name is a dot, the job file name, a slot number, "taken" and, once started, the count
  // of starts. An empty expected name marks a row to refuse: no leading dot, no slot or one with a
  // letter, an empty job name, or a count that is empty, not a number or ten digits long.
  for (const Case& c :
       {Case{".a.notify_job.0.taken", "a.notify_job", 0},
        Case{".x.y.notify_job.12.taken", "x.y.notify_job", 0},
        Case{".a.notify_job.0.taken.3", "a.notify_job", 3},
        Case{"..notify_job.2.taken.10", ".notify_job", 10}, Case{"a.notify_job.0.taken", "", 0},
        Case{".a.notify_job.taken", "", 0}, Case{".a.notify_job.1x.taken", "", 0},
        Case{"..0.taken", "", 0}, Case{".taken", "", 0}, Case{".a.notify_job.0.taken.", "", 0},
        Case{".a.notify_job.0.taken.x", "", 0}, Case{".a.notify_job.0.taken.1234567890", "", 0},
        Case{".a.notify_job.0.sent.1", "", 0}}) {
    EXPECT_EQ(spool::taken_name(c.held), c.name) << c.held;
    const auto h = spool::parse_held(c.held);
    // parse_held() must yield a value exactly for the rows with a name.
    EXPECT_EQ(h.has_value(), *c.name != 0) << c.held;
    if (h) {
      EXPECT_EQ(h->starts, c.starts) << c.held;
    }
  }
}

}  // namespace
}  // namespace resident::job
