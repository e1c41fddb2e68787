// The service manager's notification protocol (readiness, stopping, the watchdog) and socket
// activation. Without the variables every operation does nothing. Owned by the daemon thread;
// the watchdog thread gets its own duplicate of the socket.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "utils/fd.hpp"

namespace resident::systemd {

// When the daemon loop last showed it is alive (steady-clock nanoseconds). The watchdog thread
// feeds the service manager only while this is younger than the watchdog interval, so a job
// that hangs lets the manager restart the daemon.
using Heartbeat = std::atomic<std::int64_t>;
std::int64_t now_ns();

class SystemdIntegration {
 public:
  // Reads NOTIFY_SOCKET, LISTEN_PID, LISTEN_FDS and WATCHDOG_USEC. Never fails.
  static SystemdIntegration create();
  SystemdIntegration(SystemdIntegration&&) noexcept;
  SystemdIntegration& operator=(SystemdIntegration&&) = delete;
  ~SystemdIntegration();

  void notify_ready() { send_notify("READY=1"); }
  void notify_stopping() { send_notify("STOPPING=1"); }
  void send_notify(std::string_view message);
  // WATCHDOG=1 once half the interval has passed since the last one.
  void keepalive();
  // The "qv-watchdog" thread, or nothing (not enabled, interval 0, no socket, no thread).
  // Requires: `shutdown` and `heartbeat` outlive the thread (it ends once shutdown is set).
  std::optional<std::thread> spawn_watchdog_thread(std::shared_ptr<std::atomic<bool>> shutdown,
                                                   std::shared_ptr<Heartbeat> heartbeat);

  bool enabled() const noexcept { return enabled_; }
  std::uint64_t watchdog_usec() const noexcept { return watchdog_usec_; }
  std::optional<int> activation_fd() const noexcept { return activation_fd_; }
  bool has_notify_socket() const noexcept { return static_cast<bool>(notify_fd_); }

  // The watchdog thread's tick for an interval: half of it, within 50 ms .. 500 ms.
  static std::chrono::microseconds tick_for(std::uint64_t watchdog_usec);

 private:
  SystemdIntegration() = default;

  std::optional<int> activation_fd_;
  std::chrono::steady_clock::time_point last_keepalive_ = std::chrono::steady_clock::now();
  std::uint64_t watchdog_usec_ = 1'000'000;
  utils::UniqueFd notify_fd_;
  bool enabled_ = false;
};

// WATCHDOG_USEC as the service manager set it, read as SystemdIntegration::create reads it;
// none when unset or unparsable.
std::optional<std::uint64_t> watchdog_usec_from_env();

// Reads what is immediately readable from `fd` and drops it; never waits, never closes.
void drain_fd(int fd);

}  // namespace resident::systemd
