// Progress of one scan run: a one-line display on standard output, redrawn in place (at most
// every 100 ms), and an optional compact JSON file for other programs to poll (rewritten at most
// once a second, removed by done()). One object is shared by all scan threads of a run; every
// member is thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "utils/mutex.hpp"

namespace progress {

// Time left as "59 s", "2 m", "2 m 5 s", "1 h", "1 h 1 m", "1 h 0 m 5 s".
std::string format_time_left(std::uint64_t seconds);
// The file as shown on the console: unchanged below 61 bytes, else "..." and its last 57 bytes
// (fewer, so that the tail starts on a character boundary).
std::string shown_file(std::string_view display);
// The console line for `done` of `total` files after `elapsed_s` seconds, at most 160 bytes.
std::string render_line(std::uint64_t done, std::uint64_t total, double elapsed_s,
                        std::string_view current_file, std::uint64_t malware, std::uint64_t other);

class Progress {
 public:
  using Clock = std::chrono::steady_clock;
  // Receives console output (standard output by default) and is expected to flush it.
  using ConsoleSink = std::function<void(std::string_view)>;
  // The time source of the intervals and the elapsed time; shared by every scan thread, so it
  // must be thread-safe.
  using Now = Clock::time_point (*)();
  static Clock::time_point steady_now() noexcept { return Clock::now(); }

  // The console line is drawn when not `hidden` and standard output is a terminal.
  Progress(std::uint64_t total, bool hidden);
  // Explicit console switch, output and clock (tests).
  Progress(std::uint64_t total, bool console, ConsoleSink sink, Now now = &steady_now);

  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Requires: called before the object is shared with scan threads.
  void set_progress_file(std::filesystem::path path);

  // Counts one file (before it is scanned, or when it is settled without a scan) and makes it
  // the current file; writes the JSON file and draws the line when their intervals allow.
  void update_scan(const std::filesystem::path& path);

  // Removes the JSON file (a missing one is fine) and draws the final line with a line feed.
  void done();

  // While the walk still finds files the total is the number known so far; it grows until the
  // walk ends.
  void set_total(std::uint64_t total) { total_.store(total, std::memory_order_relaxed); }

  std::uint64_t files_done() const { return files_done_.load(std::memory_order_relaxed); }
  bool console_on() const { return console_; }

  // Raised by the scan run: PHP malware, JS malware and cloud-hash findings.
  std::atomic<std::uint64_t> malware_findings{0};
  // Raised by the scan run: every other kind of finding.
  std::atomic<std::uint64_t> other_findings{0};

 private:
  void write_file(std::uint64_t done, const std::string& current);
  void draw(std::uint64_t done, bool final_line);

  const Now now_;
  std::optional<std::filesystem::path> progress_file_;
  std::atomic<bool> wrote_file_{false};  // this run wrote the progress file at least once
  const Clock::time_point start_;
  std::atomic<std::uint64_t> total_;
  std::atomic<std::uint64_t> files_done_{0};
  // The file the console line shows; kept only while there is a console.
  utils::Mutex current_mutex_;
  std::string current_file_ QV_GUARDED_BY(current_mutex_);
  const double started_wall_;
  utils::Mutex draw_throttle_mutex_;
  Clock::time_point last_draw_ QV_GUARDED_BY(draw_throttle_mutex_);
  utils::Mutex line_mutex_;
  std::size_t last_line_length_ QV_GUARDED_BY(line_mutex_) = 0;
  utils::Mutex file_throttle_mutex_;
  Clock::time_point last_file_write_ QV_GUARDED_BY(file_throttle_mutex_);
  // When the next file write falls due (clock ticks), read without the lock: the workers that
  // find it not due yet (nearly every file) do not queue on the mutex.
  std::atomic<Clock::rep> next_file_write_;
  const bool console_;
  ConsoleSink sink_;
};

}  // namespace progress
