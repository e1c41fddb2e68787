// Bounds and fixed intervals of the resident daemon.
#pragma once

#include <chrono>
#include <cstdint>

namespace resident::limits {

// Largest file an upload job scans, bytes.
inline constexpr std::uint64_t kUploadMaxFileBytes = 1'048'576;
// An upload job slower than this counts as a latency overflow, milliseconds.
inline constexpr std::uint64_t kUploadLatencyOverflowMs = 10'000;
// Pause of an idle loop pass.
inline constexpr std::chrono::milliseconds kIdleSleep{100};
// Interval of the periodic statistics, seconds.
inline constexpr std::uint64_t kStatsIntervalSecs = 10'800;
// Largest job file read, bytes; job files list paths and are small.
inline constexpr std::uint64_t kMaxJobFileBytes = 64ull * 1024 * 1024;
// Write and read time-out of the sensor socket.
inline constexpr std::chrono::seconds kSensorSocketTimeout{1};

}  // namespace resident::limits
