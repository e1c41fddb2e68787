// Opt-in timing trace of one scan run: named states (phases), the files handled while a state is
// current and named sub-steps of each file. Switched on only when QUORVANE_STATE_TRACE is exactly
// "1"; otherwise every free function costs one environment lookup (a file's calls share one,
// see FileScope). At the end the trace is
// written to QUORVANE_STATE_OUTPUT (default /tmp/quorvane_state_trace) as state_summary.json,
// state_summary.txt and one state_<name>_files.txt per state, and echoed to standard error.
//
// The free functions share one process-wide tracker behind a mutex, with a single current file
// for the whole process: per-file figures are exact only for a sequential scan.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace state_tracker {

inline constexpr const char* kTraceVariable = "QUORVANE_STATE_TRACE";
inline constexpr const char* kOutputVariable = "QUORVANE_STATE_OUTPUT";
inline constexpr const char* kDefaultOutputDir = "/tmp/quorvane_state_trace";

// True when the trace variable's value is exactly "1".
bool trace_enabled() noexcept;
// Whether this thread's calls are traced now: the answer of its innermost FileScope, else
// trace_enabled().
bool traced_here() noexcept;

void start_state(std::string_view name);
void end_state();
void start_file(std::string_view path);
void record_substate(double seconds, std::string_view name);
void end_file();
void finalize();

// The record of one file on the calling thread. The variable is read once, here, for the
// whole file: the calls this thread makes until the scope ends take that answer instead of
// reading the environment again, so a file costs one lookup when the trace is off. When on,
// the file's record starts with `path` (bytes that are not UTF-8 replaced) and ends with the
// scope. Scopes nest (an archive's entries inside its file); the outer answer comes back.
class FileScope {
 public:
  explicit FileScope(std::string_view path);
  ~FileScope();
  FileScope(const FileScope&) = delete;
  FileScope& operator=(const FileScope&) = delete;

  bool on() const noexcept { return on_; }

 private:
  bool on_;
  signed char outer_;
};

struct FileTiming {
  std::string path;
  std::map<std::string, double> substeps;
  double duration = 0;
};

struct StateTimingSummary {
  double duration = 0;
  double percentage = 0;
  std::uint64_t files_count = 0;
  double start_offset = 0;
  double end_offset = 0;
};

// One run's trace. Not thread-safe by itself (the free functions lock around it).
class StateTracker {
 public:
  using Clock = std::chrono::steady_clock;
  // Receives the "[STATE]" lines and the summary table (standard error by default).
  using Echo = std::function<void(std::string_view)>;

  // Prepares `output_dir`: a missing directory is created (mode 0700, parents too); an existing
  // one is used only when it is a real directory owned by this user (or root) and not writable
  // by group or others, since the trace files are written there with this process's rights.
  explicit StateTracker(std::filesystem::path output_dir, Echo sink = {});

  void start_state(std::string_view name);
  void end_state();
  void start_file(std::string_view path);
  void record_substate(double seconds, std::string_view name);
  void end_file();
  void finalize();

  // Empty when the directory is usable, else why it was refused.
  const std::string& output_error() const { return output_error_; }
  const std::filesystem::path& output_dir() const { return output_dir_; }

 private:
  struct Finished {
    std::vector<FileTiming> files;
    double start_offset = 0;
    double duration = 0;
    double end_offset = 0;
  };

  double since_start() const;
  void echo(std::string_view text) const;
  // Creates or truncates a file in the output directory (mode 0600, never through a symbolic
  // link) and writes `bytes`; false when it could not be created.
  bool write_output(const std::string& name, std::string_view bytes) const;

  std::filesystem::path output_dir_;
  std::string output_error_;
  Echo echo_;
  Clock::time_point run_start_;
  std::optional<std::pair<std::string, Clock::time_point>> current_state_;
  std::vector<FileTiming> state_files_;
  std::optional<std::pair<std::string, Clock::time_point>> current_file_;
  std::map<std::string, double> file_substeps_;
  std::map<std::string, Finished> finished_;
};

}  // namespace state_tracker
