// Detached scans that the host product starts in the background with a scan ID: a work
// directory of their own (<work root>/<scan ID>) holding the pid file, the reports unless the
// command line names other paths, and an empty `done` file once the scan has ended. The end is
// also announced by one JSON line on the host product's sensor socket. So that the host product
// never waits for ever, `done` is created too when the process dies of SIGSEGV, SIGBUS or
// SIGABRT, or ends through std::terminate.
//
// Start-up owns the state on the main thread; the crash handlers run on any thread and only
// read what was stored before they were installed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "utils/error.hpp"
namespace program::detached {

inline constexpr const char* kDefaultWorkRoot = "/var/halvexia/tesmira/run";
inline constexpr const char* kDefaultSensorSocket = "/var/run/sorrelmind/sensor.sock.2";
// Size of the done-path buffer of the signal handler, its terminating NUL included.
inline constexpr std::size_t kCrashPathBuffer = 512;
// Modes of what the scanner creates in the work directory, whatever the umask.
inline constexpr unsigned kWorkDirMode = 0755;
inline constexpr unsigned kFileMode = 0644;

class DetachedMode {
 public:
  // Validates the scan ID (no "/", "\", NUL, "..", and neither "" nor "."), creates the work
  // directory below `work_root` (default kDefaultWorkRoot), clears an earlier run's done marker
  // and reports from it and writes the pid file. Report paths
  // given by the caller are kept; the others default to report.json and report.csv in the work
  // directory. `sensor_socket` defaults to kDefaultSensorSocket.
  [[nodiscard]] static std::expected<DetachedMode, utils::Error> create(
      std::string scan_id, std::optional<std::filesystem::path> work_root = std::nullopt,
      std::optional<std::filesystem::path> sensor_socket = std::nullopt,
      std::optional<std::filesystem::path> json_report = std::nullopt,
      std::optional<std::filesystem::path> csv_report = std::nullopt);

  // Installs the fatal-signal handler and the terminate hook that create `done_file`.
  // Requires: called once, on the main thread, before the scan starts.
  void install_crash_handlers() const;

  // Creates `done_file`, then sends the completion message. Only the done file decides the
  // result: a missing or failing socket is logged and ignored.
  [[nodiscard]] std::expected<void, utils::Error> complete() &&;

  // Removes `done`, report.json and report.csv that an earlier run of the same scan ID left in
  // the work directory, so that a marker this run's crash handler creates never stands beside
  // a result this run did not write. Report paths named on the command line are not touched.
  [[nodiscard]] std::expected<void, utils::Error> clear_earlier_run() const;
  // Removes whatever stands at `json_report` and `csv_report`, the paths this run will write
  // its reports to wherever they are, so that `done` never stands beside a report that an
  // earlier run left there. Nothing at a path is fine; a pipe, device or stream name that the
  // report is written into is left alone.
  // Requires: the paths were checked (neither is a scan target or a folder): the caller knows
  // the targets, this state does not.
  [[nodiscard]] std::expected<void, utils::Error> clear_reports() const;
  [[nodiscard]] std::expected<void, utils::Error> save_pid() const;
  void send_complete_notification() const;

  std::filesystem::path work_dir;
  std::string scan_id;
  std::filesystem::path pid_file;
  std::filesystem::path json_report;
  std::filesystem::path csv_report;
  std::filesystem::path done_file;
  std::filesystem::path sensor_socket;
};

// {"method":"MALWARE_SCAN_COMPLETE","scan_id":"<id, JSON-escaped>"} and a line feed.
std::string completion_message(std::string_view scan_id);

// Creates or truncates an empty file with mode kFileMode.
[[nodiscard]] std::expected<void, std::error_code> touch_file(const std::filesystem::path& path);

// The signal handler's state: the done path as a NUL-terminated string and its length (0: none).
extern char CRASH_DONE_PATH[kCrashPathBuffer];
extern std::atomic<std::size_t> CRASH_DONE_PATH_LEN;
// Set by the first entry into the signal handler.
extern std::atomic<bool> CRASH_HANDLER_ENTERED;

// Async-signal-safe: creates the done file, writes the crash line and the VmRSS line to
// standard error and re-raises the signal with its default action.
void crash_signal_handler(int signal);
void install_signal_crash_handler(const std::filesystem::path& done_file);
// For a termination signal (async-signal-safe): creates the done marker of the detached scan
// whose crash handler is installed, as a crash does, without the completion message.
// Nothing outside detached mode.
void mark_done_on_signal() noexcept;
// Chains a terminate handler that creates the done file before the previous handler runs.
void install_panic_crash_handler(const std::filesystem::path& done_file);

}  // namespace program::detached
