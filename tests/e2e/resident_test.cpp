// The resident daemon as the host product runs it: the built binary on a temporary spool,
// job files written by the test, a child of the test that records its verdict signal, and a
// Unix-socket listener standing in for the sensor. Every daemon started here is stopped
// (SIGINT, then SIGKILL after a bound) and reaped.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/e2e/run_binary.hpp"
#include "tests/support/hostile_json.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/zip_writer.hpp"
#include "utils/fd.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string job_json(const std::vector<fs::path>& files) {
  std::string s = "{\"files\": [";
  for (size_t i = 0; i < files.size(); ++i)
    s += (i ? ",\"" : "\"") + encode_base64(files[i].string()) + "\"";
  return s + "]}";
}

// Written under a temporary name and renamed in, as a producer must, so the daemon never
// reads half a job.
void put_job(const fs::path& path, const std::string& content) {
  const fs::path tmp = path.parent_path() / fmt::format(".{}.part", path.filename().string());
  std::ofstream(tmp, std::ios::binary) << content;
  fs::rename(tmp, path);
}

std::size_t occurrences(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

class Daemon {
 public:
  Daemon(const std::vector<std::string>& args, const fs::path& log,
         const std::vector<std::pair<std::string, std::string>>& env = {})
      : log_(log) {
    std::vector<std::string> argv_s{binary().string(), "--resident"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::setenv("NO_COLOR", "1", 1);
      ::setenv("QUORVANE_LOG", "quorvane=debug", 1);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv;
      for (auto& s : argv_s) argv.push_back(s.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Daemon() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGINT);
      if (!wait_exit(10s)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
  }
  pid_t pid() const { return pid_; }
  std::string log() const { return slurp(log_); }
  // Waits until the log holds `needle` (`times` times).
  bool wait_for(const std::string& needle, std::chrono::milliseconds limit = 20s,
                std::size_t times = 1) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (occurrences(log(), needle) >= times) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  bool wait_exit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (bool first = true; first || std::chrono::steady_clock::now() < end; first = false) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      }
      if (limit.count() > 0) std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  int exit_code() const { return code_; }
  bool alive() { return !exited_ && !wait_exit(0ms); }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = -1;
};

// A child of the test that reports the first `count` SIGUSR1/SIGUSR2 it gets.
class SignalChild {
 public:
  explicit SignalChild(int count = 1) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &set, &old);
    if (::pipe(fds_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      for (int i = 0; i < count; ++i) {
        timespec ts{20, 0};
        const int sig = sigtimedwait(&set, nullptr, &ts);
        const char b = static_cast<char>(sig > 0 ? sig : 0);
        [[maybe_unused]] auto n = ::write(fds_[1], &b, 1);
      }
      ::_exit(0);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(fds_[1]);
  }
  ~SignalChild() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(fds_[0]);
  }
  pid_t pid() const { return pid_; }
  int received(int ms = 20000) {
    pollfd p{fds_[0], POLLIN, 0};
    char b = 0;
    if (::poll(&p, 1, ms) == 1 && ::read(fds_[0], &b, 1) == 1) return b;
    return 0;
  }

 private:
  int fds_[2] = {-1, -1};
  pid_t pid_ = -1;
};

class Listener {
 public:
  explicit Listener(const fs::path& path, int backlog = 4) {
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(fd_.get(), backlog);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  std::string take(int ms = 20000) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return {};
    const utils::UniqueFd conn(::accept(fd_.get(), nullptr, nullptr));
    const int c = conn.get();
    std::string out;
    char buf[128];
    for (;;) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 2000) != 1) break;
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  utils::UniqueFd fd_;
};

struct Spool {
  TempDir t;
  fs::path dir = t.path() / "spool";
  fs::path uploads() const { return dir / "in/upload-jobs"; }
  fs::path notifies() const { return dir / "in/notify-jobs"; }
  // The job folders made ahead of the daemon, as private as it makes them.
  void make() const {
    fs::create_directories(uploads());
    fs::create_directories(notifies());
    for (const auto& d : {dir, dir / "in", uploads(), notifies()}) {
      fs::permissions(d, fs::perms(0700));
    }
  }
  std::vector<std::string> base(const std::string& stay = "0") const {
    return {"--resident-dir",           dir.string(),
            "--resident-stay-alive",    stay,
            "--resident-sensor-socket", (t.path() / "sensor.sock").string()};
  }
};

TEST(Resident, StaysAliveLoadsExistingJobsUploadsFirstAndExits) {
  Spool s;
  fs::create_directories(s.uploads());
  fs::create_directories(s.notifies());
  fs::permissions(s.dir, fs::perms(0700));
  fs::permissions(s.dir / "in", fs::perms(0700));
  fs::permissions(s.uploads(), fs::perms(0700));
  fs::permissions(s.notifies(), fs::perms(0700));
  const auto clean = s.t.write("www/ok.php", "<?php echo 'hello';\n");
  SignalChild child;
  put_job(s.notifies() / "n1.notify_job", job_json({clean}));
  put_job(s.uploads() / (std::to_string(child.pid()) + ".upload_job"), job_json({clean}));
  // Set aside for its signal by a run that died before sending it: answered after the restart.
  SignalChild orphan;
  put_job(s.uploads() / fmt::format(".{}.upload_job.sent", orphan.pid()), job_json({clean}));
  Daemon d(s.base("2"), s.t.path() / "log");
  ASSERT_TRUE(d.wait_exit(30s)) << d.log();
  EXPECT_EQ(d.exit_code(), 0) << d.log();
  EXPECT_EQ(child.received(1000), SIGUSR2);
  EXPECT_EQ(orphan.received(1000), SIGUSR2);
  const std::string log = d.log();
  for (const char* line :
       {"Quorvane v33.3.8 - Starting resident mode daemon", "Initializing resident mode daemon",
        "Loaded 3 existing jobs (2 upload, 1 notify)", "Starting resident mode event loop",
        "Stay-alive timeout reached, shutting down",
        "Final statistics: 2 upload jobs, 1 notify jobs, 3 files scanned, 0 "
        "malware detected",
        "Resident mode shutdown complete"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  EXPECT_LT(log.find("Upload job completed"), log.find("Notify job completed"));
  EXPECT_TRUE(fs::is_empty(s.uploads()));
  EXPECT_TRUE(fs::is_empty(s.notifies()));
}

// SIGINT, and SIGTERM (what kill, a container stop and a service manager send), stop the
// daemon in order.
TEST(Resident, SigintOrSigtermWhileIdleIsAnOrderlyStop) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    Spool s;
    Daemon d(s.base("0"), s.t.path() / "log");
    ASSERT_TRUE(d.wait_for("Starting resident mode event loop")) << d.log();
    struct stat st {};
    ASSERT_EQ(::stat(s.uploads().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((s.dir / "out").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    ::kill(d.pid(), sig);
    ASSERT_TRUE(d.wait_exit(10s)) << d.log();
    EXPECT_EQ(d.exit_code(), 0);
    const std::string log = d.log();
    EXPECT_NE(log.find("Received shutdown signal"), std::string::npos);
    EXPECT_NE(log.find("Shutting down resident mode daemon"), std::string::npos);
    EXPECT_NE(
        log.find("Final statistics: 0 upload jobs, 0 notify jobs, 0 files scanned, 0 malware"),
        std::string::npos);
  }
}

TEST(Resident, StartUpFailures) {
  Spool s;
  auto args = s.base("1");
  args.insert(args.end(), {"--avdb", "/nonexistent/db"});
  Daemon d(args, s.t.path() / "log");
  ASSERT_TRUE(d.wait_exit(20s));
  EXPECT_EQ(d.exit_code(), 3);
  EXPECT_NE(d.log().find("Failed to initialize scanner: "), std::string::npos) << d.log();
  EXPECT_FALSE(fs::exists(s.dir));

  // A spool others may write is refused.
  fs::create_directories(s.dir);
  fs::permissions(s.dir, fs::perms(0777));
  Daemon open(s.base("1"), s.t.path() / "log2");
  ASSERT_TRUE(open.wait_exit(20s));
  EXPECT_EQ(open.exit_code(), 3);
  EXPECT_NE(open.log().find("Resident mode error: Initialization failed: Failed to create "
                            "resident directory"),
            std::string::npos)
      << open.log();
}

TEST(Resident, UploadSignalsNotifyReportsAndBadJobsMoveAside) {
  Spool s;
  Listener sensor(s.t.path() / "sensor.sock");
  Daemon d(s.base("0"), s.t.path() / "log");
  ASSERT_TRUE(d.wait_for("Starting resident mode event loop")) << d.log();
  const auto shell = s.t.write("www/up.php", kShell);
  const auto clean = s.t.write("www/ok.php", "<?php echo 'hello';\n");
  {
    SignalChild child;
    put_job(s.uploads() / (std::to_string(child.pid()) + ".upload_job"), job_json({shell}));
    EXPECT_EQ(child.received(), SIGUSR1) << d.log();
  }
  {
    // The next job under the same name, handed in the moment the first verdict arrives, is
    // served too.
    SignalChild child(2);
    const auto name = s.uploads() / (std::to_string(child.pid()) + ".upload_job");
    put_job(name, job_json({clean}));
    EXPECT_EQ(child.received(), SIGUSR2) << d.log();
    put_job(name, job_json({shell}));
    EXPECT_EQ(child.received(), SIGUSR1) << d.log();
  }
  // Bad job files leave the spool for the rejected folder; the daemon goes on.
  put_job(s.uploads() / "abc.upload_job", job_json({clean}));
  put_job(s.notifies() / "junk.notify_job", "not json");
  ASSERT_TRUE(d.wait_for("rejected/junk.notify_job")) << d.log();
  ASSERT_TRUE(d.wait_for("rejected/abc.upload_job")) << d.log();

  put_job(s.notifies() / "123e4567.notify_job", job_json({clean, shell}));
  EXPECT_EQ(sensor.take(), "{\"method\": \"NOOP\"}\n") << d.log();
  const fs::path report = s.dir / "out/123e4567.report";
  ASSERT_TRUE(d.wait_for("Notify job completed")) << d.log();
  const auto doc = nlohmann::json::parse(slurp(report), nullptr, false);
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc["summary"]["scan_id"], "123e4567");
  EXPECT_EQ(doc["summary"]["total_files"], 2);
  ASSERT_EQ(doc["php_malware"].size(), 1u);
  EXPECT_EQ(doc["php_malware"][0]["fn"], shell.string());  // base64 only with the option
  EXPECT_EQ(doc["php_malware"][0]["sha256"].get<std::string>().size(), 64u);
  EXPECT_TRUE(doc["sus"].empty());
  ::kill(d.pid(), SIGINT);
  ASSERT_TRUE(d.wait_exit(10s));
  EXPECT_EQ(d.exit_code(), 0);
}

TEST(Resident, UploadDuringANotifyScanIsServedFirst) {
  Spool s;
  const auto shell = s.t.write("www/z.php", kShell);
  std::vector<fs::path> many;
  for (int i = 0; i < 4000; ++i) {
    many.push_back(
        s.t.write("www/f" + std::to_string(i) + ".php", "<?php echo " + std::to_string(i) + ";\n"));
  }
  many.push_back(shell);
  auto args = s.base("0");
  args.insert(args.end(), {"--resident-max-files", "1000"});
  Daemon d(args, s.t.path() / "log");
  ASSERT_TRUE(d.wait_for("Starting resident mode event loop")) << d.log();
  put_job(s.notifies() / "big.notify_job", job_json(many));
  ASSERT_TRUE(d.wait_for("Processing notify job")) << d.log();
  SignalChild child;
  put_job(s.uploads() / (std::to_string(child.pid()) + ".upload_job"), job_json({shell}));
  EXPECT_EQ(child.received(), SIGUSR1) << d.log();
  ASSERT_TRUE(d.wait_for("-> 1 malware found", 60s)) << d.log();
  const std::string log = d.log();
  EXPECT_LT(log.find("Upload job completed"),
            log.find("Notify job completed: \"" + (s.notifies() / "big.notify_job").string() +
                     "\" -> 1 malware"));
}

std::vector<std::string> malware_paths(const nlohmann::json& report) {
  std::vector<std::string> out;
  for (const auto& d : report["php_malware"]) out.push_back(d["fn"]);
  return out;
}

// What a job reports of `archives`, each written from the matching case's archive whose member
// "s.php" is the shell: the member, after the archive itself when its own bytes hold the shell
// as it is (a stored member).
template <typename Case>
std::vector<std::string> shell_paths(const std::vector<fs::path>& archives,
                                     const std::vector<Case>& cases) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < archives.size(); ++i) {
    if (cases[i].archive.find(kShell) != std::string::npos) out.push_back(archives[i].string());
    out.push_back("zip://" + archives[i].string() + "#s.php");
  }
  return out;
}

// Archives whose headers lie in ways an extractor shrugs off are malware to an upload job,
// and each one's member is in a notify job's report.
TEST(Resident, ArchiveWithLyingHeadersIsMalware) {
  Spool s;
  Listener sensor(s.t.path() / "sensor.sock");
  auto args = s.base("0");
  args.push_back("--scan-archive");
  Daemon d(args, s.t.path() / "log");
  ASSERT_TRUE(d.wait_for("Starting resident mode event loop")) << d.log();
  std::vector<fs::path> archives;
  for (const auto& c : test_support::zip::damaged_archives(kShell)) {
    SCOPED_TRACE(c.label);
    archives.push_back(s.t.write(fmt::format("www/up{}.zip", archives.size()), c.archive));
    SignalChild child;
    put_job(s.uploads() / (std::to_string(child.pid()) + ".upload_job"),
            job_json({archives.back()}));
    EXPECT_EQ(child.received(), SIGUSR1) << d.log();
  }
  put_job(s.notifies() / "42.notify_job", job_json(archives));
  ASSERT_TRUE(d.wait_for("Notify job completed")) << d.log();
  const auto doc = nlohmann::json::parse(slurp(s.dir / "out/42.report"), nullptr, false);
  ASSERT_TRUE(doc.is_object()) << d.log();
  EXPECT_EQ(malware_paths(doc), shell_paths(archives, test_support::zip::damaged_archives(kShell)));
}

// Sizes an archive declares hide no member from a notify job, and what the archive limits
// leave out is named in a WARN and is an error of that archive in the job's report.
TEST(Resident, NotifyJobsLookPastDeclaredSizesAndNameWhatArchiveLimitsLeaveOut) {
  Spool s;
  Listener sensor(s.t.path() / "sensor.sock");
  auto args = s.base("0");
  args.push_back("--scan-archive");
  Daemon d(args, s.t.path() / "log");
  ASSERT_TRUE(d.wait_for("Starting resident mode event loop")) << d.log();
  std::vector<fs::path> files;
  const auto claiming = test_support::zip::size_claiming_archives(kShell);
  for (const auto& c : claiming) {
    files.push_back(s.t.write(fmt::format("www/c{}.zip", files.size()), c.archive));
  }
  const auto out_of_reach = test_support::zip::out_of_reach_archives(kShell);
  for (const auto& c : out_of_reach) {
    files.push_back(s.t.write(fmt::format("www/r{}.zip", files.size()), c.archive));
  }
  put_job(s.notifies() / "43.notify_job", job_json(files));
  ASSERT_TRUE(d.wait_for("Notify job completed")) << d.log();
  const auto doc = nlohmann::json::parse(slurp(s.dir / "out/43.report"), nullptr, false);
  ASSERT_TRUE(doc.is_object()) << d.log();
  EXPECT_EQ(
      malware_paths(doc),
      shell_paths(std::vector<fs::path>(files.begin(), files.begin() + claiming.size()), claiming))
      << d.log();
  const auto& errors = doc["summary"]["errors"];
  ASSERT_EQ(errors.size(), out_of_reach.size()) << d.log();
  const std::string log = d.log();
  for (std::size_t i = 0; i < out_of_reach.size(); ++i) {
    SCOPED_TRACE(out_of_reach[i].label);
    const fs::path& archive = files[claiming.size() + i];
    EXPECT_EQ(errors[i]["file"], archive.string());
    EXPECT_EQ(errors[i]["error"], "ZIP archive not scanned whole: " + out_of_reach[i].left_out);
    EXPECT_EQ(occurrences(log, fmt::format(" WARN quorvane::archive: ZIP archive \"{}\" not "
                                           "scanned whole: {}\n",
                                           archive.string(), out_of_reach[i].left_out)),
              1u)
        << log;
  }
}

// A page that is a ZIP archive as well (PHP runs its bytes as they are) is malware to an upload
// job and in a notify job's report with --scan-archive, as it is without.
TEST(Resident, APageThatIsAlsoAnArchiveIsMalwareToUploadAndNotifyJobs) {
  Spool s;
  Listener sensor(s.t.path() / "sensor.sock");
  auto args = s.base("0");
  args.push_back("--scan-archive");
  Daemon d(args, s.t.path() / "log");
  ASSERT_TRUE(d.wait_for("Starting resident mode event loop")) << d.log();
  std::vector<std::string> pages;
  for (const auto& c : test_support::zip::page_archives(kShell)) {
    SCOPED_TRACE(c.label);
    pages.push_back(s.t.write(fmt::format("www/p{}.php", pages.size()), c.archive).string());
    SignalChild child;
    put_job(s.uploads() / (std::to_string(child.pid()) + ".upload_job"), job_json({pages.back()}));
    EXPECT_EQ(child.received(), SIGUSR1) << d.log();
  }
  put_job(s.notifies() / "44.notify_job",
          job_json(std::vector<fs::path>(pages.begin(), pages.end())));
  ASSERT_TRUE(d.wait_for("Notify job completed")) << d.log();
  const auto doc = nlohmann::json::parse(slurp(s.dir / "out/44.report"), nullptr, false);
  ASSERT_TRUE(doc.is_object()) << d.log();
  EXPECT_EQ(malware_paths(doc), pages);
}

// An archive past --archive-max-size stays closed in upload and notify jobs, named in a WARN
// with the limit each time, and its own bytes are still scanned: a stored member's shell is
// malware, a deflated one's is out of sight.
TEST(Resident, AnArchivePastTheArchiveLimitIsNamedAndItsBytesScanned) {
  Spool s;
  Listener sensor(s.t.path() / "sensor.sock");
  auto args = s.base("0");
  for (const char* a : {"--scan-archive", "--archive-max-size", "100K"}) args.push_back(a);
  Daemon d(args, s.t.path() / "log");
  ASSERT_TRUE(d.wait_for("Starting resident mode event loop")) << d.log();
  std::string pad(200'000, ' ');
  for (std::size_t i = 0; i < pad.size(); ++i) pad[i] = static_cast<char>('a' + i * 7919 % 26);
  namespace zw = test_support::zip;
  struct Case {
    const char* label;
    std::uint16_t method;  // of the shell member
    int signal;
  };
  const std::vector<Case> cases = {{"stored", 0, SIGUSR1}, {"deflated", 8, SIGUSR2}};
  std::vector<fs::path> archives;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string shell = c.method == 8 ? zw::raw_deflate(kShell) : std::string(kShell);
    archives.push_back(
        s.t.write(fmt::format("www/{}.zip", c.label),
                  zw::build({{"pad.txt", 0, pad, pad}, {"s.php", c.method, shell, kShell}})));
    SignalChild child;
    put_job(s.uploads() / (std::to_string(child.pid()) + ".upload_job"),
            job_json({archives.back()}));
    EXPECT_EQ(child.received(), c.signal) << d.log();
  }
  put_job(s.notifies() / "45.notify_job", job_json(archives));
  ASSERT_TRUE(d.wait_for("Notify job completed")) << d.log();
  const auto doc = nlohmann::json::parse(slurp(s.dir / "out/45.report"), nullptr, false);
  ASSERT_TRUE(doc.is_object()) << d.log();
  EXPECT_EQ(malware_paths(doc), std::vector<std::string>{archives[0].string()});
  const std::string log = d.log();
  for (const auto& a : archives) {
    const std::string warn = fmt::format(
        " WARN quorvane::archive: Skipping ZIP archive (too large): "
        "\"{}\" ({} bytes > 102400 max)",
        a.string(), fs::file_size(a));
    EXPECT_EQ(occurrences(log, warn), 2u) << log;
  }
}

// Under systemd the daemon announces itself, feeds the watchdog while its loop runs and says
// when it stops; the service manager's socket is a datagram socket the test binds.
TEST(Resident, TellsTheServiceManagerReadyWatchdogAndStopping) {
  Spool s;
  const fs::path sock = s.t.path() / "notify.sock";
  utils::UniqueFd sock_fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(sock_fd);
  const int fd = sock_fd.get();
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  Daemon d(s.base("1"), s.t.path() / "log",
           {{"NOTIFY_SOCKET", sock.string()}, {"WATCHDOG_USEC", "200000"}});
  // Read while the daemon runs, as the service manager does: a full queue would make the
  // daemon drop its messages.
  std::vector<std::string> got;
  const auto drain = [&] {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) != 1) return;
      char buf[256];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      got.emplace_back(buf, static_cast<size_t>(n));
    }
  };
  bool ended = false;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!ended && std::chrono::steady_clock::now() < end) {
    drain();
    ended = d.wait_exit(20ms);
  }
  drain();
  sock_fd.reset();
  ASSERT_TRUE(ended) << d.log();
  EXPECT_EQ(d.exit_code(), 0) << d.log();
  const auto at = [&](const std::string& m) { return std::find(got.begin(), got.end(), m); };
  ASSERT_NE(at("READY=1"), got.end()) << d.log();
  ASSERT_NE(at("STOPPING=1"), got.end()) << d.log();
  EXPECT_LT(at("READY=1"), at("STOPPING=1"));
  // A second of idle loop at a 100 ms tick: the watchdog is fed.
  EXPECT_GE(std::count(got.begin(), got.end(), std::string("WATCHDOG=1")), 3) << d.log();
}

// A hash-check answer far larger than any the service gives fails that request; the notify
// job is scanned locally and the daemon goes on. The budget is small, so that keeping such an
// answer would end the daemon, and with it every restart that takes the job up again.
TEST(Resident, AHugeHashCheckAnswerLeavesTheNotifyJobToTheLocalScan) {
  Spool s;
  test_support::HttpServer server;
  test_support::HttpReply huge{200, R"({"status":"ok","result":{"white":[0]}})"};
  huge.filler = 1024ull * 1024 * 1024;
  huge.close_delimited = true;
  server.set_default(huge);
  Listener sensor(s.t.path() / "sensor.sock");
  const auto shell = s.t.write("www/up.php", kShell);
  auto args = s.base("0");
  args.insert(args.end(), {"--cloud-assist", "T", "--memory", "128M"});
  Daemon d(args, s.t.path() / "log",
           {{"QUORVANE_CLOUD_HASH_URL", server.url("/api/hashes/check")},
            {"QUORVANE_FEATURE_FLAGS", (s.t.path() / "no-flags.json").string()}});
  ASSERT_TRUE(d.wait_for("Starting resident mode event loop")) << d.log();
  put_job(s.notifies() / "n1.notify_job", job_json({shell}));
  ASSERT_TRUE(d.wait_for("Notify job completed")) << d.log();
  const std::string log = d.log();
  EXPECT_NE(log.find("CloudScan: Failed to read response text: the answer's body exceeds"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("FATAL"), std::string::npos) << log;
  const auto doc = nlohmann::json::parse(slurp(s.dir / "out/n1.report"), nullptr, false);
  ASSERT_TRUE(doc.is_object()) << log;
  EXPECT_EQ(doc["php_malware"].size(), 1u) << doc.dump();
  ::kill(d.pid(), SIGINT);
  ASSERT_TRUE(d.wait_exit(10s));
  EXPECT_EQ(d.exit_code(), 0);
}

// A list of `entry` repeated until the text has at least `bytes` bytes.
std::string list_of(const std::string& entry, std::size_t bytes) {
  std::string j = "{\"files\":[";
  while (j.size() < bytes) j += "\"" + entry + "\",";
  j.back() = ']';
  return j + "}";
}

// Job files made to spend the daemon's memory, waiting when it starts (so each would also end
// every restart): the over-sized, over-long and over-nested ones are refused, a dozen large but
// usable ones are served a few at a time, and uploads are still answered.
TEST(Resident, JobFilesMadeToExhaustMemoryAreRefusedOrQueuedInTurn) {
  Spool s;
  s.make();
  struct Hostile {
    const char* name;
    std::string content;
    const char* why;
  };
  const Hostile hostile[] = {
      {"huge", list_of("L2E=", 32u << 20), "larger than 8388608 bytes"},
      {"deep", std::string(40'000'000, '['), "larger than 8388608 bytes"},
      {"wide", list_of("L2E=", 15u << 19), "Refused: more than 1048576 entries"},
      {"nested", std::string(1u << 20, '['), "Refused: nested deeper than 32 levels"},
  };
  for (const auto& h : hostile) {
    put_job(s.notifies() / (std::string(h.name) + ".notify_job"), h.content);
  }
  const std::string large = list_of("L25vbmUvYQ==", 4u << 20);  // "/none/a", 280,000 times
  for (int i = 0; i < 12; ++i) {
    put_job(s.notifies() / fmt::format("q{:02}.notify_job", i), large);
  }
  auto args = s.base("0");
  args.insert(args.end(), {"--resident-max-files", "1000000"});
  Daemon d(args, s.t.path() / "log");
  const auto all_rejected = [&] {
    return std::all_of(std::begin(hostile), std::end(hostile), [&](const Hostile& h) {
      return fs::exists(s.dir / "rejected" / (std::string(h.name) + ".notify_job"));
    });
  };
  const auto end = std::chrono::steady_clock::now() + 120s;
  while ((occurrences(d.log(), "Notify job completed") < 12 || !all_rejected()) && d.alive() &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(occurrences(d.log(), "Notify job completed"), 12u) << d.log().substr(0, 20000);
  const std::string log = d.log();
  for (const auto& h : hostile) {
    EXPECT_TRUE(fs::exists(s.dir / "rejected" / (std::string(h.name) + ".notify_job"))) << h.name;
    EXPECT_NE(log.find(h.why), std::string::npos) << h.name;
  }
  EXPECT_TRUE(fs::is_empty(s.notifies()));
  const auto clean = s.t.write("www/ok.php", "<?php echo 'hello';\n");
  SignalChild child;
  put_job(s.uploads() / (std::to_string(child.pid()) + ".upload_job"), job_json({clean}));
  EXPECT_EQ(child.received(), SIGUSR2) << d.log().substr(0, 20000);
  EXPECT_TRUE(d.alive());
}

// A job named after the daemon's own PID or one of its thread ids is refused, not answered with
// a signal to itself; the verdict signals sent to it from outside do not end it either.
TEST(Resident, NeverSignalsItselfOrItsThreads) {
  Spool s;
  Daemon d(s.base("0"), s.t.path() / "log");
  ASSERT_TRUE(d.wait_for("Starting resident mode event loop")) << d.log();
  // The thread that runs the job loop, which lives as long as the daemon.
  pid_t thread = 0;
  for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/task", d.pid()))) {
    if (slurp(e.path() / "comm").starts_with("resident-daemon")) {
      thread = std::stoi(e.path().filename().string());
    }
  }
  ASSERT_NE(thread, 0);
  ASSERT_NE(thread, d.pid());
  const auto clean = s.t.write("www/ok.php", "<?php echo 'hello';\n");
  for (const pid_t target : {d.pid(), thread}) {
    const std::string name = std::to_string(target) + ".upload_job";
    put_job(s.uploads() / name, job_json({clean}));
    ASSERT_TRUE(d.wait_for("rejected/" + name)) << d.log();
    ASSERT_TRUE(d.alive()) << d.log();
  }
  EXPECT_NE(d.log().find("is the daemon's own process"), std::string::npos);
  EXPECT_NE(d.log().find("is a thread of the daemon"), std::string::npos);
  ::kill(d.pid(), SIGUSR1);
  ::kill(d.pid(), SIGUSR2);
  SignalChild child;
  put_job(s.uploads() / (std::to_string(child.pid()) + ".upload_job"), job_json({clean}));
  EXPECT_EQ(child.received(), SIGUSR2) << d.log();
  EXPECT_TRUE(d.alive());
}

// A sensor agent that no longer accepts connections (its backlog full): the announcement gives
// up after a short time with a warning, and the daemon goes on with the next jobs.
TEST(Resident, ASensorThatStopsAcceptingDoesNotHoldTheLoop) {
  Spool s;
  Listener sensor(s.t.path() / "sensor.sock", 0);
  Daemon d(s.base("0"), s.t.path() / "log");
  ASSERT_TRUE(d.wait_for("Starting resident mode event loop")) << d.log();
  const auto shell = s.t.write("www/up.php", kShell);
  for (const char* id : {"m0", "m1", "m2"}) {
    put_job(s.notifies() / (std::string(id) + ".notify_job"), job_json({shell}));
    ASSERT_TRUE(d.wait_for(fmt::format("{}.notify_job\" -> 1 malware found", id))) << d.log();
  }
  EXPECT_NE(d.log().find("Failed to notify sensor socket: "), std::string::npos) << d.log();
  SignalChild child;
  put_job(s.uploads() / (std::to_string(child.pid()) + ".upload_job"), job_json({shell}));
  EXPECT_EQ(child.received(), SIGUSR1) << d.log();
}

// Slow files for a notify job: each takes the interpreter some tenths of a second (with
// --deobfuscate) and is clean.
std::vector<fs::path> slow_files(const TempDir& t, const std::string& dir, int n) {
  std::vector<fs::path> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(t.write(fmt::format("{}/s{}.php", dir, i),
                          fmt::format("<?php $s = '{}'; for ($i = 0; ; $i++) {{ $s = md5($s . $i); "
                                      "}} eval(\"echo 1;\");\n",
                                      i)));
  }
  return out;
}

// The submitter hands in a new job under the name of one still being served: both are served,
// and only the file read is deleted. A job taken out of its name by a daemon that died is
// served by the next one.
TEST(Resident, ANotifyJobUnderANameInUseIsServedAndATakenJobSurvivesARestart) {
  Spool s;
  const auto shell = s.t.write("www/z.php", kShell);
  const auto slow = slow_files(s.t, "slow", 6);
  auto args = s.base("0");
  args.insert(args.end(), {"--deobfuscate", "--resident-max-files", "2"});
  {
    Daemon d(args, s.t.path() / "log");
    ASSERT_TRUE(d.wait_for("Starting resident mode event loop")) << d.log();
    put_job(s.notifies() / "same.notify_job", job_json(slow));
    ASSERT_TRUE(d.wait_for("Processing notify job")) << d.log();
    put_job(s.notifies() / "same.notify_job", job_json({shell}));
    ASSERT_TRUE(d.wait_for("same.notify_job\" -> 1 malware found", 60s)) << d.log();
    const std::string log = d.log();
    EXPECT_LT(log.find("same.notify_job\" -> Clean"), log.find("-> 1 malware found")) << log;
    EXPECT_TRUE(fs::is_empty(s.notifies())) << log;
  }
  {
    Daemon d(args, s.t.path() / "log2");
    ASSERT_TRUE(d.wait_for("Starting resident mode event loop")) << d.log();
    put_job(s.notifies() / "again.notify_job", job_json(slow));
    ASSERT_TRUE(d.wait_for("Processing notify job")) << d.log();
    ::kill(d.pid(), SIGKILL);
    ASSERT_TRUE(d.wait_exit(10s));
  }
  Daemon d(args, s.t.path() / "log3");
  ASSERT_TRUE(d.wait_for("again.notify_job\" -> Clean", 60s)) << d.log();
  EXPECT_NE(d.log().find("Loaded 1 existing jobs (0 upload, 1 notify)"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(s.notifies())) << d.log();
}

// A second upload job handed in under the name of one still being scanned is served too: the
// submitter gets both verdicts, the first job's first, and only the file read is deleted.
TEST(Resident, AnUploadJobUnderANameInUseIsServedToo) {
  Spool s;
  const auto shell = s.t.write("www/z.php", kShell);
  auto args = s.base("0");
  args.push_back("--deobfuscate");
  Daemon d(args, s.t.path() / "log");
  ASSERT_TRUE(d.wait_for("Starting resident mode event loop")) << d.log();
  SignalChild child(2);
  const auto name = s.uploads() / (std::to_string(child.pid()) + ".upload_job");
  put_job(name, job_json(slow_files(s.t, "slow", 6)));
  ASSERT_TRUE(d.wait_for("Processing upload job")) << d.log();
  put_job(name, job_json({shell}));
  ASSERT_EQ(d.log().find("Upload job completed"), std::string::npos) << "served too soon";
  // Both arrive close together, and a child that waits for both takes the lower number first
  // when both are pending: the log tells their order.
  std::vector<int> got{child.received(), child.received()};
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{SIGUSR1, SIGUSR2})) << d.log();
  ASSERT_TRUE(d.wait_for("Upload job completed", 20s, 2)) << d.log();
  const std::string log = d.log();
  EXPECT_LT(log.find(fmt::format("Upload job completed: \"{}\" -> Clean", name.string())),
            log.find(fmt::format("Upload job completed: \"{}\" -> Malware", name.string())))
      << log;
  EXPECT_TRUE(fs::is_empty(s.uploads())) << log;
}

// A job that ends every run serving it (here each run is killed while the job is scanned) is
// started again after one such end, but not for ever: the run after the third moves it to the
// rejected folder with a warning and serves the next job.
TEST(Resident, AJobThatEndsEveryRunServingItIsRejectedAfterThreeStarts) {
  for (const bool upload : {true, false}) {
    SCOPED_TRACE(upload ? "upload" : "notify");
    Spool s;
    s.make();
    auto args = s.base("0");
    args.push_back("--deobfuscate");
    SignalChild submitter;
    const fs::path dir = upload ? s.uploads() : s.notifies();
    const std::string name =
        upload ? std::to_string(submitter.pid()) + ".upload_job" : "loop.notify_job";
    const std::string processing = upload ? "Processing upload job" : "Processing notify job";
    put_job(dir / name, job_json(slow_files(s.t, "slow", 6)));
    for (int run = 1; run <= 3; ++run) {
      Daemon d(args, s.t.path() / fmt::format("log{}", run));
      ASSERT_TRUE(d.wait_for(processing)) << d.log();
      ::kill(d.pid(), SIGKILL);
      ASSERT_TRUE(d.wait_exit(10s));
    }
    Daemon d(args, s.t.path() / "log4");
    ASSERT_TRUE(d.wait_for("rejected/" + name)) << d.log();
    const std::string log = d.log();
    EXPECT_NE(log.find(fmt::format("\"{}\" was being served when each of the last 3 runs ended",
                                   (dir / name).string())),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(processing), std::string::npos) << log;
    EXPECT_TRUE(fs::exists(s.dir / "rejected" / name));
    const auto clean = s.t.write("www/ok.php", "<?php echo 'hello';\n");
    if (upload) {
      SignalChild next;
      put_job(s.uploads() / (std::to_string(next.pid()) + ".upload_job"), job_json({clean}));
      EXPECT_EQ(next.received(), SIGUSR2) << d.log();
      // The signal goes before the job file is removed.
      EXPECT_TRUE(d.wait_for("Upload job completed")) << d.log();
    } else {
      put_job(s.notifies() / "next.notify_job", job_json({clean}));
      EXPECT_TRUE(d.wait_for("next.notify_job\" -> Clean")) << d.log();
    }
    EXPECT_TRUE(fs::is_empty(dir)) << d.log();
  }
}

// A stop the operator asks for while a job is served, followed by a kill when the job outlasts
// the stop time-out (as a service manager or a container stop escalates), never counts against
// the job: after three such stops the job is still served from its start, and answered once.
TEST(Resident, AStopTheOperatorAskedForNeverCountsAgainstTheJob) {
  struct Case {
    const char* label;
    int stop;
    bool upload;
  };
  const Case kCases[] = {{"SIGTERM, upload job", SIGTERM, true},
                         {"SIGINT, notify job", SIGINT, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    Spool s;
    s.make();
    auto args = s.base("0");
    args.insert(args.end(), {"--deobfuscate", "--resident-max-files", "20"});
    SignalChild submitter(2);
    const fs::path dir = c.upload ? s.uploads() : s.notifies();
    const std::string name =
        c.upload ? std::to_string(submitter.pid()) + ".upload_job" : "long.notify_job";
    put_job(dir / name, job_json(slow_files(s.t, "slow", 2)));
    for (int run = 1; run <= 3; ++run) {
      Daemon d(args, s.t.path() / fmt::format("log{}", run));
      ASSERT_TRUE(d.wait_for(c.upload ? "Processing upload job" : "Processing notify job"))
          << d.log();
      ::kill(d.pid(), c.stop);
      ASSERT_TRUE(d.wait_for("Stop requested while job")) << d.log();
      ::kill(d.pid(), SIGKILL);
      ASSERT_TRUE(d.wait_exit(10s));
      // Taken out of its name, with no start counted.
      std::vector<std::string> left;
      for (const auto& e : fs::directory_iterator(dir))
        left.push_back(e.path().filename().string());
      EXPECT_EQ(left, (std::vector<std::string>{"." + name + ".0.taken"})) << d.log();
    }
    Daemon d(args, s.t.path() / "log4");
    if (c.upload) {
      EXPECT_EQ(submitter.received(), SIGUSR2) << d.log();
      ASSERT_TRUE(d.wait_for("Upload job completed")) << d.log();
      EXPECT_EQ(submitter.received(500), 0) << "answered twice";
    } else {
      ASSERT_TRUE(d.wait_for(name + "\" -> Clean", 60s)) << d.log();
    }
    EXPECT_EQ(d.log().find("rejected/"), std::string::npos) << d.log();
    EXPECT_TRUE(fs::is_empty(dir)) << d.log();
    EXPECT_TRUE(fs::is_empty(s.dir / "rejected")) << d.log();
  }
}

// SIGTERM while a job is served, once or twice: the job is finished and reported, the daemon
// exits 0, and the job queued behind it is not started; it waits, uncounted, for the next run.
TEST(Resident, AStopWhileAJobIsServedFinishesItAndStartsNoOther) {
  for (const int stops : {1, 2}) {
    SCOPED_TRACE(stops);
    Spool s;
    s.make();
    const auto shell = s.t.write("www/up.php", kShell);
    auto files = slow_files(s.t, "slow", 1);
    files.push_back(shell);
    put_job(s.notifies() / "a.notify_job", job_json(files));
    put_job(s.notifies() / "b.notify_job", job_json({shell}));
    auto args = s.base("0");
    args.push_back("--deobfuscate");
    {
      Daemon d(args, s.t.path() / "log");
      ASSERT_TRUE(d.wait_for("Processing notify job")) << d.log();
      for (int i = 0; i < stops; ++i) {
        ::kill(d.pid(), SIGTERM);
        std::this_thread::sleep_for(100ms);
      }
      ASSERT_TRUE(d.wait_exit(60s)) << d.log();
      EXPECT_EQ(d.exit_code(), 0) << d.log();
      const std::string log = d.log();
      EXPECT_EQ(occurrences(log, "Received shutdown signal"), static_cast<std::size_t>(stops))
          << log;
      EXPECT_EQ(occurrences(log, "Stop requested while job"), 1u) << log;
      EXPECT_NE(log.find("a.notify_job\" -> 1 malware found"), std::string::npos) << log;
      EXPECT_EQ(occurrences(log, "Processing notify job"), 1u) << log;
      EXPECT_FALSE(fs::exists(s.dir / "out/b.report"));
      std::vector<std::string> left;
      for (const auto& e : fs::directory_iterator(s.notifies()))
        left.push_back(e.path().filename().string());
      EXPECT_EQ(left, (std::vector<std::string>{".b.notify_job.0.taken"})) << log;
    }
    Daemon d(args, s.t.path() / "log2");
    ASSERT_TRUE(d.wait_for("b.notify_job\" -> 1 malware found")) << d.log();
    EXPECT_TRUE(fs::exists(s.dir / "out/b.report"));
  }
}

// A notify job whose report cannot be written (a folder stands at the report's path, as a full
// or read-only disk would refuse it) is no fault of the job: it stays queued with one warning,
// holds up no other job, is served again after a pause, and its finding arrives once the
// report can be written; a run stopped meanwhile leaves it to the next, which delivers it.
TEST(Resident, ANotifyJobWhoseReportCannotBeWrittenWaitsAndDeliversItsFindingLater) {
  Spool s;
  const auto shell = s.t.write("www/up.php", kShell);
  const auto clean = s.t.write("www/ok.php", "<?php echo 'hello';\n");
  const fs::path report = s.dir / "out/held.report";
  const std::string refused = "the report cannot be written; the job stays queued";
  {
    Listener sensor(s.t.path() / "sensor.sock");
    Daemon d(s.base("0"), s.t.path() / "log");
    ASSERT_TRUE(d.wait_for("Starting resident mode event loop")) << d.log();
    fs::create_directories(report / "blocker");
    put_job(s.notifies() / "held.notify_job", job_json({shell}));
    ASSERT_TRUE(d.wait_for(refused)) << d.log();
    put_job(s.notifies() / "other.notify_job", job_json({clean}));
    ASSERT_TRUE(d.wait_for("other.notify_job\" -> Clean")) << d.log();
    ASSERT_TRUE(d.wait_for("the report still cannot be written (attempt 2)")) << d.log();
    // Tried again after a pause that grows, not at once.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(occurrences(d.log(), "(attempt 3)"), 0u) << d.log();
    EXPECT_EQ(occurrences(d.log(), refused), 1u) << d.log();
    EXPECT_TRUE(fs::is_empty(s.dir / "rejected")) << d.log();
    fs::remove_all(report);
    ASSERT_TRUE(d.wait_for("held.notify_job\" -> 1 malware found")) << d.log();
    EXPECT_EQ(sensor.take(), "{\"method\": \"NOOP\"}\n") << d.log();
    const auto doc = nlohmann::json::parse(slurp(report), nullptr, false);
    ASSERT_TRUE(doc.is_object()) << d.log();
    EXPECT_EQ(doc["php_malware"].size(), 1u);
    EXPECT_TRUE(fs::is_empty(s.notifies())) << d.log();

    fs::remove(report);
    fs::create_directories(report / "blocker");
    put_job(s.notifies() / "held.notify_job", job_json({shell}));
    ASSERT_TRUE(d.wait_for(refused, 20s, 2)) << d.log();
    ::kill(d.pid(), SIGTERM);
    ASSERT_TRUE(d.wait_exit(10s)) << d.log();
    EXPECT_EQ(d.exit_code(), 0);
  }
  EXPECT_FALSE(fs::is_empty(s.notifies()));
  EXPECT_TRUE(fs::is_empty(s.dir / "rejected"));
  fs::remove_all(report);
  Daemon d(s.base("0"), s.t.path() / "log2");
  ASSERT_TRUE(d.wait_for("held.notify_job\" -> 1 malware found")) << d.log();
  const auto doc = nlohmann::json::parse(slurp(report), nullptr, false);
  ASSERT_TRUE(doc.is_object()) << d.log();
  EXPECT_EQ(doc["php_malware"].size(), 1u);
  EXPECT_TRUE(fs::is_empty(s.notifies())) << d.log();
}

// Many notify jobs with findings while no report can be written (a full disk, and a flood of
// changed files behind it): the findings that wait take a bounded share of the memory budget.
// Beyond it no further notify job is started, and the rest wait, scanned later; none is lost,
// and every finding arrives once reports can be written again.
TEST(Resident, FindingsWaitingForTheirReportsAreBoundedAndAllArriveLater) {
  Spool s;
  // Long names make each finding weigh more, so that few scans reach the bound.
  const std::string longer(250, 'd');
  const auto shell = s.t.write(fmt::format("{0}/{0}/{0}/{0}/a.php", longer), kShell);
  constexpr int kJobs = 16;
  constexpr int kEntries = 100;
  auto args = s.base("0");
  args.insert(args.end(), {"-m", "16M"});
  Daemon d(args, s.t.path() / "log");
  ASSERT_TRUE(d.wait_for("Starting resident mode event loop")) << d.log();
  const auto report = [&](int i) { return s.dir / "out" / fmt::format("b{:02}.report", i); };
  for (int i = 0; i < kJobs; ++i) fs::create_directories(report(i) / "blocker");
  const std::string content = job_json(std::vector<fs::path>(kEntries, shell));
  for (int i = 0; i < kJobs; ++i) {
    put_job(s.notifies() / fmt::format("b{:02}.notify_job", i), content);
  }
  ASSERT_TRUE(d.wait_for("no further notify job is started", 30s)) << d.log();
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(d.alive()) << d.log();
  const std::string refused = "but the report cannot be written";
  const std::size_t waiting = occurrences(d.log(), refused);
  EXPECT_GT(waiting, 0u);
  EXPECT_LT(waiting, static_cast<std::size_t>(kJobs)) << "every job holds its findings";

  for (int i = 0; i < kJobs; ++i) fs::remove_all(report(i));
  ASSERT_TRUE(d.wait_for(fmt::format("-> {} malware found", kEntries), 60s, kJobs)) << d.log();
  ASSERT_TRUE(d.alive()) << d.log();
  for (int i = 0; i < kJobs; ++i) {
    SCOPED_TRACE(i);
    const auto doc = nlohmann::json::parse(slurp(report(i)), nullptr, false);
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc["php_malware"].size(), static_cast<std::size_t>(kEntries));
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(occurrences(d.log(), fmt::format("-> {} malware found", kEntries)),
            static_cast<std::size_t>(kJobs));
  EXPECT_TRUE(fs::is_empty(s.notifies())) << d.log();
  EXPECT_TRUE(fs::is_empty(s.dir / "rejected")) << d.log();
}

// Long jobs served in slices hold the findings of their earlier slices and reach the same
// bound, again and again as they finish and others begin: one warning, and every job done.
TEST(Resident, LongJobsServedInSlicesReachTheBoundWithOneWarning) {
  Spool s;
  // Near the longest path, so that one slice of ten files holds enough to count.
  fs::path dir;
  for (int i = 0; i < 15; ++i) dir /= std::string(250, 'd');
  const auto shell = s.t.write((dir / "a.php").string(), kShell);
  constexpr int kJobs = 60;
  auto args = s.base("0");
  args.insert(args.end(), {"-m", "16M", "--resident-max-files", "10"});
  Daemon d(args, s.t.path() / "log");
  ASSERT_TRUE(d.wait_for("Starting resident mode event loop")) << d.log();
  const std::string content = job_json(std::vector<fs::path>(11, shell));
  for (int i = 0; i < kJobs; ++i) {
    put_job(s.notifies() / fmt::format("l{:02}.notify_job", i), content);
  }
  ASSERT_TRUE(d.wait_for("-> 11 malware found", 60s, kJobs)) << d.log();
  const std::string log = d.log();
  EXPECT_EQ(occurrences(log, "no further notify job is started"), 1u) << log;
  EXPECT_GT(occurrences(log, "KiB of findings again"), 0u) << "reached the bound once only";
  EXPECT_TRUE(fs::is_empty(s.notifies())) << log;
}

TEST(Resident, ANotifyJobWaitingBehindAnUploadIsNotCountedWhenTheRunEnds) {
  Spool s;
  s.make();
  auto args = s.base("0");
  args.insert(args.end(), {"--deobfuscate", "--resident-max-files", "2"});
  put_job(s.notifies() / "patient.notify_job", job_json(slow_files(s.t, "slow", 6)));
  const auto upload = job_json(slow_files(s.t, "up", 2));
  std::vector<std::unique_ptr<SignalChild>> submitters;
  for (int run = 1; run <= 3; ++run) {
    Daemon d(args, s.t.path() / fmt::format("log{}", run));
    // From the second run on, the upload job the last run ended in is served first.
    ASSERT_TRUE(d.wait_for("Processing notify job")) << d.log();
    submitters.push_back(std::make_unique<SignalChild>());
    put_job(s.uploads() / fmt::format("{}.upload_job", submitters.back()->pid()), upload);
    ASSERT_TRUE(d.wait_for("Processing upload job", 20s, run == 1 ? 1 : 2)) << d.log();
    ::kill(d.pid(), SIGKILL);
    ASSERT_TRUE(d.wait_exit(10s));
  }
  Daemon d(args, s.t.path() / "log4");
  ASSERT_TRUE(d.wait_for("patient.notify_job\" -> Clean", 60s)) << d.log();
  EXPECT_EQ(d.log().find("rejected/"), std::string::npos) << d.log();
  EXPECT_TRUE(fs::is_empty(s.notifies())) << d.log();
}

// A spool folder its owner could swap for a link: refused at start-up unless root or the
// daemon's user owns it.
TEST(Resident, RefusesASpoolFolderOwnedBySomeoneElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to nobody";
  for (const char* rel : {"", "in", "in/notify-jobs", "out"}) {
    SCOPED_TRACE(rel);
    Spool s;
    s.make();
    fs::create_directories(s.dir / "out");
    fs::permissions(s.dir / "out", fs::perms(0750));
    ASSERT_EQ(::chown((s.dir / rel).c_str(), 65534, 65534), 0);
    Daemon d(s.base("1"), s.t.path() / "log");
    ASSERT_TRUE(d.wait_exit(20s));
    EXPECT_EQ(d.exit_code(), 3) << d.log();
    EXPECT_NE(d.log().find("is owned by uid 65534, neither root nor the daemon's user"),
              std::string::npos)
        << d.log();
  }
}

// Upload files that no scan can vouch for give the Error verdict; a notify job name with a line
// feed cannot forge a log line.
TEST(Resident, UnscannableUploadsAreErrorsAndJobNamesAreQuoted) {
  Spool s;
  Daemon d(s.base("0"), s.t.path() / "log");
  ASSERT_TRUE(d.wait_for("Starting resident mode event loop")) << d.log();
  const fs::path fifo = s.t.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& f : {fifo, fs::path("/dev/zero")}) {
    SignalChild child;
    const auto job = s.uploads() / (std::to_string(child.pid()) + ".upload_job");
    put_job(job, job_json({f}));
    EXPECT_EQ(child.received(), SIGUSR2) << d.log();
    EXPECT_TRUE(d.wait_for(fmt::format("Upload job completed: \"{}\" -> Error", job.string())))
        << d.log();
  }
  const auto clean = s.t.write("www/ok.php", "<?php echo 'hello';\n");
  put_job(s.notifies() / "x\nFORGED line.notify_job", job_json({clean}));
  ASSERT_TRUE(d.wait_for("Notify job \"x\\nFORGED line\": 1 files scanned, clean")) << d.log();
  for (const auto& line : lines_of(d.log())) EXPECT_NE(line.rfind("FORGED", 0), 0u) << line;
}

// The service manager's notification socket, read on a thread of its own as the manager does;
// it notes when each WATCHDOG=1 arrives.
class NotifySocket {
 public:
  using Time = std::chrono::steady_clock::time_point;
  explicit NotifySocket(const fs::path& path) {
    fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    reader_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 20) != 1) continue;
        char buf[256];
        const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
        if (n <= 0) continue;
        std::lock_guard lock(mu_);
        if (std::string(buf, static_cast<size_t>(n)) == "WATCHDOG=1") {
          pings_.push_back(std::chrono::steady_clock::now());
        }
      }
    });
  }
  ~NotifySocket() {
    stop_ = true;
    reader_.join();
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  // The longest stretch between `from` and `to` without a WATCHDOG=1.
  std::chrono::milliseconds longest_silence(Time from, Time to) const {
    std::lock_guard lock(mu_);
    Time last = from;
    std::chrono::steady_clock::duration longest{0};
    for (const Time t : pings_) {
      if (t < from) continue;
      if (t > to) break;
      longest = std::max(longest, t - last);
      last = t;
    }
    longest = std::max(longest, to - last);
    return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
  }

 private:
  utils::UniqueFd fd_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<Time> pings_;
  std::thread reader_;
};

constexpr auto kWatchdog = 4s;

// A ZIP archive of six clean entries that each keep the interpreter busy until its time
// budget ends (two seconds): scanned whole, it takes far longer than the watchdog's interval.
std::string slow_archive() {
  std::vector<test_support::zip::Entry> entries;
  for (int i = 0; i < 6; ++i) {
    const std::string php = fmt::format(
        "<?php $s = 'z{}'; for ($i = 0; ; $i++) {{ $s = substr(str_repeat(md5($s . $i), 2000), "
        "0, 64000); }} eval(\"echo 1;\");\n",
        i);
    entries.emplace_back(fmt::format("e{}.php", i), 0, php, php);
  }
  return test_support::zip::build(entries);
}

// Under a 4 s service watchdog, a notify job of one slow ZIP archive keeps the watchdog fed
// from start to end (the loop shows it is alive between entries), and an upload job handed in
// while an archive is scanned is served before the archive is finished.
TEST(Resident, ArchiveEntriesKeepTheWatchdogFedAndYieldToUploads) {
  Spool s;
  NotifySocket manager(s.t.path() / "notify.sock");
  const auto zip = s.t.write("www/slow.zip", slow_archive());
  auto args = s.base("0");
  args.insert(args.end(), {"--scan-archive", "--deobfuscate"});
  Daemon d(args, s.t.path() / "log",
           {{"NOTIFY_SOCKET", (s.t.path() / "notify.sock").string()},
            {"WATCHDOG_USEC", std::to_string(std::chrono::microseconds(kWatchdog).count())}});
  ASSERT_TRUE(d.wait_for("Starting resident mode event loop")) << d.log();
  const auto start = std::chrono::steady_clock::now();
  put_job(s.notifies() / "whole.notify_job", job_json({zip}));
  ASSERT_TRUE(d.wait_for("whole.notify_job\" -> Clean", 120s)) << d.log();
  const auto end = std::chrono::steady_clock::now();
  // Long enough to show the silence of a loop that hangs in the archive.
  EXPECT_GT(end - start, 2 * kWatchdog);
  EXPECT_LT(manager.longest_silence(start, end), kWatchdog) << d.log();

  put_job(s.notifies() / "cut.notify_job", job_json({zip}));
  ASSERT_TRUE(d.wait_for("Scanning ZIP archive", 20s, 2)) << d.log();
  const auto shell = s.t.write("www/up.php", kShell);
  SignalChild child;
  put_job(s.uploads() / (std::to_string(child.pid()) + ".upload_job"), job_json({shell}));
  EXPECT_EQ(child.received(), SIGUSR1) << d.log();
  const std::string log = d.log();
  EXPECT_EQ(log.find("cut.notify_job\" -> Clean"), std::string::npos) << log;
  EXPECT_NE(log.find("interrupted after"), std::string::npos) << log;
  ::kill(d.pid(), SIGKILL);
  ASSERT_TRUE(d.wait_exit(10s));
}

// A hash-check service that answers only after 12 s: inside the daemon the request gives up
// well within the 4 s service watchdog, which stays fed, and the job completes.
TEST(Resident, ASlowHashCheckServiceDoesNotStarveTheWatchdog) {
  Spool s;
  NotifySocket manager(s.t.path() / "notify.sock");
  test_support::HttpServer server;
  server.set_default({200, "{}", {}, 12s, false});
  const auto clean = s.t.write("www/ok.php", "<?php echo 'hello';\n");
  auto args = s.base("0");
  args.insert(args.end(), {"--cloud-assist", "e2e-token"});
  Daemon d(args, s.t.path() / "log",
           {{"NOTIFY_SOCKET", (s.t.path() / "notify.sock").string()},
            {"WATCHDOG_USEC", std::to_string(std::chrono::microseconds(kWatchdog).count())},
            {"QUORVANE_CLOUD_HASH_URL", server.url("/api/hashes/check")},
            {"QUORVANE_FEATURE_FLAGS", (s.t.path() / "no-flags.json").string()}});
  ASSERT_TRUE(d.wait_for("Starting resident mode event loop")) << d.log();
  const auto start = std::chrono::steady_clock::now();
  put_job(s.notifies() / "n.notify_job", job_json({clean}));
  ASSERT_TRUE(d.wait_for("n.notify_job\" -> Clean", 60s)) << d.log();
  const auto end = std::chrono::steady_clock::now();
  EXPECT_GE(server.request_count(), 1u) << d.log();
  EXPECT_LT(manager.longest_silence(start, end), kWatchdog) << d.log();
}

// Before it asks, the hash check reads every file of the pass up to its limit for executables
// (100 MiB); a list of large executables (one sparse file, named again and again) takes longer
// to hash than the watchdog's interval, and the loop shows it is alive between the files.
TEST(Resident, HashingLargeFilesForTheHashCheckKeepsTheWatchdogFed) {
  Spool s;
  NotifySocket manager(s.t.path() / "notify.sock");
  test_support::HttpServer server;
  server.set_default({200, R"({"status":"ok"})"});
  const auto elf = s.t.write("www/big.bin", std::string(1, '\x7f') + "ELF");
  fs::resize_file(elf, 100u << 20);
  auto args = s.base("0");
  args.insert(args.end(), {"--cloud-assist", "e2e-token"});
  constexpr auto kShort = 2s;
  Daemon d(args, s.t.path() / "log",
           {{"NOTIFY_SOCKET", (s.t.path() / "notify.sock").string()},
            {"WATCHDOG_USEC", std::to_string(std::chrono::microseconds(kShort).count())},
            {"QUORVANE_CLOUD_HASH_URL", server.url("/api/hashes/check")},
            {"QUORVANE_FEATURE_FLAGS", (s.t.path() / "no-flags.json").string()}});
  ASSERT_TRUE(d.wait_for("Starting resident mode event loop")) << d.log();
  const auto start = std::chrono::steady_clock::now();
  put_job(s.notifies() / "big.notify_job", job_json(std::vector<fs::path>(30, elf)));
  ASSERT_TRUE(d.wait_for("big.notify_job\" -> Clean", 120s)) << d.log();
  const auto end = std::chrono::steady_clock::now();
  EXPECT_EQ(server.request_count(), 1u) << d.log();
  EXPECT_LT(manager.longest_silence(start, end), kShort) << d.log();
}

// A pass over thousands of files asks the hash-check service once per thousand hashes. Each
// answer comes just within the request's time-out, so the requests together last longer than
// the watchdog's interval: the loop shows it is alive between them, and an upload job handed in
// meanwhile ends the requests and is served first.
TEST(Resident, ManyHashCheckRequestsInOnePassKeepTheWatchdogFed) {
  Spool s;
  NotifySocket manager(s.t.path() / "notify.sock");
  test_support::HttpServer server;
  server.set_default({200, R"({"status":"ok"})", {}, 1800ms, false});
  std::vector<fs::path> files;
  for (int i = 0; i < 4500; ++i) {
    files.push_back(s.t.write(fmt::format("www/f{}.php", i), "<?php echo 1;\n"));
  }
  auto args = s.base("0");
  args.insert(args.end(), {"--cloud-assist", "e2e-token", "--resident-max-files", "10000"});
  Daemon d(args, s.t.path() / "log",
           {{"NOTIFY_SOCKET", (s.t.path() / "notify.sock").string()},
            {"WATCHDOG_USEC", std::to_string(std::chrono::microseconds(kWatchdog).count())},
            {"QUORVANE_CLOUD_HASH_URL", server.url("/api/hashes/check")},
            {"QUORVANE_FEATURE_FLAGS", (s.t.path() / "no-flags.json").string()}});
  ASSERT_TRUE(d.wait_for("Starting resident mode event loop")) << d.log();
  const auto start = std::chrono::steady_clock::now();
  put_job(s.notifies() / "many.notify_job", job_json(files));
  ASSERT_TRUE(d.wait_for("many.notify_job\" -> Clean", 60s)) << d.log();
  const auto end = std::chrono::steady_clock::now();
  EXPECT_EQ(server.request_count(), 5u) << d.log();
  EXPECT_LT(manager.longest_silence(start, end), kWatchdog) << d.log();

  put_job(s.notifies() / "cut.notify_job", job_json(files));
  ASSERT_TRUE(server.wait_for_requests(6, 20s)) << d.log();
  const auto shell = s.t.write("www/up.php", kShell);
  SignalChild child;
  const auto handed_in = std::chrono::steady_clock::now();
  put_job(s.uploads() / (std::to_string(child.pid()) + ".upload_job"), job_json({shell}));
  EXPECT_EQ(child.received(), SIGUSR1) << d.log();
  // Served once the request under way is answered, not after the remaining ones.
  EXPECT_LT(std::chrono::steady_clock::now() - handed_in, kWatchdog) << d.log();
  EXPECT_NE(d.log().find("interrupted"), std::string::npos) << d.log();
  ::kill(d.pid(), SIGKILL);
  ASSERT_TRUE(d.wait_exit(10s));
}
// A hash-check answer under the body cap that a reader of the whole document would need many
// times its size to hold fails its request like a malformed one: at a small budget the notify
// job is scanned locally, reported, and the daemon goes on.
TEST(Resident, AHostileHashCheckAnswerUnderTheBodyCapLeavesTheNotifyJobToTheLocalScan) {
  for (const auto& c : test_support::hostile_hash_check_answers()) {
    SCOPED_TRACE(c.name);
    Spool s;
    test_support::HttpServer server;
    server.set_default({200, c.body});
    Listener sensor(s.t.path() / "sensor.sock");
    const auto shell = s.t.write("www/up.php", kShell);
    auto args = s.base("0");
    args.insert(args.end(), {"--cloud-assist", "T", "--memory", "128M"});
    Daemon d(args, s.t.path() / "log",
             {{"QUORVANE_CLOUD_HASH_URL", server.url("/api/hashes/check")},
              {"QUORVANE_FEATURE_FLAGS", (s.t.path() / "no-flags.json").string()}});
    ASSERT_TRUE(d.wait_for("Starting resident mode event loop")) << d.log();
    put_job(s.notifies() / "n1.notify_job", job_json({shell}));
    EXPECT_TRUE(d.wait_for("Notify job completed")) << d.log();
    const std::string log = d.log();
    EXPECT_NE(log.find("CloudScan: Failed to parse API response: "), std::string::npos) << log;
    EXPECT_EQ(log.find("FATAL"), std::string::npos) << log;
    const auto doc = nlohmann::json::parse(slurp(s.dir / "out/n1.report"), nullptr, false);
    EXPECT_TRUE(doc.is_object() && doc["php_malware"].size() == 1u) << log;
    ::kill(d.pid(), SIGINT);
    ASSERT_TRUE(d.wait_exit(10s));
    EXPECT_EQ(d.exit_code(), 0);
  }
}
}  // namespace
}  // namespace e2e
