// Progress of a scan in a System V shared-memory segment that the host product reads: the
// segment (5,000 bytes) holds one compact JSON record followed by NUL bytes, rewritten whole at
// every change. The reader has no lock towards us and must treat text that does not parse as no
// update.
//
// Not thread-safe: callers share the writer behind one mutex (scanner::config::ShmProgressSlot).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace shm_progress {

enum class Stage : std::uint8_t { Start = 0, List = 1, Scan = 2, Done = 3 };
const char* stage_name(Stage stage);

// The record, serialised in this member order.
struct ProgressData {
  std::string self;     // the running executable
  double started = 0;   // seconds since the epoch
  double updated = 0;   // seconds since the epoch
  double progress = 0;  // percent, 0 to 100
  std::uint64_t time_elapsed = 0;
  std::uint64_t time_left = 0;
  std::uint64_t files_left = 0;
  std::uint64_t files_total = 0;
  std::string current_file;
  Stage stage = Stage::Start;
  std::optional<double> list_speed;  // never set
  std::optional<double> scan_speed;  // null until the first per-file update
};

// Compact JSON of `data` with `current_file` in place of its own (non-finite numbers as null).
std::string serialize(const ProgressData& data, std::string_view current_file);

class ShmProgress {
 public:
  // Creates a new segment for `key` (mode 0600; fails when one exists) or attaches to an existing
  // one, which must have been made by and belong to this user or root, be closed to group and
  // others, and hold at least 5,000 bytes. The initial record
  // is written at once. Errors are the texts that start-up logs.
  [[nodiscard]] static utils::Result<std::shared_ptr<ShmProgress>> create(std::int32_t key,
                                                                          bool create);

  ShmProgress(const ShmProgress&) = delete;
  ShmProgress& operator=(const ShmProgress&) = delete;
  // Detaches, and removes the segment when this process created it.
  ~ShmProgress();

  void set_stage(Stage stage);
  // Restarts the scan timer; no rewrite.
  void reset_scan_timer();
  void set_files_total(std::uint64_t total);
  void update_scan(std::string_view path, std::uint64_t files_done, std::uint64_t files_total);
  void done();
  // Serialises the record into the segment, shortening the current file when the JSON would
  // not fit.
  [[nodiscard]] utils::Result<void> write();

  const ProgressData& data() const { return data_; }
  // For callers that set fields directly before a write().
  ProgressData& mutable_data() { return data_; }
  int segment_id() const { return shm_id_; }

 private:
  ShmProgress() = default;
  void rewrite();
  void release();

  ProgressData data_;
  std::chrono::steady_clock::time_point scan_start_;
  int shm_id_ = -1;
  void* addr_ = nullptr;
  bool created_ = false;
  bool attached_ = false;
};

}  // namespace shm_progress
