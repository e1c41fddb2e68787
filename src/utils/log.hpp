// Process-wide logging to standard error in the scanner's line format:
//   2026-01-02T03:04:05.123456Z  INFO quorvane::scanner: message key=value
// Thread-safe. Formatting happens only when the level is enabled for the target.
#pragma once

#include <fmt/format.h>
#include <sys/time.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/mutex.hpp"

namespace utils::log {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The environment variable holding the level filter directives.
inline constexpr const char* kFilterVariable = "QUORVANE_LOG";

// Colour unless NO_COLOR is set to a non-empty, valid UTF-8 value.
bool colour_for_no_color(const char* no_color);

// Reads NO_COLOR and the filter variable QUORVANE_LOG (directives "target=level" or
// "level", comma-separated). A global "info" directive is always appended, so only
// target-specific directives change the level of single modules. Idempotent.
void init();

// Directive parsing without touching the environment (tests).
void configure(std::string_view filter, bool colour);

bool enabled(Level level, std::string_view target) noexcept;

// Writes one finished line. `fields` (already "name=value name2=value2") may be empty.
void emit(Level level, std::string_view target, std::string_view message,
          std::string_view fields = {}) noexcept;

// Writes `text` to standard error exactly as it stands, under the lock that keeps log lines
// whole, so the two never interleave. For developer debug lines with a fixed form of their own;
// neither the level filter nor the sink applies.
void write_unformatted(std::string_view text) noexcept;

// Renders a line without writing it (tests and the sink).
std::string render(Level level, std::string_view target, std::string_view message,
                   std::string_view fields, bool colour);

// Replaces the output (standard error) for tests; pass nullptr to restore.
// The sink receives lines without the trailing newline and without colour.
using Sink = std::function<void(Level, std::string_view target, std::string_view line)>;
void set_sink(Sink sink);

// Lines kept back instead of written: work done ahead of its turn (start-up steps run side by
// side, a scan that starts while the engine is still being built) logs into one, and its lines
// are written later in the order the serial program would have written them. Each line keeps
// the time it was logged. Several threads may log into one at once.
class HeldLines {
 public:
  HeldLines() = default;
  HeldLines(const HeldLines&) = delete;
  HeldLines& operator=(const HeldLines&) = delete;
  // Whatever is still held is written: a line is never lost by forgetting to release.
  ~HeldLines();

  // Writes the held lines in order. Lines logged into this buffer afterwards are written at
  // once, so a thread still logging into it at the switch neither loses nor reorders a line.
  void release() noexcept;
  // Drops the held lines (work whose outcome is thrown away); later lines are written at once.
  void discard() noexcept;
  bool empty() const;

 private:
  friend void emit(Level, std::string_view, std::string_view, std::string_view) noexcept;
  struct Line {
    Level level;
    timeval time;
    std::string target;
    std::string text;  // message and fields
  };
  // False once released or discarded: the caller writes the line itself.
  bool hold(Level level, std::string_view target, std::string_view message,
            std::string_view fields);

  mutable utils::Mutex mu_;
  std::vector<Line> lines_ QV_GUARDED_BY(mu_);
  bool open_ QV_GUARDED_BY(mu_) = true;
};

// While alive, lines logged on the calling thread go into `into`. Scopes nest; threads started
// inside one do not inherit it.
class HoldLines {
 public:
  explicit HoldLines(HeldLines& into) noexcept;
  ~HoldLines();
  HoldLines(const HoldLines&) = delete;
  HoldLines& operator=(const HoldLines&) = delete;

 private:
  HeldLines* previous_;
};

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level, target)) return;
  emit(level, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace utils::log

#define QV_LOG(level, target, ...)                                   \
  do {                                                               \
    if (::utils::log::enabled(level, target))                        \
      ::utils::log::emit(level, target, ::fmt::format(__VA_ARGS__)); \
  } while (0)
#define QV_ERROR(target, ...) QV_LOG(::utils::log::Level::Error, target, __VA_ARGS__)
#define QV_WARN(target, ...) QV_LOG(::utils::log::Level::Warn, target, __VA_ARGS__)
#define QV_INFO(target, ...) QV_LOG(::utils::log::Level::Info, target, __VA_ARGS__)
#define QV_DEBUG(target, ...) QV_LOG(::utils::log::Level::Debug, target, __VA_ARGS__)
#define QV_TRACE(target, ...) QV_LOG(::utils::log::Level::Trace, target, __VA_ARGS__)
