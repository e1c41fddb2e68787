// The instant-scan upload client of one scan run: suspicious files go into a 10-slot queue
// that one "cis-uploader" thread sends to the service, so the scan never waits for the
// network. Five failed uploads in a row trip a breaker that disables the client for good;
// `close` drains the queue under a watchdog that disables the client when it takes too long.
// Every failure only costs that file its verdict.
// Thread-safe for one driver thread calling create/submit/close while the uploader runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cis/response.hpp"

namespace cis::client {

struct CisError {
  enum class Kind { Http, Spawn };
  Kind kind;
  std::string text;
  std::string to_string() const;
};

struct CisSubmission {
  std::string path;
  std::string content;
  std::uint32_t owner_uid = 0;
};

struct CisCounters {
  std::atomic<std::uint64_t> submitted{0};
  std::atomic<std::uint64_t> errors{0};
  std::atomic<std::uint64_t> skipped{0};
  std::atomic<std::uint64_t> bytes{0};
};

// Bounds of the client; tests shorten them.
struct CisOptions {
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds total_timeout{20000};
  std::chrono::milliseconds close_limit{30000};
  std::optional<std::filesystem::path> ca_file;  // trust anchors in place of the system's
};

// Files larger than this are never uploaded.
inline constexpr std::uint64_t kMaxUploadBytes = 5242880;
inline constexpr std::size_t kQueueCapacity = 10;
inline constexpr std::uint32_t kBreakerThreshold = 5;

// "%" as %25, bytes below 0x20 or above 0x7E as %XX (upper-case), everything else kept; the
// path is first made valid UTF-8.
std::string encode_filename(std::string_view path);

class CisClient {
 public:
  // Refuses an address that is neither https:// nor http:// to loopback.
  [[nodiscard]] static std::expected<std::unique_ptr<CisClient>, CisError> create(
      std::string base_url, std::string token, CisOptions options = {});
  ~CisClient();
  CisClient(const CisClient&) = delete;
  CisClient& operator=(const CisClient&) = delete;

  // Never blocks: a full queue, a disabled client or a size outside 1..5 MiB drops the file.
  void submit(std::string path, std::string content, std::uint32_t owner_uid);
  std::vector<response::CisVerdict> drain_verdicts();
  // Stops the uploader after the queue drains (or the watchdog fires), logs the summary and
  // returns every verdict. Later calls return nothing.
  std::vector<response::CisVerdict> close();

  bool disabled() const noexcept;
  const CisCounters& counters() const noexcept;

  struct Shared;

 private:
  CisClient() = default;
  std::shared_ptr<Shared> shared_;
  std::thread uploader_;
  bool closed_ = false;
};

}  // namespace cis::client
