// Posts the daemon's usage statistics as one JSON message every three hours and at shutdown.
// Sending never fails the daemon: every outcome is logged and counts as an attempt. Owned and
// used by the daemon thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "http/http.hpp"
#include "proc_stats/proc_stats.hpp"
#include "resident/stats.hpp"

namespace resident::stats_reporter {

// Endpoint when RESIDENT_STATS_API_URL is unset; the host is a deployment setting.
inline constexpr const char* kDefaultEndpoint = "https://stats.quorvane.invalid/api/send-message";
inline constexpr const char* kEndpointVariable = "RESIDENT_STATS_API_URL";

// round(total_ms / jobs / 1000 * 100) / 100, half away from zero; 0 without jobs.
double latency_avg_secs(std::uint64_t total_ms, std::uint64_t jobs);

class StatsReporter {
 public:
  [[nodiscard]] static utils::Result<StatsReporter> create(
      std::string program_version, std::string db_version,
      std::chrono::steady_clock::time_point started, http::Options options = default_options());

  // The message, compact JSON with members in their fixed order.
  std::string build_body(const ResidentStats& stats, const proc_stats::ProcStats& proc) const;
  // Posts the message; true once the attempt is made (always).
  bool send(const ResidentStats& stats, const proc_stats::ProcStats& proc);

  const std::string& endpoint() const noexcept { return endpoint_; }
  static http::Options default_options();

 private:
  StatsReporter(http::Client client) : client_(std::move(client)) {}

  std::string endpoint_;
  std::string program_version_;
  std::string db_version_;
  std::chrono::steady_clock::time_point started_;
  std::optional<std::chrono::steady_clock::time_point> last_send_;
  http::Client client_;
};

}  // namespace resident::stats_reporter
