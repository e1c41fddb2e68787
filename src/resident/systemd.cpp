/*
 * Connects the daemon to systemd: readiness and watchdog messages go out on the notify socket, and
 * an activation descriptor is drained when one was passed in. create reads the environment once
 * and fixes what is enabled. After that, keepalive feeds the watchdog from the caller's thread,
 * while spawn_watchdog_thread starts a thread that feeds it only as long as the shared heartbeat
 * stays fresh. That thread works on its own copy of the notify descriptor and stops through the
 * shared shutdown flag.
 */
#include "resident/systemd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "utils/log.hpp"
#include "utils/text.hpp"

namespace resident::systemd {
namespace {

constexpr const char* kTarget = "quorvane::resident::systemd";

// Unsigned decimal with an optional leading '+', no overflow.
std::optional<std::uint64_t> parse_unsigned(const char* text, std::uint64_t max) {
  if (text == nullptr) return std::nullopt;
  std::string_view s(text);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests v * 10 + d <= max without computing it. With max 4294967295 and v = 429496729, the
    // digit 5 passes, but 6 lowers the bound to 429496728 and is refused.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

utils::UniqueFd connect_notify_socket(const char* value) {
  if (value == nullptr || !utils::utf8_valid(value)) return utils::UniqueFd();
  const std::string_view v(value);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socklen_t len = 0;
  if (v.empty() || v.find('\0') != std::string_view::npos) return utils::UniqueFd();
  // A leading '@' means an abstract socket: its name starts with a zero byte and has no file. Each
  // byte within the length belongs to the name, so no terminator is counted: "@ab" takes 3 bytes,
  // while the path "/run/x" takes 6 plus its terminator.
  if (v[0] == '@') {
    if (v.size() > sizeof addr.sun_path) return utils::UniqueFd();
    addr.sun_path[0] = '\0';
    std::memcpy(addr.sun_path + 1, v.data() + 1, v.size() - 1);
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + v.size());
  } else {
    if (v.size() >= sizeof addr.sun_path) return utils::UniqueFd();
    std::memcpy(addr.sun_path, v.data(), v.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + v.size() + 1);
  }
  utils::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    return utils::UniqueFd();
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // Non-blocking, so that a full queue at the receiver cannot stall the sender.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return utils::UniqueFd();
  return fd;
}

std::string short_duration(std::chrono::microseconds d) {
  const auto us = d.count();
  // Picks the largest unit that divides evenly: 2000000 gives "2s", 500000 gives "500ms" and 1500
  // gives "1500us".
  if (us % 1'000'000 == 0) return std::to_string(us / 1'000'000) + "s";
  if (us % 1000 == 0) return std::to_string(us / 1000) + "ms";
  return std::to_string(us) + "us";
}

}  // namespace

// The watchdog thread subtracts the heartbeat from this value, so heartbeats must be stored from
// the same steady clock, in nanoseconds.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void drain_fd(int fd) {
  char buf[1024];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The zero time-out makes this a test, not a wait; reading only after it succeeds keeps a
    // blocking descriptor with no data from holding the caller.
    if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLIN | POLLHUP)) == 0) return;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // End of file or an error; going on would spin, as a closed peer keeps polling as ready.
    if (n <= 0) return;
  }
}

std::optional<std::uint64_t> watchdog_usec_from_env() {
  return parse_unsigned(std::getenv("WATCHDOG_USEC"), UINT64_MAX);
}

SystemdIntegration SystemdIntegration::create() {
  SystemdIntegration s;
  const char* notify = std::getenv("NOTIFY_SOCKET");
  s.notify_fd_ = connect_notify_socket(notify);
  if (s.notify_fd_) QV_DEBUG(kTarget, "Connected to NOTIFY_SOCKET: {}", notify);

  if (auto pid = parse_unsigned(std::getenv("LISTEN_PID"), UINT32_MAX)) {
    const auto self = static_cast<std::uint64_t>(::getpid());
    // A child process can inherit these variables; unless the pid matches, descriptor 3 is
    // something else and must not be read.
    if (*pid != self) {
      QV_DEBUG(kTarget, "LISTEN_PID mismatch: {} != {}", *pid, self);
    } else if (auto fds = parse_unsigned(std::getenv("LISTEN_FDS"), UINT32_MAX); fds && *fds > 0) {
      QV_DEBUG(kTarget, "Got {} activation file descriptors", *fds);
      // systemd passes descriptors from 3 upwards; only the first is used, however many were
      // announced.
      s.activation_fd_ = 3;
    }
  }
  if (auto usec = watchdog_usec_from_env()) s.watchdog_usec_ = *usec;
  // Either channel is enough, so enabled_ does not imply a notify socket, and users of notify_fd_
  // still have to test it.
  s.enabled_ = static_cast<bool>(s.notify_fd_) || s.activation_fd_.has_value();
  if (s.enabled_) {
    QV_DEBUG(kTarget, "systemd integration enabled: notify={}, activation_fd={}, watchdog={}us",
             s.notify_fd_ ? "true" : "false", s.activation_fd_ ? "Some(3)" : "None",
             s.watchdog_usec_);
  }
  s.last_keepalive_ = std::chrono::steady_clock::now();
  return s;
}

SystemdIntegration::SystemdIntegration(SystemdIntegration&& o) noexcept
    : activation_fd_(o.activation_fd_),
      last_keepalive_(o.last_keepalive_),
      watchdog_usec_(o.watchdog_usec_),
      notify_fd_(std::move(o.notify_fd_)),
      enabled_(o.enabled_) {}

SystemdIntegration::~SystemdIntegration() = default;

void SystemdIntegration::send_notify(std::string_view message) {
  if (!notify_fd_) return;
  if (::send(notify_fd_.get(), message.data(), message.size(), MSG_NOSIGNAL) < 0) {
    // A full queue drops the message without a warning.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    QV_WARN(kTarget, "Failed to send sd_notify: {}", utils::errno_text(errno));
    return;
  }
  QV_DEBUG(kTarget, "sd_notify: {}", message);
}

void SystemdIntegration::keepalive() {
  const auto half = std::chrono::microseconds(watchdog_usec_ / 2);
  // Feeding at half the interval leaves room for a late call: with 30 s, a message goes out at
  // most every 15 s. Calls in between return at once, so a loop may call this as often as it
  // likes.
  if (std::chrono::steady_clock::now() - last_keepalive_ < half) return;
  send_notify("WATCHDOG=1");
  if (activation_fd_) drain_fd(*activation_fd_);
  last_keepalive_ = std::chrono::steady_clock::now();
}

std::chrono::microseconds SystemdIntegration::tick_for(std::uint64_t watchdog_usec) {
  const std::uint64_t half = watchdog_usec / 2;
  // Half the interval, kept between 50 ms and 500 ms: 200 ms gives 100 ms, 60 ms is raised to 50
  // ms and 30 s is lowered to 500 ms. The upper bound also limits how long the thread sleeps
  // before it sees a shutdown.
  return std::chrono::microseconds(std::clamp<std::uint64_t>(half, 50'000, 500'000));
}

// Returns none when there is nothing to feed or the thread cannot start. Otherwise the caller owns
// the thread and must set `shutdown` and join it, since destroying a joinable std::thread ends the
// process.
std::optional<std::thread> SystemdIntegration::spawn_watchdog_thread(
    std::shared_ptr<std::atomic<bool>> shutdown, std::shared_ptr<Heartbeat> heartbeat) {
  if (!enabled_) return std::nullopt;
  if (watchdog_usec_ == 0) {
    QV_DEBUG(kTarget, "qv-watchdog: WATCHDOG_USEC is 0, not spawning thread");
    return std::nullopt;
  }
  if (!notify_fd_) return std::nullopt;
  // A duplicate lets the thread outlive this object or a move of it. The activation descriptor is
  // passed on as a bare number and has to stay open while the thread runs.
  utils::UniqueFd fd(::fcntl(notify_fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  const auto half = std::chrono::microseconds(watchdog_usec_ / 2);
  const auto tick = tick_for(watchdog_usec_);
  const auto stale_after = std::chrono::microseconds(watchdog_usec_);
  const auto activation = activation_fd_;
  try {
    // The thread owns its duplicate; it is closed when the thread ends (or when the thread
    // cannot be started).
    std::thread t([fd = std::move(fd), half, tick, stale_after, activation, shutdown, heartbeat] {
      pthread_setname_np(pthread_self(), "qv-watchdog");
      auto last = std::chrono::steady_clock::now();
      bool warned = false;
      for (;;) {
        if (shutdown->load()) {
          QV_INFO(kTarget, "qv-watchdog thread exiting (shutdown requested)");
          return;
        }
        std::this_thread::sleep_for(tick);
        if (std::chrono::steady_clock::now() - last < half) continue;
        const auto age = std::chrono::nanoseconds(now_ns() - heartbeat->load());
        // A heartbeat older than the full interval means the daemon loop hangs. Withholding the
        // message lets systemd's watchdog expire, which feeding from this thread regardless would
        // prevent.
        if (age > stale_after) {
          if (!warned) {
            QV_WARN(kTarget, "qv-watchdog: daemon loop silent for {}ms, not feeding the watchdog",
                    std::chrono::duration_cast<std::chrono::milliseconds>(age).count());
            warned = true;
          }
          // `last` is left alone, so the heartbeat is tested again on the next tick and feeding
          // resumes as soon as it is fresh. `warned` limits the log to one line per silence.
          continue;
        }
        warned = false;
        if (::send(fd.get(), "WATCHDOG=1", 10, MSG_NOSIGNAL) < 0 && errno != EAGAIN &&
            errno != EWOULDBLOCK) {
          QV_WARN(kTarget, "qv-watchdog: send failed: {}", utils::errno_text(errno));
        }
        if (activation) drain_fd(*activation);
        last = std::chrono::steady_clock::now();
      }
    });
    QV_DEBUG(kTarget, "qv-watchdog thread spawned: half_interval={}, tick={}", short_duration(half),
             short_duration(tick));
    return t;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace resident::systemd
