/*
 * Filters, renders and writes log lines to standard error or to a sink. Configuration sits in one
 * shared state behind a reader-writer lock, with an atomic upper bound on the level so that most
 * rejected lines need not take it. A line passed to emit goes into the calling thread's hold
 * buffer if an open one is installed, and otherwise straight to the writer. Held lines keep the
 * time they were logged and reach the same writer on release. Filtering is separate: emit itself
 * does not ask enabled.
 */
#include "utils/log.hpp"

#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "utils/mutex.hpp"
#include "utils/text.hpp"

namespace utils::log {
namespace {

struct Directive {
  std::string target;  // empty: global
  Level level;
};

struct State {
  utils::SharedMutex mu;
  // Target-specific, longest match wins.
  std::vector<Directive> directives QV_GUARDED_BY(mu);
  Level global QV_GUARDED_BY(mu) = Level::Info;
  bool colour QV_GUARDED_BY(mu) = true;
  Sink sink QV_GUARDED_BY(mu);
  // Keeps the lines of threads writing to standard error at once whole; guards no field.
  utils::Mutex write_mu;
};

State& state() {
  static State* s = new State();  // never destroyed: logging works during exit
  return *s;
}

std::atomic<bool> g_initialised{false};
// The buffer that takes this thread's lines, or null to write at once; HoldLines sets and restores
// it.
thread_local HeldLines* t_held = nullptr;
// At least as verbose as the global level and every directive. It must be updated along with them,
// or enabled would reject lines that a directive lets through.
std::atomic<int> g_max_level{static_cast<int>(Level::Info)};

// Case does not matter. On an unknown word it returns false and leaves out untouched.
bool parse_level(std::string_view s, Level& out) {
  std::string l;
  for (char c : s) l.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (l == "error")
    out = Level::Error;
  else if (l == "warn")
    out = Level::Warn;
  else if (l == "info")
    out = Level::Info;
  else if (l == "debug")
    out = Level::Debug;
  else if (l == "trace")
    out = Level::Trace;
  else if (l == "off")
    out = static_cast<Level>(0);  // nothing passes for that target
  else
    return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A directive covers its target and what lies below it at a "::" boundary: "net" matches "net" and
// "net::tcp" but not "network". The prefix check comes first, so the second substr cannot start
// past the end.
bool target_matches(std::string_view directive, std::string_view target) {
  if (target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

// Labels are padded to five characters so that the targets line up.
const char* level_text(Level l) {
  switch (l) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return " WARN";
    case Level::Info:
      return " INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return " INFO";
}

const char* level_colour(Level l) {
  switch (l) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Trace:
      return "\x1b[35m";
  }
  return "";
}

}  // namespace

// Replaces the whole filter. For "net=debug, app" it stores net at Debug and app at Trace, leaves
// the global level at Info and sets the upper bound to Trace.
void configure(std::string_view filter, bool colour) {
  auto& s = state();
  utils::WriterMutexLock lock(s.mu);
  s.directives.clear();
  s.colour = colour;
  int max_level = static_cast<int>(Level::Info);
  while (!filter.empty()) {
    auto comma = filter.find(',');
    std::string_view item = trim(filter.substr(0, comma));
    filter = comma == std::string_view::npos ? std::string_view{} : filter.substr(comma + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    Level lvl;
    if (eq == std::string_view::npos) {
      // A bare level is a global directive; the appended "info" replaces it.
      if (parse_level(item, lvl)) continue;
      // A bare target enables everything for it.
      s.directives.push_back({std::string(item), Level::Trace});
      max_level = static_cast<int>(Level::Trace);
      continue;
    }
    std::string_view target = trim(item.substr(0, eq));
    if (target.empty() || !parse_level(trim(item.substr(eq + 1)), lvl)) {
      // Printed directly because the state lock is held for writing here; write_line would try to
      // take it again.
      std::fprintf(stderr, "ignoring invalid log directive '%.*s'\n", static_cast<int>(item.size()),
                   item.data());
      continue;
    }
    s.directives.push_back({std::string(target), lvl});
    // A larger number means a more verbose level, so the bound only rises from Info; "net=error"
    // leaves it there.
    if (static_cast<int>(lvl) > max_level) max_level = static_cast<int>(lvl);
  }
  s.global = Level::Info;
  g_max_level.store(max_level, std::memory_order_relaxed);
}

bool colour_for_no_color(const char* no_color) {
  if (no_color == nullptr || no_color[0] == '\0') return true;
  // A value that is not valid UTF-8 is not a text value and leaves colour on.
  const std::string_view v(no_color);
  // decode_utf8_at moves i forward itself, which is why the loop has no step.
  for (std::size_t i = 0; i < v.size();) {
    if (utils::decode_utf8_at(v, i) < 0) return true;
  }
  return false;
}

void init() {
  bool expected = false;
  // Only the first call gets past this exchange. Another thread calling meanwhile returns at once,
  // possibly before the filter is in place.
  if (!g_initialised.compare_exchange_strong(expected, true)) return;
  const bool colour = colour_for_no_color(std::getenv("NO_COLOR"));
  const char* filter = std::getenv(kFilterVariable);
  configure(filter ? filter : "", colour);
}

bool enabled(Level level, std::string_view target) noexcept {
  if (static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
  auto& s = state();
  utils::ReaderMutexLock lock(s.mu);
  size_t best = 0;
  Level lvl = s.global;
  for (const auto& d : s.directives) {
    // The longest matching target wins, and >= lets the later of two equal ones win. With
    // "net=warn,net::tcp=debug", a Debug line for "net::tcp" passes and one for "net::udp" does
    // not. Without a match the global level stays in force.
    if (d.target.size() >= best && target_matches(d.target, target)) {
      best = d.target.size();
      lvl = d.level;
    }
  }
  return static_cast<int>(level) <= static_cast<int>(lvl);
}

namespace {

std::string render_at(const timeval& tv, Level level, std::string_view target,
                      std::string_view message, std::string_view fields, bool colour) {
  std::tm tm{};
  // The time is broken down as UTC, which the trailing Z states; gmtime_r fills a local struct, so
  // threads do not share a result.
  gmtime_r(&tv.tv_sec, &tm);
  char ts[64];
  std::snprintf(ts, sizeof ts, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long>(tv.tv_usec));
  std::string line;
  line.reserve(64 + target.size() + message.size() + fields.size());
  if (colour) {
    line += "\x1b[2m";
    line += ts;
    line += "\x1b[0m ";
    line += level_colour(level);
    line += level_text(level);
    line += "\x1b[0m \x1b[2m";
    line += target;
    line += ":\x1b[0m ";
  } else {
    line += ts;
    line += ' ';
    line += level_text(level);
    line += ' ';
    line += target;
    line += ": ";
  }
  line += message;
  if (!fields.empty()) {
    line += ' ';
    line += fields;
  }
  return line;
}

// Writes all of `text` to standard error (as far as it takes it). Requires: write_mu held.
void write_all(std::string_view text) {
  size_t off = 0;
  while (off < text.size()) {
    // A write may take only part of the text, so the loop goes on from the offset. On an error or
    // zero progress the rest is dropped.
    ssize_t n = ::write(STDERR_FILENO, text.data() + off, text.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

// Writes one line, rendered with the time it was logged, to the sink or standard error.
void write_line(const timeval& tv, Level level, std::string_view target, std::string_view message,
                std::string_view fields) {
  auto& s = state();
  Sink sink;
  bool colour;
  {
    // Sink and colour are copied so that the lock is free again before the sink runs or the write
    // blocks.
    utils::ReaderMutexLock lock(s.mu);
    sink = s.sink;
    colour = s.colour;
  }
  if (sink) {
    // The sink gets the line without colour or newline, and write_mu does not serialize calls to
    // it.
    sink(level, target, render_at(tv, level, target, message, fields, false));
    return;
  }
  std::string line = render_at(tv, level, target, message, fields, colour);
  // The newline is part of the text before write_mu is taken, so no other thread's line can come
  // between the two.
  line.push_back('\n');
  utils::MutexLock lock(s.write_mu);
  write_all(line);
}

timeval now() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return tv;
}

}  // namespace

std::string render(Level level, std::string_view target, std::string_view message,
                   std::string_view fields, bool colour) {
  return render_at(now(), level, target, message, fields, colour);
}

// Goes to standard error even when a sink is set or the thread is holding its lines, and adds no
// newline.
void write_unformatted(std::string_view text) noexcept {
  try {
    utils::MutexLock lock(state().write_mu);
    write_all(text);
  } catch (...) {
    // Logging must never take the process down.
  }
}

// An empty sink brings back standard error. A thread that copied the old sink just before may
// still call it after this returns.
void set_sink(Sink sink) {
  auto& s = state();
  utils::WriterMutexLock lock(s.mu);
  s.sink = std::move(sink);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::string_view fields) noexcept {
  try {
    // A closed buffer refuses the line, which then falls through to the direct write and is not
    // lost.
    if (t_held != nullptr && t_held->hold(level, target, message, fields)) return;
    write_line(now(), level, target, message, fields);
  } catch (...) {
    // Logging must never take the process down.
  }
}

bool HeldLines::hold(Level level, std::string_view target, std::string_view message,
                     std::string_view fields) {
  std::string text(message);
  if (!fields.empty()) {
    text += ' ';
    text += fields;
  }
  utils::MutexLock lock(mu_);
  if (!open_) return false;
  // The fields are already joined to the text, so release passes none. The time is taken under the
  // lock, in the order the lines are stored.
  lines_.push_back(Line{level, now(), std::string(target), std::move(text)});
  return true;
}

void HeldLines::release() noexcept {
  // The buffer stays locked while its lines are written, so a line logged into it meanwhile
  // waits and then comes after them.
  utils::MutexLock lock(mu_);
  // Makes a second release, or the destructor after discard, do nothing.
  if (!open_) return;
  open_ = false;
  for (const auto& l : lines_) {
    // Each line has its own try, so one that fails does not take the later ones with it.
    try {
      write_line(l.time, l.level, l.target, l.text, {});
    } catch (...) {
    }
  }
  lines_.clear();
  lines_.shrink_to_fit();
}

// Drops what was held and closes the buffer for good; later lines are written directly.
void HeldLines::discard() noexcept {
  utils::MutexLock lock(mu_);
  open_ = false;
  lines_.clear();
  lines_.shrink_to_fit();
}

bool HeldLines::empty() const {
  utils::MutexLock lock(mu_);
  return lines_.empty();
}

// Lines still held are written, not lost, so a caller that wants them gone must call discard
// first.
HeldLines::~HeldLines() { release(); }

// Remembers the buffer installed before, so holds can nest. The object must end on the thread that
// made it, inner before outer, and the buffer must outlive it.
HoldLines::HoldLines(HeldLines& into) noexcept : previous_(t_held) { t_held = &into; }

HoldLines::~HoldLines() { t_held = previous_; }

}  // namespace utils::log
