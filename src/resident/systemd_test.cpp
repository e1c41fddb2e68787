// The notification protocol against datagram sockets bound by the test (a path and an
// abstract name), and the statistics reporter against a loopback HTTP server.
#include "resident/systemd.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "resident/scan_fn.hpp"
#include "resident/stats_reporter.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "utils/fd.hpp"

namespace resident {
namespace {

using systemd::SystemdIntegration;

// A bound datagram socket collecting messages; `name` starting with '@' is abstract.
class DgramSink {
 public:
  // Binding happens here, so a test must build its sink before anything sends to that name;
  // datagrams then queue in the socket until collect() reads them.
  explicit DgramSink(const std::string& name) {
    fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    socklen_t len = 0;
    // The '@' stands for the leading zero byte of an abstract address: sun_path[0] keeps its zero
    // and the rest of the name follows it.
    if (name[0] == '@') {
      std::memcpy(a.sun_path + 1, name.data() + 1, name.size() - 1);
      // Each byte within the length belongs to an abstract name, so padding would make it a
      // different one. For "@ab" the length is the offset of sun_path plus 3: the zero byte, 'a'
      // and 'b'.
      len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    } else {
      // Copying at most one byte less than the array leaves the last zero of the cleared struct as
      // terminator.
      std::strncpy(a.sun_path, name.c_str(), sizeof a.sun_path - 1);
      len = sizeof a;
    }
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
  }
  // Messages arriving within `ms`.
  std::vector<std::string> collect(int ms) {
    std::vector<std::string> out;
    // One deadline covers the whole call, so a steady stream of messages cannot stretch it;
    // without errors the call lasts about the full `ms`, even when messages come early.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
      // The cast drops fractions of a millisecond, so the last partial one ends the loop. A
      // negative value must not reach poll(), which would then wait without limit.
      if (left <= 0) break;
      pollfd p{fd_.get(), POLLIN, 0};
      // Both a time-out (0) and an error (-1) end the collection with what has arrived so far.
      if (::poll(&p, 1, static_cast<int>(left)) != 1) break;
      char buf[256];
      // One recv() takes exactly one datagram, so two messages sent back to back stay two entries.
      const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n > 0) out.emplace_back(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  utils::UniqueFd fd_;
};

// Sets the variables for one test and clears them afterwards.
struct Env {
  explicit Env(std::initializer_list<std::pair<const char*, std::string>> vars) {
    // All four are cleared first, so values inherited from the environment of the test run cannot
    // leak into a case that leaves them out.
    for (const char* n : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "LISTEN_PID", "LISTEN_FDS"}) {
      ::unsetenv(n);
    }
    for (const auto& [k, v] : vars) ::setenv(k, v.c_str(), 1);
  }
  // The variables end up unset, not restored to earlier values. SystemdIntegration::create() has
  // to run while this object lives.
  ~Env() {
    for (const char* n : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "LISTEN_PID", "LISTEN_FDS"}) {
      ::unsetenv(n);
    }
  }
};

TEST(Systemd, NothingWithoutTheVariables) {
  Env env({});
  auto s = SystemdIntegration::create();
  EXPECT_FALSE(s.enabled());
  EXPECT_EQ(s.watchdog_usec(), 1'000'000u);
  s.notify_ready();
  s.keepalive();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  EXPECT_FALSE(s.spawn_watchdog_thread(flag, std::make_shared<systemd::Heartbeat>(0)));
}

TEST(Systemd, ReadyAndStoppingReachPathAndAbstractSockets) {
  test_support::TempDir t;
  // Abstract names live outside the temporary directory, so the process id keeps concurrent test
  // runs apart.
  const std::string abstract = "@qv-test-notify-" + std::to_string(::getpid());
  for (const std::string& name : {(t / "notify.sock").string(), abstract}) {
    SCOPED_TRACE(name);
    DgramSink sink(name);
    Env env({{"NOTIFY_SOCKET", name}});
    auto s = SystemdIntegration::create();
    EXPECT_TRUE(s.enabled());
    s.notify_ready();
    s.notify_stopping();
    EXPECT_EQ(sink.collect(300), (std::vector<std::string>{"READY=1", "STOPPING=1"}));
  }
}

TEST(Systemd, WatchdogTicks) {
  struct Case {
    std::uint64_t usec;
    std::int64_t tick_us;
  };
  // Half of 100000 is 50000, exactly the lower bound; half of 30000000 is 15 s, held at 500 ms;
  // half of 60000 is 30000, raised to 50000; half of 1000000 is exactly the upper bound.
  for (const auto& c :
       {Case{100000, 50000}, Case{30000000, 500000}, Case{60000, 50000}, Case{1000000, 500000}}) {
    EXPECT_EQ(SystemdIntegration::tick_for(c.usec).count(), c.tick_us) << c.usec;
  }
  // Activation: only for this process, digits with an optional '+'.
  struct Act {
    std::string pid, fds;
    bool active;
  };
  const std::string self = std::to_string(::getpid());
  // The refused cases each break one condition: no descriptors passed, trailing text after the
  // digits, and a process id meant for another process.
  for (const auto& a : {Act{self, "1", true}, Act{"+" + self, "+2", true}, Act{self, "0", false},
                        Act{self, "1x", false}, Act{"1", "1", false}}) {
    Env env({{"LISTEN_PID", a.pid}, {"LISTEN_FDS", a.fds}});
    EXPECT_EQ(SystemdIntegration::create().activation_fd().has_value(), a.active)
        << a.pid << " " << a.fds;
  }
}

TEST(Systemd, WatchdogThreadFeedsOnlyWhileTheLoopBeats) {
  test_support::TempDir t;
  const std::string name = (t / "wd.sock").string();
  DgramSink sink(name);
  Env env({{"NOTIFY_SOCKET", name}, {"WATCHDOG_USEC", "100000"}});
  auto s = SystemdIntegration::create();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // The heartbeat starts fresh, so the loop counts as alive from the thread's first tick.
  auto beat = std::make_shared<systemd::Heartbeat>(systemd::now_ns());
  test_support::LogCapture log;
  auto th = s.spawn_watchdog_thread(flag, beat);
  ASSERT_TRUE(th.has_value());
  EXPECT_TRUE(log.contains("qv-watchdog thread spawned: half_interval=50ms, tick=50ms"));
  // Beating for ~600 ms: several WATCHDOG=1.
  std::vector<std::string> fed;
  // collect() doubles as the pause between beats: 12 rounds of 50 ms, each beat well inside the
  // 100 ms interval.
  for (int i = 0; i < 12; ++i) {
    beat->store(systemd::now_ns());
    for (auto& m : sink.collect(50)) fed.push_back(m);
  }
  // A 50 ms tick leaves room for about twelve messages; the low bound tolerates a slow machine.
  EXPECT_GE(fed.size(), 3u);
  for (const auto& m : fed) EXPECT_EQ(m, "WATCHDOG=1");
  // A loop stuck in a job: after the interval nothing more arrives.
  sink.collect(250);
  // The 250 ms drained just before outlast the 100 ms interval plus a tick, so messages sent while
  // the last beat was still young are already gone.
  EXPECT_TRUE(sink.collect(500).empty());
  EXPECT_TRUE(log.contains("not feeding the watchdog"));
  // The flag must be set before the join, as the thread ends only on shutdown; destroying it
  // unjoined would terminate the process.
  flag->store(true);
  th->join();
}

TEST(Systemd, ZeroIntervalMeansKeepaliveFromTheLoop) {
  test_support::TempDir t;
  const std::string name = (t / "wd0.sock").string();
  DgramSink sink(name);
  Env env({{"NOTIFY_SOCKET", name}, {"WATCHDOG_USEC", "0"}});
  auto s = SystemdIntegration::create();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  EXPECT_FALSE(s.spawn_watchdog_thread(flag, std::make_shared<systemd::Heartbeat>(0)));
  // Half of a zero interval is zero, so two calls in a row both send.
  s.keepalive();
  s.keepalive();
  EXPECT_EQ(sink.collect(200), (std::vector<std::string>{"WATCHDOG=1", "WATCHDOG=1"}));
}

// The daemon's hash-check time-out ends well before the service watchdog would give up.
TEST(Systemd, HashCheckTimeoutStaysWithinTheWatchdog) {
  struct Case {
    std::optional<std::uint64_t> watchdog_usec;
    std::uint64_t secs;
  };
  // The expected values fit half the interval in whole seconds, held within 1 to 10: 4 s gives 2,
  // 30 s gives 15 and is cut to 10, 200 ms gives 0 and is raised to 1. Unset and zero both give
  // 10.
  for (const Case& c : {Case{std::nullopt, 10}, Case{0, 10}, Case{30'000'000, 10},
                        Case{4'000'000, 2}, Case{1'000'000, 1}, Case{200'000, 1}}) {
    EXPECT_EQ(cloud_timeout_secs(c.watchdog_usec), c.secs) << c.watchdog_usec.value_or(0);
  }
}

TEST(StatsReporter, PostsTheMessageInOrder) {
  test_support::HttpServer server;
  ::setenv(stats_reporter::kEndpointVariable, server.url("/api/send-message").c_str(), 1);
  // The endpoint is taken at creation: the variable is unset right afterwards, and the later sends
  // still reach the server.
  auto r =
      stats_reporter::StatsReporter::create("33.3.8", "db-9", std::chrono::steady_clock::now());
  ::unsetenv(stats_reporter::kEndpointVariable);
  ASSERT_TRUE(r.has_value());
  // The counters get distinct values, so two swapped fields in the payload would show up.
  ResidentStats stats;
  stats.upload_jobs = 4;
  stats.upload_latency_ms_total = 12345;
  stats.upload_files_scanned = 6;
  stats.notify_files_scanned = 9;
  stats.upload_latency_overflows = 1;
  proc_stats::ProcStats proc;
  proc.user_cpu_ticks = 11;
  proc.system_cpu_ticks = 12;
  proc.syscr = 13;
  proc.read_bytes = 14;
  proc.write_bytes = 15;
  proc.rss_kb = 16;
  proc.peak_rss_kb = 17;
  test_support::LogCapture log;
  EXPECT_TRUE(r->send(stats, proc));
  ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(5)));
  const auto req = server.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/send-message");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  // The ordered variant keeps the keys as they stand in the body; the plain json type would sort
  // them and hide a wrong order.
  const auto doc = nlohmann::ordered_json::parse(req.body);
  EXPECT_EQ(doc["method"], "TESMIRA_RESIDENT_STATS");
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc["payload"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "tesmira_version", "black_count", "cas_time", "files_notify", "files_upload",
                      "period", "read_bytes", "running_time", "signatures_version", "stime",
                      "syscr", "upload_job_latency_avg", "upload_job_latency_overflow", "utime",
                      "vmhwm", "vmrss", "white_count", "white_extended_count", "write_bytes"}));
  const auto& p = doc["payload"];
  // 12345 ms over 4 jobs is 3086.25 ms, which rounds to 3.09 s.
  EXPECT_EQ(p["upload_job_latency_avg"], 3.09);
  EXPECT_EQ(p["tesmira_version"], "33.3.8");
  EXPECT_EQ(p["signatures_version"], "db-9");
  EXPECT_EQ(p["files_notify"], 9);
  EXPECT_EQ(p["files_upload"], 6);
  EXPECT_EQ(p["upload_job_latency_overflow"], 1);
  EXPECT_EQ(p["utime"], 11);
  EXPECT_EQ(p["stime"], 12);
  EXPECT_EQ(p["syscr"], 13);
  EXPECT_EQ(p["read_bytes"], 14);
  EXPECT_EQ(p["write_bytes"], 15);
  EXPECT_EQ(p["vmrss"], 16);
  EXPECT_EQ(p["vmhwm"], 17);
  EXPECT_EQ(p["black_count"], 0);
  EXPECT_EQ(p["white_count"], 0);
  EXPECT_EQ(p["white_extended_count"], 0);
  EXPECT_TRUE(p["cas_time"].is_number_float());
  // A parsed 0 and 0.0 compare equal, so the raw text is searched to prove the decimal point was
  // written.
  EXPECT_NE(req.body.find("\"cas_time\":0.0"), std::string::npos);
  EXPECT_TRUE(log.contains("StatsReporter: sent stats (status=200 OK, response_bytes=2)"));

  // A 500 with a long body logs at most 200 bytes, cut before a split character.
  server.push(
      test_support::HttpReply(500, std::string(199, 'a') + "\xc3\xa9" + std::string(800, 'b')));
  // The result is true even for a 500, so it does not tell that the backend accepted the message;
  // only the log does.
  EXPECT_TRUE(r->send(stats, proc));
  EXPECT_TRUE(log.contains("StatsReporter: backend returned 500 Internal Server Error: " +
                           std::string(199, 'a')));
  // The two-byte character takes bytes 200 and 201. A plain cut at 200 would leave its first byte
  // dangling, so the logged text stops at 199.
  EXPECT_FALSE(log.contains(std::string(199, 'a') + "\xc3"));
}

TEST(StatsReporter, LatencyAverageAndRefusedEndpoints) {
  EXPECT_EQ(stats_reporter::latency_avg_secs(12345, 4), 3.09);
  EXPECT_EQ(stats_reporter::latency_avg_secs(1000, 3), 0.33);
  // With no jobs the average is zero instead of a division by zero.
  EXPECT_EQ(stats_reporter::latency_avg_secs(0, 0), 0.0);
  EXPECT_EQ(stats_reporter::latency_avg_secs(5, 1), 0.01);  // 0.005 rounds away from zero

  for (const char* url : {"", "http://stats.example.invalid/api/send-message"}) {
    ::setenv(stats_reporter::kEndpointVariable, url, 1);
    auto r = stats_reporter::StatsReporter::create("v", "d", std::chrono::steady_clock::now());
    ::unsetenv(stats_reporter::kEndpointVariable);
    // An endpoint that cannot be used still yields a reporter; the failure appears only in the log
    // when sending.
    ASSERT_TRUE(r.has_value());
    test_support::LogCapture log;
    EXPECT_TRUE(r->send(ResidentStats{}, proc_stats::ProcStats{}));
    EXPECT_TRUE(log.contains("StatsReporter: HTTP send failed: ")) << url;
  }
}

}  // namespace
}  // namespace resident
