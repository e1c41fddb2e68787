/*
 * Times the phases of a run and the files within them, then writes the figures out. The free
 * functions pass through with_tracker, which checks the switch, takes the mutex and creates the
 * one process-wide tracker on first use. Inside the tracker, opening a state or file first closes
 * the current one: file records gather in state_files_, move to finished_ when the state ends, and
 * finalize turns those into the summaries. FileScope fixes the switch per thread for the length of
 * one file.
 */
#include "state_tracker/state_tracker.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "utils/fd.hpp"
#include "utils/mutex.hpp"
#include "utils/text.hpp"

namespace state_tracker {
namespace {

void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Creates every missing component of `dir` with mode 0700, then checks that the directory can
// hold the trace safely. Returns the reason for a refusal, empty when usable.
std::string prepare_output_dir(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    // Builds the path one component at a time, so "/a/b" tries "/", "/a" and "/a/b". EEXIST also
    // covers things that are not directories, which is why the finished path is examined below.
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return fmt::format("cannot create {}: {}", partial.native(), utils::errno_text(errno));
    }
  }
  struct stat st;
  // lstat reports on a link itself rather than its target, so a link in place of the directory
  // ends as "not a directory".
  if (::lstat(dir.c_str(), &st) != 0) return utils::errno_text(errno);
  if (!S_ISDIR(st.st_mode)) return "not a directory";
  if (st.st_uid != ::geteuid()) return "owned by another user";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by group or others";
  return {};
}

double seconds_between(StateTracker::Clock::time_point from, StateTracker::Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

utils::Mutex TRACKER_MUTEX;
// The process-wide tracker; only touched with TRACKER_MUTEX held.
std::optional<StateTracker>& tracker_slot() QV_REQUIRES(TRACKER_MUTEX) {
  static std::optional<StateTracker> slot;
  return slot;
}

// The answer of the innermost FileScope of this thread: -1 without one, else 0 or 1.
thread_local signed char t_scope_on = -1;

// Runs `f` on the process-wide tracker when the trace is on, creating the tracker first.
template <typename F>
void with_tracker(F&& f) {
  // Checked before locking, so an untraced call never waits for the mutex.
  if (!traced_here()) return;
  try {
    utils::MutexLock lock(TRACKER_MUTEX);
    auto& slot = tracker_slot();
    if (!slot) {
      // Read only while the slot is empty: once the tracker exists, a changed variable no longer
      // moves the output.
      const char* out = std::getenv(kOutputVariable);
      // An empty value names the current directory.
      std::filesystem::path dir = out ? std::filesystem::path(out) : kDefaultOutputDir;
      if (dir.empty()) dir = ".";
      slot.emplace(std::move(dir));
    }
    // Runs with the mutex held, file output included. The callback must use the tracker's methods;
    // the free functions would try to lock TRACKER_MUTEX again on the same thread.
    f(*slot);
  } catch (...) {
    // The trace never fails the scan.
  }
}

}  // namespace

bool traced_here() noexcept { return t_scope_on >= 0 ? t_scope_on == 1 : trace_enabled(); }

bool trace_enabled() noexcept {
  const char* v = std::getenv(kTraceVariable);
  // The second character is read only after the first has matched, so an empty value stops at its
  // terminator.
  return v != nullptr && v[0] == '1' && v[1] == '\0';
}

void start_state(std::string_view name) {
  with_tracker([&](StateTracker& t) { t.start_state(name); });
}
void end_state() {
  with_tracker([](StateTracker& t) { t.end_state(); });
}
void start_file(std::string_view path) {
  with_tracker([&](StateTracker& t) { t.start_file(path); });
}
void record_substate(double seconds, std::string_view name) {
  with_tracker([&](StateTracker& t) { t.record_substate(seconds, name); });
}
void end_file() {
  with_tracker([](StateTracker& t) { t.end_file(); });
}
void finalize() {
  with_tracker([](StateTracker& t) { t.finalize(); });
}

// Asks trace_enabled rather than traced_here, so a nested scope reads the environment afresh
// instead of inheriting the outer answer.
FileScope::FileScope(std::string_view path) : on_(trace_enabled()), outer_(t_scope_on) {
  // Must precede start_file, which consults t_scope_on through traced_here: with an outer answer
  // of 0, an inner scope that is on would otherwise get no record.
  t_scope_on = on_ ? 1 : 0;
  if (on_) start_file(utils::utf8_lossy(path, utils::Utf8Repair::kPerByte));
}

// The record is closed while this scope's own answer still holds; restoring an outer 0 first would
// make end_file a no-op. A nested scope's start_file has already closed the outer file's record,
// so the outer end_file then finds nothing to close.
FileScope::~FileScope() {
  if (on_) end_file();
  t_scope_on = outer_;
}

StateTracker::StateTracker(std::filesystem::path output_dir, Echo sink)
    : output_dir_(std::move(output_dir)), echo_(std::move(sink)), run_start_(Clock::now()) {
  // A refusal does not stop the tracker: timing and echoing go on, and write_output returns false
  // each time.
  output_error_ = prepare_output_dir(output_dir_);
  if (!output_error_.empty()) {
    echo(fmt::format("[STATE] trace directory {} refused: {}\n", output_dir_.native(),
                     output_error_));
  }
}

double StateTracker::since_start() const { return seconds_between(run_start_, Clock::now()); }

void StateTracker::echo(std::string_view text) const {
  if (echo_) {
    echo_(text);
  } else {
    write_stderr(text);
  }
}

bool StateTracker::write_output(const std::string& name, std::string_view bytes) const {
  if (!output_error_.empty()) return false;
  const std::filesystem::path target = output_dir_ / name;
  // O_NOFOLLOW makes the open fail when the target name is a symbolic link, leaving what it points
  // to untouched.
  const utils::UniqueFd fd(
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return false;
  std::size_t off = 0;
  // write may accept only part of the data, so the loop continues from the bytes already taken; a
  // signal interruption is retried and any other error ends it.
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

void StateTracker::start_state(std::string_view name) {
  // Closes the state in progress, so states never overlap and callers may go from one to the next
  // without end_state.
  end_state();
  echo(fmt::format("[STATE] {:.3f}s: Starting '{}'\n", since_start(), name));
  current_state_.emplace(std::string(name), Clock::now());
  // Files that ended while no state was current have gathered here too; they are dropped rather
  // than counted for the new state.
  state_files_.clear();
}

void StateTracker::end_state() {
  if (!current_state_) return;
  // Must come before the counts below, since it adds the file still open to state_files_.
  end_file();
  auto [name, started] = std::move(*current_state_);
  // Moving from the value leaves the optional engaged, so it has to be reset for the state to
  // count as ended.
  current_state_.reset();
  // One reading serves both figures, so e - d below is the start offset: a state begun at 2 s and
  // ended at 5 s has e = 5, d = 3 and starts at 2.
  const auto now = Clock::now();
  const double d = seconds_between(started, now);
  const double e = seconds_between(run_start_, now);
  echo(fmt::format("[STATE] {:.3f}s: Ended '{}' (duration: {:.3f}s, files: {})\n", e, name, d,
                   state_files_.size()));

  std::string list = fmt::format("# State: {}\n# Duration: {:.3f}s\n# Files: {}\n\n", name, d,
                                 state_files_.size());
  // One line per file: seconds, path and the sub-steps as JSON, separated by tabs. The replace
  // handler substitutes invalid UTF-8 in step names, where the default handler would throw.
  for (const auto& f : state_files_) {
    nlohmann::json steps = nlohmann::json::object();
    for (const auto& [k, v] : f.substeps) steps[k] = v;
    list += fmt::format("{:.6f}\t{}\t{}\n", f.duration, f.path,
                        steps.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  std::string file_name = name;
  // A slash would otherwise make the name point into a subdirectory; the name inside the file and
  // in the summary keeps it.
  std::replace(file_name.begin(), file_name.end(), '/', '_');
  write_output("state_" + file_name + "_files.txt", list);

  // A state that runs again under the same name replaces its earlier record, and its list file is
  // truncated likewise, so times are not added up.
  finished_[name] = Finished{std::move(state_files_), e - d, d, e};
  state_files_.clear();
}

void StateTracker::start_file(std::string_view path) {
  // Only one file is current at a time, so a start without a matching end_file closes the previous
  // record.
  end_file();
  current_file_.emplace(std::string(path), Clock::now());
  file_substeps_.clear();
}

void StateTracker::record_substate(double seconds, std::string_view name) {
  // Assigns instead of adding, so a repeated name keeps its last value. With no file current, the
  // entry waits here until the next start_file clears it.
  file_substeps_[std::string(name)] = seconds;
}

void StateTracker::end_file() {
  // Makes a second call harmless, which end_state and start_file rely on when they call it
  // unconditionally.
  if (!current_file_) return;
  auto [path, started] = std::move(*current_file_);
  current_file_.reset();
  state_files_.push_back(FileTiming{std::move(path), std::move(file_substeps_),
                                    seconds_between(started, Clock::now())});
  file_substeps_.clear();
}

void StateTracker::finalize() {
  // Closes the state and file still open, so they appear in the summary.
  end_state();
  const double total = since_start();

  struct Row {
    std::string name;
    StateTimingSummary s;
  };
  std::vector<Row> rows;
  // finished_ is a map, so the rows, and with them the JSON states, come in name order. The
  // percentage is the share of the whole run: 3 s out of 12 s gives 25. Time outside any state
  // belongs to no row, and a total of zero yields 0 instead of a division by zero.
  for (const auto& [name, f] : finished_) {
    rows.push_back(
        Row{name, StateTimingSummary{f.duration, total > 0 ? f.duration / total * 100 : 0,
                                     f.files.size(), f.start_offset, f.end_offset}});
  }

  // The ordered type keeps keys in the order they are inserted; the plain json type would sort
  // them.
  nlohmann::ordered_json states = nlohmann::ordered_json::object();
  for (const auto& r : rows) {
    nlohmann::ordered_json s;
    s["duration"] = r.s.duration;
    s["percentage"] = r.s.percentage;
    s["files_count"] = r.s.files_count;
    s["start_offset"] = r.s.start_offset;
    s["end_offset"] = r.s.end_offset;
    states[r.name] = std::move(s);
  }
  nlohmann::ordered_json summary;
  summary["total_duration"] = total;
  summary["states"] = std::move(states);
  write_output("state_summary.json",
               summary.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));

  // Reordered only after the JSON is built: the table follows start time, and equal offsets keep
  // name order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return a.s.start_offset < b.s.start_offset; });
  std::string text = "=== QUORVANE STATE TIMING SUMMARY ===\n";
  text += fmt::format("Total duration: {:.3f}s\n\n", total);
  text += fmt::format("{:<30} {:>10} {:>8} {:>10}\n", "State", "Duration", "Percent", "Files");
  text += std::string(60, '-') + "\n";
  for (const auto& r : rows) {
    text += fmt::format("{:<30} {:>10.3f}s {:>7.1f}% {:>10}\n", r.name, r.s.duration,
                        r.s.percentage, r.s.files_count);
  }
  // The table is echoed only when its file could be created.
  if (write_output("state_summary.txt", text)) echo("\n" + text);
  echo(fmt::format("\nState trace written to: {}\n", output_dir_.native()));
}

}  // namespace state_tracker
