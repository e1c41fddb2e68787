// Upload jobs (signals to a child of the test), notify jobs (report, sensor socket, slices,
// yielding to uploads) and the resident report, over a scan function that returns prepared
// results.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "resident/notify.hpp"
#include "resident/report.hpp"
#include "resident/upload.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "utils/fd.hpp"

namespace resident {
namespace {

namespace fs = std::filesystem;
using scanner::result::Detection;
using scanner::result::DetectionKind;
using scanner::result::ScanResult;

// Builds one finding with fixed values that the report tests check literally: offset 7, size 100,
// the two timestamps and a 64-character hash. The default id 255 is what later shows up as
// "id_000000ff".
Detection detection(const std::string& path, DetectionKind kind, const std::string& name = "X",
                    std::uint64_t id = 255) {
  Detection d;
  d.path = path;
  d.kind = kind;
  d.signature_name = name;
  d.signature_id = id;
  d.offset = 7;
  d.size = 100;
  d.mtime = 1700000000;
  d.created = 1600000000;
  d.sha256 = std::string(64, 'a');
  return d;
}

// A scan function that answers `result` (with scanned_files set to the list's length) and
// records what it was asked.
struct FakeScan {
  // An empty optional makes every call of the function from fn() fail with the error "engine
  // broke" and the cause "no database".
  explicit FakeScan(std::optional<ScanResult> r) : result(std::move(r)) {}
  std::optional<ScanResult> result;
  std::vector<std::vector<fs::path>> calls;
  std::function<void()> during;
  // The returned function captures this, so the FakeScan must outlive every use of it. Each call
  // works on a copy of `result`, so the same answer can be given slice after slice.
  JobScanFn fn() {
    return [this](const std::vector<fs::path>& paths, const std::function<bool()>& interrupt,
                  bool) -> utils::Result<ScanResult> {
      // Recorded before the failure check, so a scan that fails still shows up in `calls`.
      calls.push_back(paths);
      if (during) during();
      if (!result) return std::unexpected(utils::Error("engine broke", "no database"));
      ScanResult r = *result;
      r.scanned_files = paths.size();
      // The interrupt is asked once, after the call is recorded. A yes only sets the flag; the
      // prepared findings stay in the answer. An empty function counts as no interrupt.
      if (interrupt && interrupt()) r.interrupted = true;
      return r;
    };
  }
};

// The stream is a temporary, so it is flushed and closed at the end of its statement, before the
// caller gets the path and hands it to a job.
fs::path write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

// A child process that reports the first SIGUSR1/SIGUSR2 it gets (or 0 after 5 s).
class SignalChild {
 public:
  // Both signals are blocked before the fork because the child inherits the mask. A signal that
  // arrives before the child reaches sigtimedwait then stays pending; unblocked, its default
  // action would kill the child and nothing would be reported.
  SignalChild() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
    if (::pipe(fds_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Shorter than the 6 s poll in received(), so a child that got no signal still delivers its
      // 0 byte before the parent stops waiting.
      timespec ts{5, 0};
      const int sig = sigtimedwait(&set, nullptr, &ts);
      // sigtimedwait returns -1 on a timeout, which becomes 0, the value received() uses for no
      // signal.
      const char b = static_cast<char>(sig > 0 ? sig : 0);
      [[maybe_unused]] auto n = ::write(fds_[1], &b, 1);
      ::_exit(0);
    }
    // Only the parent gets here, since the child ends in _exit. It takes back its own mask and
    // drops its copy of the write end, so that read sees end of file if the child dies without
    // writing.
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    ::close(fds_[1]);
  }
  // Until waitpid reaps it, an exited child keeps its PID, so the kill cannot reach an unrelated
  // process that took over the number.
  ~SignalChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(fds_[0]);
  }
  int pid() const { return pid_; }
  // The signal received, 0 for none.
  int received() {
    // Waits for the child's single byte. Call it once per child: after that byte the pipe is at
    // end of file and a further call returns 0.
    pollfd p{fds_[0], POLLIN, 0};
    char b = 0;
    if (::poll(&p, 1, 6000) == 1 && ::read(fds_[0], &b, 1) == 1) return b;
    return 0;
  }

 private:
  // The parent's signal mask from before the constructor, put back once the fork is done.
  sigset_t old_;
  int fds_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// Runs each row as a job whose file name carries the PID of a waiting child, then compares the
// verdict, the signal that child got and the job counter. Malware alone answers with SIGUSR1;
// clean, suspicious and error verdicts answer with SIGUSR2.
TEST(UploadJob, SignalTable) {
  test_support::TempDir t;
  const auto small = write(t / "a.php", "<?php echo 1;");
  // The limit passed below is 1048576 bytes and is inclusive: this file of exactly that size is
  // scanned, while the next one, a single byte larger, gives an error verdict.
  const auto exact = write(t / "exact.bin", std::string(1048576, 'x'));
  const auto big = write(t / "big.bin", std::string(1048577, 'x'));
  struct Case {
    const char* label;
    std::vector<fs::path> files;
    std::optional<ScanResult> result;  // none: the scan fails
    upload::UploadVerdict verdict;
    int signal;
    std::uint64_t upload_jobs;  // counted afterwards
  };
  ScanResult clean;
  ScanResult sus;
  sus.suspicious.push_back(detection(small.string(), DetectionKind::Suspicious));
  // Starts from the suspicious result, so this one holds both kinds of finding and shows that
  // malware outweighs a suspicious hit.
  ScanResult js = sus;
  js.js_malware.push_back(detection(small.string(), DetectionKind::JsMalware));
  // The scan as a whole succeeds here and only one file has an error, unlike the row whose
  // optional is empty, where the scan function itself fails.
  ScanResult failed_file;
  failed_file.errors.push_back({small.string(), "Failed to read"});
  using V = upload::UploadVerdict;
  // A missing file alone gives an error verdict, but beside a malware finding the malware verdict
  // wins. A job without files is answered as clean yet leaves the counter at 0.
  const std::vector<Case> cases = {
      {"clean", {small}, clean, V::Clean, SIGUSR2, 1},
      {"suspicious", {small}, sus, V::Suspicious, SIGUSR2, 1},
      {"malware", {small}, js, V::Malware, SIGUSR1, 1},
      {"scan error", {small}, std::nullopt, V::Error, SIGUSR2, 1},
      {"file error", {small}, failed_file, V::Error, SIGUSR2, 1},
      {"exactly 1 MiB", {exact}, clean, V::Clean, SIGUSR2, 1},
      {"over 1 MiB", {big}, clean, V::Error, SIGUSR2, 1},
      {"missing", {t / "missing.php"}, clean, V::Error, SIGUSR2, 1},
      {"missing beside malware", {t / "missing.php", small}, js, V::Malware, SIGUSR1, 1},
      {"no files", {}, clean, V::Clean, SIGUSR2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each row needs its own child, because a child reports one signal and exits.
    SignalChild child;
    ASSERT_GT(child.pid(), 0);
    job::Job j;
    // process_upload_job takes the process to signal from the digits in front of ".upload_job".
    j.path = t / (std::to_string(child.pid()) + ".upload_job");
    j.type = job::JobType::Upload;
    // The child runs under the test's own user, so naming that user as the job's owner lets the
    // signal through the ownership check.
    j.owner = ::geteuid();
    j.files = c.files;
    FakeScan scan{c.result};
    ResidentStats stats;
    test_support::LogCapture log;
    auto v = upload::process_upload_job(j, scan.fn(), stats, 1048576, false);
    ASSERT_TRUE(v.has_value()) << v.error().message;
    EXPECT_EQ(*v, c.verdict);
    EXPECT_EQ(child.received(), c.signal);
    EXPECT_EQ(stats.upload_jobs, c.upload_jobs);
    // Covers the rows where the scan function has an answer but a file is unreadable, too large or
    // missing; each must leave a warning. The row with a failed scan is left out by the second
    // condition.
    if (c.verdict == V::Error && c.result) {
      EXPECT_FALSE(log.matching(utils::log::Level::Warn, "").empty());
    }
    // The label is a C string, so one side is made a std::string to compare the text and not the
    // pointers.
    if (c.label == std::string("over 1 MiB")) {
      EXPECT_TRUE(scan.calls.empty());
    }
    if (c.label == std::string("malware")) {
      // The prepared result has one suspicious and one JavaScript malware finding; only the latter
      // is counted.
      EXPECT_EQ(stats.malware_found, 1u);
    }
  }
}

TEST(UploadJob, NeverSignalsInitOrTheDaemonItself) {
  // 0 means that the worker has not yet published its thread ID, which the spin loop below waits
  // for.
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  std::thread worker([&] {
    tid = static_cast<pid_t>(::gettid());
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (tid == 0) std::this_thread::yield();
  SignalChild child;
  EXPECT_EQ(upload::unsignalable_pid(1).value_or(""), "PID 1 is the init process");
  EXPECT_EQ(upload::unsignalable_pid(::getpid()).value_or(""),
            fmt::format("PID {} is the daemon's own process", ::getpid()));
  EXPECT_EQ(upload::unsignalable_pid(tid).value_or(""),
            fmt::format("PID {} is a thread of the daemon", tid.load()));
  // The positive case: a live child process that is neither init nor part of this process is
  // accepted, shown by the empty optional.
  EXPECT_FALSE(upload::unsignalable_pid(child.pid()).has_value());
  // Refused before anything is scanned, so the job is moved aside rather than answered.
  test_support::TempDir t;
  ScanResult clean;
  FakeScan scan{clean};
  ResidentStats stats;
  job::Job self;
  // Names the job after the worker's thread ID, which differs from the process ID, so comparing
  // with getpid() alone would not catch it.
  self.path = t / fmt::format("{}.upload_job", tid.load());
  self.type = job::JobType::Upload;
  // This file is not created. A job that got as far as its files would return an error verdict, as
  // the "missing" row above does, so a result without a value shows that the refusal came first.
  self.files = {t / "a.php"};
  auto r = upload::process_upload_job(self, scan.fn(), stats, 1048576, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("is a thread of the daemon"), std::string::npos);
  EXPECT_EQ(stats.upload_jobs, 0u);
  // Must come before the join, since the worker loops until it sees the flag.
  done = true;
  worker.join();
  ::kill(child.pid(), SIGUSR2);
  EXPECT_EQ(child.received(), SIGUSR2);
}

TEST(UploadJob, OnlyTheOwnersProcessesAndLiveOnes) {
  test_support::TempDir t;
  ScanResult clean;
  FakeScan scan{clean};
  ResidentStats stats;
  // No PID in the name: an error of the job, nothing signalled or counted.
  job::Job bad;
  // "abc" has no digits to read as a PID, so the job fails outright and no verdict is returned.
  bad.path = t / "abc.upload_job";
  bad.type = job::JobType::Upload;
  auto r = upload::process_upload_job(bad, scan.fn(), stats, 1048576, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("Could not extract PID from upload job filename"),
            std::string::npos);

  // A process of another user than the job file's owner gets nothing.
  if (::geteuid() == 0) {
    // Runs only as root: the child then has uid 0, which differs from the owner 12345 given below.
    SignalChild child;
    test_support::LogCapture log;
    // Withholding the signal is reported as success and leaves only a log line, so the caller does
    // not treat the job as failed.
    ASSERT_TRUE(upload::signal_upload_result(child.pid(), upload::UploadVerdict::Malware, 12345));
    EXPECT_TRUE(log.contains("not to the job file's owner uid 12345"));
    ::kill(child.pid(), SIGUSR2);  // ends the child's wait
    EXPECT_EQ(child.received(), SIGUSR2);
  }

  // An exited process: a warning, the job still counts as done.
  const pid_t gone = ::fork();
  // The child exits at once and is then reaped. Without the waitpid it would remain as a zombie
  // and its PID would still exist.
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  job::Job j;
  j.path = t / (std::to_string(gone) + ".upload_job");
  j.type = job::JobType::Upload;
  j.files = {write(t / "a.txt", "x")};
  test_support::LogCapture log;
  auto v = upload::process_upload_job(j, scan.fn(), stats, 1048576, false);
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(log.contains("not found, signal not sent"));
  // The counter is shared with the nameless job above, so 1 also confirms that the earlier failure
  // was not counted.
  EXPECT_EQ(stats.upload_jobs, 1u);
}

// A Unix stream listener that collects what one client writes.
class SocketListener {
 public:
  // Binds and listens at once, so a client can connect and write before take() is called; the
  // connection waits in the backlog. Create it before the job that should reach the socket runs.
  explicit SocketListener(const fs::path& path) {
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The address is zeroed and one byte is held back, so the copied path stays NUL-terminated.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_.get(), 4);
  }
  // Accepts one waiting connection and reads until the client closes it or stays silent for 2 s.
  // Returns an empty string if no client appears within 3 s.
  std::string take() {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 3000) != 1) return {};
    const utils::UniqueFd conn(::accept(fd_.get(), nullptr, nullptr));
    const int c = conn.get();
    std::string out;
    char buf[256];
    for (;;) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 2000) != 1) break;
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // A listening socket polls as readable while a connection waits to be accepted. Nothing is
  // accepted here, so a later take() still gets that client. A check that finds nobody costs 200
  // ms.
  bool has_client() {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 200) == 1;
  }

 private:
  utils::UniqueFd fd_;
};

// Gives each notify test its own spool and sensor socket path inside a temporary directory, so
// reports and connections from one test cannot show up in another.
struct NotifyFixture : ::testing::Test {
  test_support::TempDir t;
  config::ResidentConfig cfg;
  void SetUp() override {
    cfg = config::ResidentConfig::create()
              .with_resident_dir(t / "spool")
              .with_sensor_socket(t / "sensor.sock");
    // Keeps the paths in the report as plain text, so "fn" can be compared directly with the
    // file's path.
    cfg.encode_b64_filenames = false;
  }
  // The id becomes the stem of the job file, and from there the report's name and scan id:
  // "123e4567.notify_job" leads to "123e4567.report".
  job::Job job(const std::string& id, std::vector<fs::path> files) {
    job::Job j;
    j.path = t / (id + ".notify_job");
    j.type = job::JobType::Notify;
    j.files = std::move(files);
    return j;
  }
};

TEST_F(NotifyFixture, MalwareWritesTheReportAndWakesTheSensor) {
  const auto f = write(t / "shell.php", "x");
  ScanResult r;
  r.db_version = "db-7";
  r.php_malware.push_back(detection(f.string(), DetectionKind::PhpMalware));
  r.suspicious.push_back(detection(f.string(), DetectionKind::Suspicious, "S", 1));
  FakeScan scan{r};
  SocketListener sensor(t / "sensor.sock");
  ResidentStats stats;
  auto j = job("123e4567", {f});
  auto res = notify::process_notify_job(j, cfg, scan.fn(), stats, [] { return false; });
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->kind, notify::NotifyJobResult::Kind::MalwareFound);
  // The scan gave two findings, but the suspicious one does not count as malware.
  EXPECT_EQ(res->count, 1u);
  EXPECT_EQ(res->report_path, cfg.output_dir() / "123e4567.report");
  EXPECT_EQ(sensor.take(), "{\"method\": \"NOOP\"}\n");
  EXPECT_EQ(stats.notify_jobs, 1u);
  EXPECT_EQ(stats.malware_found, 1u);

  std::ifstream in(res->report_path);
  // The extra parentheses keep this from being parsed as a function declaration; the empty braces
  // stand for the end iterator.
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.back(), '\n');
  // Checked on the raw text, because parsing would lose the two-space indentation.
  EXPECT_NE(text.find("\n  \"summary\": {\n    \"scan_id\": \"123e4567\","), std::string::npos);
  // ordered_json keeps the keys as they stand in the file, whereas plain nlohmann::json sorts
  // them, so the key lists below also verify the order.
  const auto doc = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"summary", "php_malware", "js_malware", "sus",
                                            "extended-suspicious", "cloudhash"}));
  const auto& s = doc["summary"];
  EXPECT_EQ(s["total_files"], 1);
  EXPECT_EQ(s["scanner_version"], "quorvane-33.3.8");
  EXPECT_EQ(s["db_version"], "db-7");
  EXPECT_TRUE(s["report_time"].is_number_float());
  const auto& e = doc["php_malware"][0];
  std::vector<std::string> ekeys;
  for (const auto& [k, v] : e.items()) ekeys.push_back(k);
  EXPECT_EQ(ekeys, (std::vector<std::string>{"fn", "sig", "sigid", "sn", "pos", "sz", "ct", "mt",
                                             "et", "sha256"}));
  EXPECT_EQ(e["fn"], f.string());
  EXPECT_EQ(e["sig"], "X");
  // 255 is ff in hexadecimal, padded with zeros to eight digits.
  EXPECT_EQ(e["sigid"], "id_000000ff");
  EXPECT_EQ(e["sn"], "");
  EXPECT_EQ(e["pos"], 7);
  EXPECT_EQ(e["sz"], 100);
  EXPECT_EQ(e["ct"], 1600000000);
  EXPECT_EQ(e["mt"], 1700000000);
  EXPECT_TRUE(e["et"].is_number_integer());
  EXPECT_EQ(e["sha256"], std::string(64, 'a'));
  // The suspicious finding is listed in the report although it was left out of the malware count.
  EXPECT_EQ(doc["sus"].size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(res->report_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A report that cannot be written (here a folder stands at its path) is nothing wrong with
// the job: the job keeps its findings, warns once, and a later pass writes them without
// scanning or counting again.
TEST_F(NotifyFixture, AReportThatCannotBeWrittenKeepsTheFindingsForALaterPass) {
  const auto f = write(t / "shell.php", "x");
  ScanResult r;
  r.php_malware.push_back(detection(f.string(), DetectionKind::PhpMalware));
  FakeScan scan{r};
  SocketListener sensor(t / "sensor.sock");
  ResidentStats stats;
  const fs::path report = cfg.output_dir() / "held.report";
  // A non-empty directory at the report's path can neither be opened for writing nor be replaced
  // by renaming a file onto it, so each attempt fails until it is removed.
  fs::create_directories(report / "blocker");
  auto j = job("held", {f});
  using Kind = notify::NotifyJobResult::Kind;
  test_support::LogCapture logs;
  // The same job object goes into each pass, since the findings and the record of failures travel
  // in its progress.
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    auto res = notify::process_notify_job(j, cfg, scan.fn(), stats, [] { return false; });
    ASSERT_TRUE(res.has_value()) << res.error().chain();
    EXPECT_EQ(res->kind, Kind::ReportPending);
    EXPECT_EQ(res->count, 1u);
    EXPECT_NE(res->error.find("Failed to write report to"), std::string::npos) << res->error;
  }
  // Three failed passes give one message in all; repeats stay quiet.
  EXPECT_EQ(logs.matching("the report cannot be written; the job stays queued").size(), 1u);
  EXPECT_EQ(logs.matching(utils::log::Level::Warn, "report").size(), 1u);
  // The sensor is not woken while there is no report for it to read.
  EXPECT_FALSE(sensor.has_client());
  // What the waiting job holds is counted, its finding's path among it.
  EXPECT_GE(j.progress->held_bytes, sizeof(r.php_malware[0]) + f.native().size());

  fs::remove_all(report);
  auto res = notify::process_notify_job(j, cfg, scan.fn(), stats, [] { return false; });
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->kind, Kind::MalwareFound);
  EXPECT_EQ(res->report_path, report);
  EXPECT_EQ(sensor.take(), "{\"method\": \"NOOP\"}\n");
  std::ifstream in(report);
  // With exceptions turned off, malformed text gives a discarded value, which the next assertion
  // catches as not being an object.
  const auto doc = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc["php_malware"].size(), 1u);
  // Four passes over the job, but a single scan: the last pass wrote the findings held since the
  // first.
  EXPECT_EQ(scan.calls.size(), 1u);
  EXPECT_EQ(stats.notify_jobs, 1u);
  EXPECT_EQ(stats.malware_found, 1u);
}

TEST(ResidentReport, EntriesAndErrors) {
  ScanResult r;
  r.cloudhash.push_back(detection("/var/www/a.php", DetectionKind::CloudHash, "V", 0));
  r.extended_suspicious.push_back(detection("/b", DetectionKind::ExtendedSuspicious, "X"));
  r.errors.push_back({"/bad\xff", "Permission denied"});
  // The last argument turns on base64 for the paths of findings. The error entry's path below
  // stays plain text.
  const auto rep = report::ResidentReport::from_scan_result(r, "id", true);
  const auto doc = nlohmann::json::parse(rep.to_json());
  EXPECT_EQ(doc["cloudhash"].size(), 1u);
  EXPECT_TRUE(doc["php_malware"].empty());
  EXPECT_TRUE(doc["js_malware"].empty());
  EXPECT_TRUE(doc["sus"].empty());
  EXPECT_EQ(doc["cloudhash"][0]["fn"], "L3Zhci93d3cvYS5waHA=");
  // For an extended suspicious finding both fields come from the name "X"; the numeric id 255 does
  // not appear.
  EXPECT_EQ(doc["extended-suspicious"][0]["sig"], "id_X");
  EXPECT_EQ(doc["extended-suspicious"][0]["sigid"], "id_X");
  const auto& err = doc["summary"]["errors"][0];
  EXPECT_EQ(err["type"], "scan");
  // The byte 0xff cannot occur in UTF-8, so it is replaced by U+FFFD, which is encoded as ef bf
  // bd.
  EXPECT_EQ(err["file"], "/bad\xef\xbf\xbd");
  EXPECT_EQ(err["hash"], "");
  EXPECT_EQ(err["component"], "Scanner");
  EXPECT_EQ(err["error"], "Permission denied");
}

TEST(ResidentReport, PathRepairAndSignatureIdWidth) {
  const std::string r = "\xEF\xBF\xBD";
  ScanResult res;
  // A sequence cut short gives one U+FFFD per byte here (the scan report gives one in all).
  res.php_malware.push_back(detection("/w/\xE2\x82.php", DetectionKind::PhpMalware, "P"));
  // 4294967551 is 2^32 + 255. Only the low 32 bits reach the report, so the id prints the same as
  // plain 255.
  res.js_malware.push_back(detection("/w/j.js", DetectionKind::JsMalware, "J", 4294967551ull));
  const auto doc =
      nlohmann::json::parse(report::ResidentReport::from_scan_result(res, "id", false).to_json());
  // e2 82 are the first two bytes of a three-byte sequence, hence two replacement characters
  // before ".php".
  EXPECT_EQ(doc["php_malware"][0]["fn"], "/w/" + r + r + ".php");
  EXPECT_EQ(doc["js_malware"][0]["sigid"], "id_000000ff");
  EXPECT_EQ(doc["js_malware"][0]["sig"], "J");
}

TEST_F(NotifyFixture, OutcomesWithoutReport) {
  const auto f = write(t / "a.php", "x");
  ScanResult sus;
  sus.suspicious.push_back(detection(f.string(), DetectionKind::Suspicious));
  SocketListener sensor(t / "sensor.sock");
  using Kind = notify::NotifyJobResult::Kind;
  struct Case {
    const char* label;
    std::vector<fs::path> files;
    Kind kind;
  };
  // The scan function offers the same suspicious finding in each row. The last row lists a path
  // that does not exist and a directory, and neither counts as a file to scan.
  const std::vector<Case> cases = {
      {"suspicious only", {f}, Kind::Clean},
      {"no files", {}, Kind::Empty},
      {"missing files", {t / "gone.php", t.path()}, Kind::NoFiles},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeScan scan{sus};
    ResidentStats stats;
    auto j = job("j", c.files);
    auto r = notify::process_notify_job(j, cfg, scan.fn(), stats, [] { return false; });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->kind, c.kind);
    // The job is counted whatever its outcome, even when it had nothing to scan.
    EXPECT_EQ(stats.notify_jobs, 1u);
    EXPECT_FALSE(fs::exists(cfg.output_dir() / "j.report"));
  }
  EXPECT_FALSE(sensor.has_client());

  // A failed scan is the job's error.
  FakeScan broken{std::nullopt};
  ResidentStats stats;
  auto j = job("k", {f});
  auto r = notify::process_notify_job(j, cfg, broken.fn(), stats, [] { return false; });
  ASSERT_FALSE(r.has_value());
  // The scan's error stays a cause with its own causes, not text folded into one message.
  EXPECT_EQ(r.error().message, "Scanner error");
  // The causes run from the outer error to the innermost one, and chain() joins them after the
  // message in that order.
  EXPECT_EQ(r.error().causes, (std::vector<std::string>{"engine broke", "no database"}));
  EXPECT_EQ(r.error().chain(), "Scanner error: engine broke: no database");
}

TEST_F(NotifyFixture, LongJobsRunInSlicesAndYieldToUploads) {
  std::vector<fs::path> files;
  for (int i = 0; i < 5; ++i) files.push_back(write(t / ("f" + std::to_string(i)), "x"));
  // Makes six entries: f0, missing, f1, f2, f3, f4. In slices of two, the missing one shares the
  // first slice with f0.
  files.insert(files.begin() + 1, t / "missing");
  ScanResult r;
  r.php_malware.push_back(detection(files[0].string(), DetectionKind::PhpMalware));
  FakeScan scan{r};
  cfg.max_files_per_notify = 2;
  ResidentStats stats;
  auto j = job("slices", files);
  using Kind = notify::NotifyJobResult::Kind;
  std::vector<Kind> kinds;
  bool upload_waiting = false;
  // Captures by reference, so the job sees the flag as set for the current pass.
  const auto interrupt = [&] { return upload_waiting; };
  // A finished job leaves the loop early; the bound of six stops a job that never finishes from
  // hanging the test.
  for (int pass = 0; pass < 6; ++pass) {
    upload_waiting = pass == 1;  // the second pass yields once, then runs again
    auto res = notify::process_notify_job(j, cfg, scan.fn(), stats, interrupt);
    ASSERT_TRUE(res.has_value());
    kinds.push_back(res->kind);
    if (res->kind != Kind::Continued && res->kind != Kind::Interrupted) break;
  }
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Continued, Kind::Interrupted, Kind::Continued,
                                      Kind::MalwareFound}));
  // Every existing file was scanned once in a finished slice (slices of 2 entries).
  std::vector<fs::path> scanned;
  for (std::size_t i = 0; i < scan.calls.size(); ++i) {
    if (i == 1) continue;  // the slice an upload interrupted before it started
    for (const auto& p : scan.calls[i]) scanned.push_back(p);
  }
  // Six entries in slices of two need three scans, and the interrupted pass adds none.
  EXPECT_EQ(scan.calls.size(), 3u);
  EXPECT_EQ(stats.notify_jobs, 1u);
  // Five and not six, since the missing entry is not counted as scanned.
  EXPECT_EQ(stats.notify_files_scanned, 5u);
  EXPECT_TRUE(fs::exists(cfg.output_dir() / "slices.report"));
}

}  // namespace
}  // namespace resident
