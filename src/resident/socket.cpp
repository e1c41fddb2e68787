/*
 * Wakes the host agent with one short message over a Unix stream socket. The call checks that the
 * socket exists, connects without blocking under a deadline, sends once and closes. It keeps no
 * state, so each call opens its own connection.
 */
#include "resident/socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "resident/limits.hpp"
#include "utils/fd.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace resident::socket {
namespace {
constexpr const char* kTarget = "quorvane::resident::socket";
}

utils::Result<void> notify_sensor_socket(const std::filesystem::path& path) {
  const std::string shown = utils::debug_quoted(path.native());
  struct stat st {};
  // A failed stat ends the call as a success before any descriptor is opened.
  if (::stat(path.c_str(), &st) != 0) {
    QV_DEBUG(kTarget, "Sensor socket {} does not exist, skipping notification", shown);
    return {};
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Uses >= to leave room for the terminating zero: with the 108 bytes Linux has, the longest path
  // is 107.
  if (path.native().size() >= sizeof addr.sun_path) {
    return std::unexpected(utils::Error("socket path too long"));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  // Non-blocking from the start: an agent that stopped accepting must not hold the daemon in
  // connect(). A full backlog answers EAGAIN at once; it is retried until the time-out.
  utils::UniqueFd conn(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!conn) return std::unexpected(utils::Error(utils::errno_text(errno)));
  const int fd = conn.get();
  const auto fail = [](int err) { return std::unexpected(utils::Error(utils::errno_text(err))); };
  const auto deadline = std::chrono::steady_clock::now() + limits::kSensorSocketTimeout;
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    // The connection is under way, so calling connect() again would not help; wait for the socket
    // to turn writable within what is left of the deadline.
    if (err == EINPROGRESS) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) {
        return fail(ETIMEDOUT);
      }
      int so = 0;
      socklen_t len = sizeof so;
      // Writable means only that the attempt ended, perhaps in failure; SO_ERROR holds its
      // outcome.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len) != 0) return fail(errno);
      if (so != 0) return fail(so);
      break;
    }
    // Only EAGAIN is worth another try. Once the deadline has passed it is reported as a time-out,
    // while other errors, such as a refused connection, return at once.
    if (err != EAGAIN || std::chrono::steady_clock::now() >= deadline) {
      return fail(err == EAGAIN ? ETIMEDOUT : err);
    }
    std::this_thread::sleep_for(limits::kSensorConnectRetry);
  }
  timeval tv{};
  tv.tv_sec = limits::kSensorSocketTimeout.count();
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return fail(errno);
  }
  // Without MSG_NOSIGNAL, an agent that has already hung up would raise SIGPIPE, which by default
  // ends the process.
  const ssize_t n = ::send(fd, kNoopMessage.data(), kNoopMessage.size(), MSG_NOSIGNAL);
  // Saved before the close below, which may overwrite errno.
  const int err = errno;
  // Closed before anything else: the agent reads the message to its end.
  conn.reset();
  if (n == static_cast<ssize_t>(kNoopMessage.size())) {
    QV_DEBUG(kTarget, "Sent to socket {}: {}", shown,
             kNoopMessage.substr(0, kNoopMessage.size() - 1));
    return {};
  }
  if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
    QV_DEBUG(kTarget, "Socket write would block, message may be pending");
    return {};
  }
  // errno means nothing after a partial send, so that case gets its own text.
  const std::string why = n < 0 ? utils::errno_text(err) : std::string("short write");
  QV_WARN(kTarget, "Failed to send to socket {}: {}", shown, why);
  return std::unexpected(utils::Error(why));
}

}  // namespace resident::socket
