// Bounds and fixed intervals of the resident daemon.
#pragma once

#include <chrono>
#include <cstddef>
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
// Largest job file read, bytes. Job files list paths and are small; a larger one is refused
// before it is read, so that no job file can spend the memory budget.
inline constexpr std::uint64_t kMaxJobFileBytes = 8ull * 1024 * 1024;
// Most entries of one job's `files` list (each costs a path object besides its bytes).
inline constexpr std::size_t kMaxJobEntries = 1'048'576;
// Deepest nesting of arrays and objects in a job file (a usable one needs two levels).
inline constexpr std::size_t kMaxJobNesting = 32;
// Job file bytes the queue holds parsed at once, beyond one job of each kind; the rest stay in
// the spool until the queue has room.
inline constexpr std::uint64_t kMaxQueuedJobBytes = 8ull * 1024 * 1024;
// Held names tried for one job file name taken out of the queue (".NAME.N.taken", N below this).
inline constexpr int kMaxTakenNames = 1000;
// Runs of the daemon that may start serving one job and end before it is finished (killed, or
// aborted by the job itself); the next run moves the job to the rejected folder instead of
// ending the same way again.
inline constexpr unsigned kMaxJobStarts = 3;
// Wait before a notify job whose report could not be written is served again: the first,
// doubled after each further failure up to the last. The disk that refused it is given time,
// and the loop never spins on a job it cannot finish.
inline constexpr std::chrono::milliseconds kReportRetryFirst{1000};
inline constexpr std::chrono::milliseconds kReportRetryMax{60'000};
// Findings that notify jobs waiting in the queue hold (for a report that could not be written,
// or for their next slice), estimated bytes: at most this share of the memory budget, and never
// more than the cap. Past it no further notify job is started: a full disk and a flood of jobs
// with findings behind it would otherwise keep findings until the budget ends the daemon.
inline constexpr std::uint64_t kHeldFindingsBudgetShare = 16;  // a sixteenth
inline constexpr std::uint64_t kMaxHeldFindingsBytes = 64ull * 1024 * 1024;
// Least time between two warnings that the bound above was reached.
inline constexpr std::chrono::minutes kHeldFindingsWarnInterval{10};
// Hash-check request time-out inside the daemon, seconds: a slow service must not hold an
// upload job waiting behind a notify job for long. Under a service watchdog it is cut to half
// the watchdog's interval (at least kCloudTimeoutMinSecs), so a request never starves it.
inline constexpr std::uint64_t kCloudTimeoutSecs = 10;
inline constexpr std::uint64_t kCloudTimeoutMinSecs = 1;
// Time-out of the sensor socket's connect, write and read: the announcement never holds the
// job loop longer.
inline constexpr std::chrono::seconds kSensorSocketTimeout{1};
// Pause between connect attempts while the sensor's backlog is full.
inline constexpr std::chrono::milliseconds kSensorConnectRetry{20};

}  // namespace resident::limits
