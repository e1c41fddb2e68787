/*
 * Keeps the files by which another process can follow a scan: a pid file at the start and a done
 * marker at the end, followed by a JSON message to a Unix socket. create() checks the id, prepares
 * the work directory, removes old results and saves the pid. install_crash_handlers() then
 * arranges for the marker to be made on a fatal signal or std::terminate, and complete() makes it
 * on the normal way out. The signal side works from global variables that must be filled before a
 * handler is registered.
 */
#include "program/detached.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>

#include "report/report_file.hpp"
#include "utils/fd.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace program::detached {

// Fixed storage, so the signal handler can use the path without allocating memory or touching a
// std::string.
char CRASH_DONE_PATH[kCrashPathBuffer] = {};
// Zero means that no path has been stored, and the signal functions then leave the marker out.
std::atomic<std::size_t> CRASH_DONE_PATH_LEN{0};
// Set by the first crash signal and not reset, so a second one can be recognised.
std::atomic<bool> CRASH_HANDLER_ENTERED{false};

namespace {

// The log target of the module's first home, kept so that log filters keep matching.
constexpr const char* kTarget = "quorvane::scanner::detached";
// Bytes of /proc/self/status that the signal handler reads, on its own stack.
constexpr std::size_t kStatusBuffer = 4096;

std::string debug_path(const std::filesystem::path& p) { return utils::debug_quoted(p.native()); }

// ".." is refused anywhere, so "a..b" fails as well. The explicit length 3 is needed because the
// set contains a NUL byte, which would otherwise end it after the backslash. An empty id passes
// here; create() refuses it separately.
bool invalid_scan_id(std::string_view id) {
  return id.find("..") != std::string_view::npos ||
         id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos || id == ".";
}

// Creates `dir` and its missing parents with exactly kWorkDirMode; existing ones stay as they
// are.
std::error_code make_work_dir(const std::filesystem::path& dir) {
  // Grows the path one part at a time: for /a/b it tries /, /a and /a/b, and a part that already
  // exists just reports EEXIST.
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), kWorkDirMode) == 0) {
      // mkdir removes the umask bits from the mode, so the exact mode is set afterwards.
      if (::chmod(partial.c_str(), kWorkDirMode) != 0) return {errno, std::generic_category()};
      continue;
    }
    if (errno != EEXIST) return {errno, std::generic_category()};
  }
  // EEXIST is also the answer when the name belongs to a regular file, so the last part has to be
  // confirmed as a directory.
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return {errno, std::generic_category()};
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

std::error_code write_all(int fd, std::string_view bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    // write may accept fewer bytes than offered, so the loop goes on from the offset reached. An
    // interrupted call is repeated.
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::generic_category()};
    }
    off += static_cast<std::size_t>(n);
  }
  return {};
}

// A work file is made anew: whatever had its name (a stale file, or a link planted in the
// folder) is removed, never written through.
int create_fresh(const char* path) noexcept {
  // A missing file is the usual case and not a failure. errno is left for the caller to read.
  if (::unlink(path) != 0 && errno != ENOENT) return -1;
  // With O_EXCL the open fails if something has taken the name again since the unlink, instead of
  // opening it.
  return ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
}

std::expected<void, std::error_code> write_file(const std::filesystem::path& path,
                                                std::string_view bytes) {
  const int fd = create_fresh(path.c_str());
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::error_code ec;
  // The mode given to open is reduced by the umask; this sets it exactly.
  if (::fchmod(fd, kFileMode) != 0) ec = {errno, std::generic_category()};
  if (!ec) ec = write_all(fd, bytes);
  // close can report a write error that was delayed until then. It counts only if no earlier step
  // failed, so the first cause is the one returned.
  if (::close(fd) != 0 && !ec) ec = {errno, std::generic_category()};
  if (ec) return std::unexpected(ec);
  return {};
}

// Signal-safe output helpers.
void raw_write(const char* s, std::size_t n) {
  // Goes on after partial and interrupted writes. On another error the rest of the text is
  // dropped, since there is nowhere left to report it.
  while (n > 0) {
    const ssize_t w = ::write(STDERR_FILENO, s, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s += w;
    n -= static_cast<std::size_t>(w);
  }
}
void raw_write(const char* s) { raw_write(s, std::strlen(s)); }

// Never freed: the terminate handler may run while static objects are being destroyed.
const std::string* PANIC_DONE_PATH = nullptr;
// The handler that was active before ours, called after the marker step; null when there was none.
std::terminate_handler PREVIOUS_TERMINATE = nullptr;

// Runs when the process ends through std::terminate: an exception that nothing caught, or a
// failure inside exception handling. Recovered failures never get here.
[[noreturn]] void terminate_crash_handler() {
  const int fd = PANIC_DONE_PATH == nullptr ? -1 : create_fresh(PANIC_DONE_PATH->c_str());
  if (fd >= 0) {
    ::fchmod(fd, kFileMode);
    ::close(fd);
    raw_write("quorvane: panic in detached scan - created done marker\n");
  } else {
    // Kept before the first write, which may change errno.
    const int e = errno;
    raw_write("quorvane: failed to create done marker on panic: ");
    raw_write(std::strerror(e));
    raw_write("\n");
  }
  // The earlier handler normally ends the process; abort covers a missing one. abort raises
  // SIGABRT, so crash_signal_handler, if registered, runs as well and makes the marker anew.
  if (PREVIOUS_TERMINATE != nullptr) PREVIOUS_TERMINATE();
  std::abort();
}

}  // namespace

std::string completion_message(std::string_view scan_id) {
  std::string out = R"({"method":"MALWARE_SCAN_COMPLETE","scan_id":")";
  // The id may contain bytes that are not valid UTF-8 as well as quotes, so it is repaired and
  // escaped before it goes between the quotes. The id abc gives
  // {"method":"MALWARE_SCAN_COMPLETE","scan_id":"abc"} and a line feed.
  utils::append_json_escaped(out, utils::utf8_lossy(scan_id, utils::Utf8Repair::kPerByte));
  out += "\"}\n";
  return out;
}

// Leaves an empty file: its existence is the message, not its content.
std::expected<void, std::error_code> touch_file(const std::filesystem::path& path) {
  return write_file(path, {});
}

std::expected<DetachedMode, utils::Error> DetachedMode::create(
    std::string scan_id, std::optional<std::filesystem::path> work_root,
    std::optional<std::filesystem::path> sensor_socket,
    std::optional<std::filesystem::path> json_report,
    std::optional<std::filesystem::path> csv_report) {
  // "." would make the shared run root itself the work directory.
  if (invalid_scan_id(scan_id)) {
    return std::unexpected(utils::Error{
        "Invalid scan_id: must not contain path separators or traversal sequences", ""});
  }
  if (scan_id.empty()) {
    return std::unexpected(utils::Error{"Invalid scan_id: must not be empty", ""});
  }
  DetachedMode m;
  // The id contains no slash by now, so this adds exactly one directory below the root. An id
  // starting with a slash would have replaced the root altogether.
  m.work_dir = (work_root ? *work_root : std::filesystem::path(kDefaultWorkRoot)) / scan_id;
  if (const auto ec = make_work_dir(m.work_dir)) {
    return std::unexpected(
        utils::Error{fmt::format("Failed to create work directory: {}", debug_path(m.work_dir)),
                     utils::errno_text(ec.value())});
  }
  m.scan_id = std::move(scan_id);
  m.pid_file = m.work_dir / "pid";
  m.done_file = m.work_dir / "done";
  // A report path given by the caller is used as it is and may lie outside the work directory.
  m.json_report = json_report ? std::move(*json_report) : m.work_dir / "report.json";
  m.csv_report = csv_report ? std::move(*csv_report) : m.work_dir / "report.csv";
  m.sensor_socket =
      sensor_socket ? std::move(*sensor_socket) : std::filesystem::path(kDefaultSensorSocket);
  // An earlier run with the same id may have left its done marker here, which would make this run
  // look finished before it began. So the old files go before the new pid is written.
  if (auto cleared = m.clear_earlier_run(); !cleared) return std::unexpected(cleared.error());
  if (auto saved = m.save_pid(); !saved) return std::unexpected(saved.error());
  QV_INFO(kTarget, "Detached mode initialized: scan_id={}, workdir={}", m.scan_id,
          debug_path(m.work_dir));
  return m;
}

// Works on the fixed names inside the work directory. Reports at paths chosen by the caller are
// the business of clear_reports.
std::expected<void, utils::Error> DetachedMode::clear_earlier_run() const {
  // The marker goes first: from then on the host product waits, whatever else is left.
  for (const char* name : {"done", "report.json", "report.csv"}) {
    const std::filesystem::path p = work_dir / name;
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
      // Saved at once, because formatting the message may change errno.
      const int err = errno;
      return std::unexpected(
          utils::Error{fmt::format("Failed to remove the earlier run's {}", debug_path(p)),
                       utils::errno_text(err)});
    }
  }
  return {};
}

// Removes the reports at the paths really in use, whether default or chosen by the caller. A
// report that does not exist is fine.
std::expected<void, utils::Error> DetachedMode::clear_reports() const {
  for (const auto* p : {&json_report, &csv_report}) {
    // A pipe, device or stream name is written into, never replaced: nothing of an earlier
    // run stands there.
    if (report::writes_into(*p)) continue;
    if (::unlink(p->c_str()) != 0 && errno != ENOENT) {
      const int err = errno;
      return std::unexpected(
          utils::Error{fmt::format("Failed to remove the earlier report {}", debug_path(*p)),
                       utils::errno_text(err)});
    }
  }
  return {};
}

std::expected<void, utils::Error> DetachedMode::save_pid() const {
  const auto pid = ::getpid();
  // The file holds the bare decimal number with no line feed after it.
  if (auto w = write_file(pid_file, fmt::format("{}", pid)); !w) {
    return std::unexpected(
        utils::Error{fmt::format("Failed to write PID file: {}", debug_path(pid_file)),
                     utils::errno_text(w.error().value())});
  }
  QV_DEBUG(kTarget, "Saved PID {} to {}", pid, debug_path(pid_file));
  return {};
}

// Both handlers get the same marker path, so a waiting reader looks in one place whichever way the
// process dies.
void DetachedMode::install_crash_handlers() const {
  install_signal_crash_handler(done_file);
  install_panic_crash_handler(done_file);
  QV_INFO(kTarget, "Detached crash handlers installed (done={})", debug_path(done_file));
}

// Callable on an rvalue only, which marks it as the last use of the object. The marker comes
// before the message, so a receiver that reacts at once finds it in place. A failed notification
// is logged but does not make this fail.
std::expected<void, utils::Error> DetachedMode::complete() && {
  if (auto t = touch_file(done_file); !t) {
    return std::unexpected(
        utils::Error{fmt::format("Failed to create done file: {}", debug_path(done_file)),
                     utils::errno_text(t.error().value())});
  }
  QV_INFO(kTarget, "Scan complete, created done marker: {}", debug_path(done_file));
  send_complete_notification();
  return {};
}

void DetachedMode::send_complete_notification() const {
  struct stat st;
  // Without a socket file there is nobody to tell, so this is a debug line and not an error.
  if (::stat(sensor_socket.c_str(), &st) != 0) {
    QV_DEBUG(kTarget, "Socket file {} does not exist, skipping notification",
             debug_path(sensor_socket));
    return;
  }
  const std::string message = completion_message(scan_id);

  // Gathers the failure exits in one lambda, so that each of them ends in the single error line
  // below.
  const auto send = [&]() -> std::expected<void, utils::Error> {
    const utils::Error connect_error{
        fmt::format("Failed to connect to socket: {}", debug_path(sensor_socket)), ""};
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& native = sensor_socket.native();
    // sun_path must also hold the closing NUL. On Linux it has 108 bytes, so 107 characters is the
    // longest path that fits.
    if (native.size() >= sizeof(addr.sun_path)) {
      auto e = connect_error;
      e.causes = {utils::errno_text(ENAMETOOLONG)};
      return std::unexpected(e);
    }
    std::memcpy(addr.sun_path, native.c_str(), native.size() + 1);
    const utils::UniqueFd conn(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!conn) {
      auto e = connect_error;
      e.causes = {utils::errno_text(errno)};
      return std::unexpected(e);
    }
    const int fd = conn.get();
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      auto e = connect_error;
      e.causes = {utils::errno_text(errno)};
      return std::unexpected(e);
    }
    // Switched to non-blocking after connecting, so a receiver that does not read cannot hold up
    // the end of the scan: a full buffer makes send fail, and that is reported as an error.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
      return std::unexpected(utils::Error{utils::errno_text(errno), ""});
    }
    std::size_t off = 0;
    while (off < message.size()) {
      // MSG_NOSIGNAL turns a connection closed by the receiver into an EPIPE error; otherwise
      // SIGPIPE could end the process.
      const ssize_t n = ::send(fd, message.data() + off, message.size() - off, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(utils::Error{"Failed to write to socket", utils::errno_text(errno)});
      }
      off += static_cast<std::size_t>(n);
    }
    return {};
  };

  if (auto sent = send(); !sent) {
    QV_ERROR(kTarget, "Failed to send completion notification: {}", sent.error().chain());
    return;
  }
  QV_INFO(kTarget, "Sent completion notification to {}: scan_id={}", debug_path(sensor_socket),
          scan_id);
}

// Attempts the marker first, then prints the signal and the memory line, so trouble in the later
// steps cannot cost the marker. At the end the default action is restored and the signal raised
// again, so the parent process sees the real cause of death.
void crash_signal_handler(int sig) {
  // Reached a second time when another fatal signal arrives during the handler or on another
  // thread. The process then ends at once with the usual shell code, for example 139 for SIGSEGV,
  // which is 11 on Linux.
  if (CRASH_HANDLER_ENTERED.exchange(true)) ::_exit(128 + sig);

  const std::size_t len = CRASH_DONE_PATH_LEN.load();
  if (len != 0) {
    const int fd = create_fresh(CRASH_DONE_PATH);
    if (fd >= 0) {
      ::fchmod(fd, kFileMode);
      ::close(fd);
    }
  }
  // Fixed texts, because the usual formatting functions must not be called in a signal handler.
  switch (sig) {
    case SIGABRT:
      raw_write("quorvane: caught SIGABRT during detached scan - created done marker\n");
      break;
    case SIGBUS:
      raw_write("quorvane: caught SIGBUS during detached scan - created done marker\n");
      break;
    case SIGSEGV:
      raw_write("quorvane: caught SIGSEGV during detached scan - created done marker\n");
      break;
    default:
      raw_write("quorvane: caught fatal signal during detached scan - created done marker\n");
  }

  char buf[kStatusBuffer];
  const int sfd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (sfd >= 0) {
    std::memset(buf, 0, sizeof buf);
    const ssize_t n = ::read(sfd, buf, sizeof buf);
    ::close(sfd);
    if (n >= 6) {
      const char* key = "VmRSS:";
      // Searches byte by byte; the bound i + 6 <= n keeps the comparison within the bytes that
      // were read.
      for (ssize_t i = 0; i + 6 <= n; ++i) {
        if (std::memcmp(buf + i, key, 6) != 0) continue;
        // The line ends at its line feed or where the data stops, and is printed with its key, as
        // in "VmRSS: 10240 kB".
        ssize_t end = i;
        while (end < n && buf[end] != '\n') ++end;
        raw_write("quorvane: ");
        raw_write(buf + i, static_cast<std::size_t>(end - i));
        raw_write("\n");
        break;
      }
    }
  }

  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Depends on the path stored by install_signal_crash_handler and does nothing without it. It does
// not end the process; that is left to the caller.
void mark_done_on_signal() noexcept {
  if (CRASH_DONE_PATH_LEN.load() == 0) return;
  const int fd = create_fresh(CRASH_DONE_PATH);
  if (fd >= 0) {
    ::close(fd);
    raw_write("quorvane: detached scan terminated by a signal - created done marker\n");
  }
}

void install_signal_crash_handler(const std::filesystem::path& done_file) {
  const std::string& p = done_file.native();
  // One byte of the buffer is reserved for the closing NUL. A longer path is not cut short, since
  // that would name a different file; no signal handler is registered instead.
  if (p.size() > kCrashPathBuffer - 1) {
    QV_ERROR(kTarget, "Done-file path too long for crash handler buffer, skipping signal handler");
    return;
  }
  // The path is copied first, then its length published, then the handlers registered, so a signal
  // arriving in between never meets a half-copied path.
  std::memcpy(CRASH_DONE_PATH, p.c_str(), p.size() + 1);
  CRASH_DONE_PATH_LEN.store(p.size());
  struct sigaction sa {};
  sa.sa_handler = &crash_signal_handler;
  // The empty mask lets the other two signals interrupt the handler, which is the case
  // CRASH_HANDLER_ENTERED catches. The signal being handled stays blocked until the handler
  // returns.
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  for (const int sig : {SIGSEGV, SIGBUS, SIGABRT}) ::sigaction(sig, &sa, nullptr);
}

void install_panic_crash_handler(const std::filesystem::path& done_file) {
  // Stored before the handler is set, so the handler finds the path from its first moment.
  PANIC_DONE_PATH = new std::string(done_file.native());
  const std::terminate_handler previous = std::set_terminate(&terminate_crash_handler);
  // On a second call set_terminate returns our own handler. Keeping that as the previous one would
  // make it call itself without end.
  if (previous != &terminate_crash_handler) PREVIOUS_TERMINATE = previous;
}

}  // namespace program::detached
