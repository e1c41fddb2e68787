// The hash-check client: one request type, at most `hashes_per_request` hashes per request,
// and a back-off that closes the client for 120 s doubling to 600 s after each failure and
// disables it at the failure after that. Not thread-safe: the owner (the front end, kept
// behind the scan engine's mutex) serialises every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cloudscan/config.hpp"
#include "cloudscan/response.hpp"
#include "http/http.hpp"

namespace cloudscan::client {

// A monotonic clock; tests inject one so back-off windows pass at once.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct CloudScanError {
  enum class Kind { Http, Api, RateLimited, Disabled };
  Kind kind;
  std::string text;               // Http and Api
  std::uint64_t retry_after = 0;  // RateLimited, seconds
  std::string to_string() const;
};

class CloudScanClient {
 public:
  [[nodiscard]] static std::expected<CloudScanClient, CloudScanError> create(
      config::CloudScanConfig config, Clock clock = {});

  // True while the back-off window is open (logs the remaining seconds).
  bool should_skip();
  void set_error();
  void clear_error();

  // One request; the caller keeps `hashes` at or below `hashes_per_request` entries.
  [[nodiscard]] std::expected<response::CloudApiResponse, CloudScanError> check_hashes(
      const std::vector<std::string>& hashes);
  // The answers of a leading run of requests, in order; a refused chunk ends the run, and so
  // does `go_on` (when given) answering false, which is asked between requests.
  std::vector<response::CloudApiResponse> check_hashes_batched(
      const std::vector<std::string>& hashes, const std::function<bool()>& go_on = {});
  // The same run, handing answer k to `take` as it arrives (so that one answer at a time is
  // held); returns the number of answers handed over.
  std::size_t check_hashes_batched(
      const std::vector<std::string>& hashes, const std::function<bool()>& go_on,
      const std::function<void(std::size_t, response::CloudApiResponse&&)>& take);
  // Hashes per request: `hashes_per_request`, within what an answer is read for.
  std::size_t request_step() const noexcept;

  bool disabled() const noexcept { return disabled_; }
  std::uint64_t backoff_secs() const noexcept { return backoff_secs_; }
  const config::CloudScanConfig& config() const noexcept { return config_; }

 private:
  CloudScanClient(config::CloudScanConfig c, http::Client h, Clock clock)
      : config_(std::move(c)), http_(std::move(h)), clock_(std::move(clock)) {}
  std::uint64_t elapsed_secs() const;
  // The body preview of a log line: the token masked, at most `n` bytes on a character
  // boundary, "..." when cut, control characters escaped (a body never starts a log line of
  // its own).
  std::string preview(const std::string& body, std::size_t n) const;

  config::CloudScanConfig config_;
  http::Client http_;
  Clock clock_;
  std::optional<std::chrono::steady_clock::time_point> last_error_at_;
  std::uint64_t backoff_secs_ = 60;
  bool disabled_ = false;
};

// The bounded preview alone (no masking); exposed for tests.
std::string bounded_preview(const std::string& body, std::size_t n);
// Valid UTF-8 with LF, CR and TAB as \n \r \t and the other C0 and C1 controls and DEL as
// \u{x}; everything else as it is.
std::string escape_controls(std::string_view utf8);

}  // namespace cloudscan::client
