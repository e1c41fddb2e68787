/*
 * Builds the statistics message and posts it over HTTP. create sets up the client and the
 * endpoint; send then renders the counters and process figures with build_body, posts them and
 * notes the time. That time is the start of the period the next message reports. The counters are
 * read but not cleared here, so resetting them is left to the caller.
 */
#include "resident/stats_reporter.hpp"

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "utils/log.hpp"
#include "utils/text.hpp"

namespace resident::stats_reporter {
namespace {

constexpr const char* kTarget = "quorvane::resident::stats";

std::uint64_t whole_secs(std::chrono::steady_clock::duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // A start time later than now would give a negative count, which as an unsigned value would be
  // huge; it becomes 0.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// At most `n` bytes, cut back to the start of a UTF-8 sequence.
std::string_view cut(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  // The loop looks at the first byte to be dropped. For the three bytes of "aé" and n = 2, s[2] is
  // a continuation byte, so end moves back to 1 and the result is "a" rather than half a
  // character.
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace

double latency_avg_secs(std::uint64_t total_ms, std::uint64_t jobs) {
  if (jobs == 0) return 0.0;
  // Milliseconds to seconds with two decimals: 2469 ms over 2 jobs is 1.2345 s, times 100 is
  // 123.45, rounded to 123, giving 1.23.
  return std::round(static_cast<double>(total_ms) / static_cast<double>(jobs) / 1000.0 * 100.0) /
         100.0;
}

http::Options StatsReporter::default_options() {
  http::Options o;
  o.connect_timeout = std::chrono::seconds(10);
  o.total_timeout = std::chrono::seconds(10);
  return o;
}

utils::Result<StatsReporter> StatsReporter::create(std::string program_version,
                                                   std::string db_version,
                                                   std::chrono::steady_clock::time_point started,
                                                   http::Options options) {
  auto client = http::Client::create(std::move(options));
  if (!client) return std::unexpected(client.error());
  StatsReporter r(std::move(*client));
  const char* env = std::getenv(kEndpointVariable);
  // A value that is not valid UTF-8 is treated like an unset variable.
  r.endpoint_ = env != nullptr && utils::utf8_valid(env) ? env : kDefaultEndpoint;
  r.program_version_ = std::move(program_version);
  r.db_version_ = std::move(db_version);
  r.started_ = started;
  return r;
}

std::string StatsReporter::build_body(const ResidentStats& stats,
                                      const proc_stats::ProcStats& proc) const {
  const auto now = std::chrono::steady_clock::now();
  const std::uint64_t running = whole_secs(now - started_);
  // Before the first send there is no earlier mark, so the period equals the whole running time.
  const std::uint64_t period = last_send_ ? whole_secs(now - *last_send_) : running;
  nlohmann::ordered_json payload = {
      {"tesmira_version", program_version_},
      {"black_count", 0},
      {"cas_time", 0.0},
      {"files_notify", stats.notify_files_scanned},
      {"files_upload", stats.upload_files_scanned},
      {"period", period},
      {"read_bytes", proc.read_bytes},
      {"running_time", running},
      {"signatures_version", db_version_},
      {"stime", proc.system_cpu_ticks},
      {"syscr", proc.syscr},
      {"upload_job_latency_avg",
       latency_avg_secs(stats.upload_latency_ms_total, stats.upload_jobs)},
      {"upload_job_latency_overflow", stats.upload_latency_overflows},
      {"utime", proc.user_cpu_ticks},
      {"vmhwm", proc.peak_rss_kb},
      {"vmrss", proc.rss_kb},
      {"white_count", 0},
      {"white_extended_count", 0},
      {"write_bytes", proc.write_bytes},
  };
  nlohmann::ordered_json msg = {{"method", "TESMIRA_RESIDENT_STATS"}, {"payload", payload}};
  // An indent of -1 gives one compact line, and invalid UTF-8 is replaced instead of throwing out
  // of send.
  return msg.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool StatsReporter::send(const ResidentStats& stats, const proc_stats::ProcStats& proc) {
  const std::string body = build_body(stats, proc);
  auto r = client_.post(endpoint_, {{"Content-Type", "application/json"}}, body);
  if (!r) {
    QV_WARN(kTarget, "StatsReporter: HTTP send failed: {}", r.error().message);
  } else if (r->status >= 200 && r->status <= 299) {
    QV_INFO(kTarget, "StatsReporter: sent stats (status={}, response_bytes={})",
            http::status_text(r->status), r->body.size());
  } else {
    // Only the first 200 bytes of the answer are logged, so a long error page cannot flood the
    // log.
    QV_WARN(kTarget, "StatsReporter: backend returned {}: {}", http::status_text(r->status),
            cut(r->body, 200));
  }
  // Set after failures as well: the next period counts from this attempt, not from the last
  // message that arrived.
  last_send_ = std::chrono::steady_clock::now();
  return true;
}

}  // namespace resident::stats_reporter
