/*
 * Counts files for all scan threads and turns the count into two throttled outputs, a console line
 * and a JSON file. update_scan() takes a number from the atomic counter, then lets each output
 * pass its own interval check before write_file() or draw() does the costly part. Throttle times,
 * current file and line length each have their own mutex, so a slow output holds up few threads.
 * done() skips the throttle, removes the JSON file and draws the last line, so it belongs after
 * the last update.
 */
#include "progress/progress.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <system_error>

#include "progress/limits.hpp"
#include "utils/atomic_write.hpp"
#include "utils/text.hpp"

namespace progress {
namespace {

// A system clock set before 1970 gives 0, not a negative time.
double wall_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const double s = std::chrono::duration<double>(since).count();
  return s > 0 ? s : 0.0;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Largest prefix length <= max that ends on a character boundary.
std::size_t boundary_at_or_before(std::string_view s, std::size_t max) {
  // The loop below reads s[max], so max has to be a valid index by then.
  if (max >= s.size()) return s.size();
  while (max > 0 && is_continuation(static_cast<unsigned char>(s[max]))) --max;
  return max;
}

void write_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string format_time_left(std::uint64_t seconds) {
  if (seconds < 60) return fmt::format("{} s", seconds);
  if (seconds < 3600) {
    const auto m = seconds / 60, s = seconds % 60;
    return s == 0 ? fmt::format("{} m", m) : fmt::format("{} m {} s", m, s);
  }
  const auto h = seconds / 3600, m = (seconds % 3600) / 60, s = seconds % 60;
  if (m == 0 && s == 0) return fmt::format("{} h", h);
  if (s == 0) return fmt::format("{} h {} m", h, m);
  return fmt::format("{} h {} m {} s", h, m, s);
}

// The tail begins 57 bytes before the end and moves forward past continuation bytes, so the result
// has at most 60 bytes. With 80 bytes of two-byte characters the start is 23, inside a character,
// and becomes 24, which leaves 56 bytes.
std::string shown_file(std::string_view display) {
  if (display.size() < limits::kShownFileMax) return std::string(display);
  std::size_t from = display.size() - limits::kShownFileTail;
  while (from < display.size() && is_continuation(static_cast<unsigned char>(display[from]))) {
    ++from;
  }
  return "..." + std::string(display.substr(from));
}

std::string render_line(std::uint64_t done, std::uint64_t total, double elapsed_s,
                        std::string_view current_file, std::uint64_t malware, std::uint64_t other) {
  const double percent = total == 0 ? 0.0 : static_cast<double>(done) / total * 100.0;
  const double speed = elapsed_s > 0 ? static_cast<double>(done) / elapsed_s : 0.0;
  // The total may still be growing and lag behind `done`; the unsigned subtraction would then wrap
  // to a huge number.
  const std::uint64_t left = total > done ? total - done : 0;
  // The fraction is dropped: 5 files left at 2.5 files/s give 2 s. With no speed yet the estimate
  // is 0, which also avoids the division by zero.
  const std::uint64_t seconds_left =
      speed > 0 ? static_cast<std::uint64_t>(static_cast<double>(left) / speed) : 0;
  std::string line = fmt::format(
      "{:5.1f}% [{}] {} of {}. [Avg: {:.2f} files/s Left: {}] [Mlw:{}|{}]", percent,
      shown_file(current_file), done, total, speed, format_time_left(seconds_left), malware, other);
  if (line.size() > limits::kLineMax) line.resize(boundary_at_or_before(line, limits::kLineMax));
  return line;
}

Progress::Progress(std::uint64_t total, bool hidden)
    : Progress(total, !hidden && ::isatty(STDOUT_FILENO) == 1, ConsoleSink{}) {}

// Both "last" times start one full interval in the past, so the first update_scan() writes and
// draws at once. The initializers read now_ and start_, so these two must stay declared before the
// members that use them.
Progress::Progress(std::uint64_t total, bool console, ConsoleSink sink, Now now)
    : now_(now),
      start_(now_()),
      total_(total),
      started_wall_(wall_seconds()),
      last_draw_(start_ - limits::kConsoleInterval),
      last_file_write_(start_ - limits::kFileInterval),
      next_file_write_(start_.time_since_epoch().count()),
      console_(console),
      sink_(sink ? std::move(sink) : ConsoleSink(&write_stdout)) {}

void Progress::set_progress_file(std::filesystem::path path) { progress_file_ = std::move(path); }

void Progress::update_scan(const std::filesystem::path& path) {
  // fetch_add returns the old value, so adding 1 gives each call a number of its own, even when
  // threads count at the same moment.
  const std::uint64_t n = files_done_.fetch_add(1, std::memory_order_relaxed) + 1;
  // Without a console and a progress file (the host product's runs) a file costs only the
  // count: the path is converted and copied only for an output that wants it.
  if (progress_file_) {
    bool due = false;
    const auto now = now_();
    // The unlocked check only turns away calls that come too early. Several threads can pass it
    // together, so the interval is tested again under the lock and just one of them gets `due`.
    if (now.time_since_epoch().count() >= next_file_write_.load(std::memory_order_relaxed)) {
      utils::MutexLock lock(file_throttle_mutex_);
      if (now - last_file_write_ >= limits::kFileInterval) {
        last_file_write_ = now;
        next_file_write_.store((now + limits::kFileInterval).time_since_epoch().count(),
                               std::memory_order_relaxed);
        due = true;
      }
    }
    // The write comes after the lock is released, so no thread waits on the mutex for the disk.
    if (due) write_file(n, utils::utf8_lossy(path.native(), utils::Utf8Repair::kPerByte));
  }
  if (!console_) return;
  {
    // The final line (done()) shows the last file, so the console keeps every one.
    std::string display = utils::utf8_lossy(path.native(), utils::Utf8Repair::kPerByte);
    utils::MutexLock lock(current_mutex_);
    current_file_ = std::move(display);
  }
  {
    utils::MutexLock lock(draw_throttle_mutex_);
    const auto now = now_();
    // An update dropped here is still counted and its file is already stored, so a later draw
    // shows both.
    if (now - last_draw_ < limits::kConsoleInterval) return;
    last_draw_ = now;
  }
  draw(n, false);
}

// The speed is rounded down to whole files before it is used: 7 files in 2 s give 3 files/s, and 9
// files left then give 3 s. Below 1 file/s, or within the first second, both speed and time left
// stay 0.
void Progress::write_file(std::uint64_t n, const std::string& current) {
  const double e = std::chrono::duration<double>(now_() - start_).count();
  const std::uint64_t t = total_;
  const std::uint64_t left = t > n ? t - n : 0;
  double speed = 0;
  std::int64_t time_left = 0;
  if (e > 1.0) {
    speed = std::floor(static_cast<double>(n) / e);
    if (speed > 0) time_left = std::llround(static_cast<double>(left) / speed);
  }
  // Rounds to one decimal: 1 of 3 gives 333.3, then 333, then 33.3.
  const double p =
      t == 0 ? 0.0 : static_cast<double>(std::llround(static_cast<double>(n) / t * 1000.0)) / 10.0;
  nlohmann::json j;  // keys come out in alphabetical order
  j["current_file"] = current;
  j["files_left"] = left;
  j["files_total"] = t;
  j["progress"] = p;
  j["scan_speed"] = speed;
  j["stage"] = "scan";
  j["started"] = started_wall_;
  j["time_elapsed"] = std::llround(e);
  j["time_left"] = time_left;
  j["updated"] = wall_seconds();
  try {
    if (utils::atomic_write(*progress_file_,
                            j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))) {
      wrote_file_.store(true, std::memory_order_relaxed);
    }
  } catch (...) {
    // A monitoring file never fails the scan.
  }
}

void Progress::draw(std::uint64_t n, bool final_line) {
  // The name is copied and its lock released before line_mutex_ is taken, so the two are not held
  // together and update_scan() can store a new file during slow output.
  std::string current;
  {
    utils::MutexLock lock(current_mutex_);
    current = current_file_;
  }
  const double e = std::chrono::duration<double>(now_() - start_).count();
  const std::string line =
      render_line(n, total_, e, current, malware_findings.load(), other_findings.load());
  // Held through the sink call, so lines do not mix and last_line_length_ matches the line on the
  // screen.
  utils::MutexLock lock(line_mutex_);
  std::string out;
  // A shorter line would leave the end of the old one visible, so the old length is first
  // overwritten with spaces.
  if (line.size() < last_line_length_) {
    out += '\r';
    out.append(last_line_length_, ' ');
    out += '\r';
  }
  out += '\r';
  out += line;
  if (final_line) out += '\n';
  sink_(out);
  last_line_length_ = line.size();
}

void Progress::done() {
  // Only a file this run wrote is removed: whatever had the name before is not ours.
  if (progress_file_ && wrote_file_.load(std::memory_order_relaxed)) {
    std::error_code ec;
    std::filesystem::remove(*progress_file_, ec);
  }
  // The total is passed as the done count, so a non-zero total ends at 100% even if fewer files
  // were counted.
  if (console_) draw(total_, true);
}

}  // namespace progress
