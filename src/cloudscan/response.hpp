// The hash-check service's answer and the verdicts it gives, keyed by file path.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/error.hpp"

namespace cloudscan::response {

// A vulnerability identifier: the service sends an integer or a string.
struct VulnId {
  std::variant<std::int64_t, std::string> value;
  std::string to_string() const;
};

// Positions index the request's "hashes" list.
struct CloudApiResponse {
  std::vector<std::uint64_t> white;
  std::vector<std::uint64_t> white_extended;
  std::vector<std::uint64_t> black;
  std::vector<std::string> verdicts_black;
  std::vector<std::uint64_t> injection;
  std::vector<std::string> verdicts_injection;
  std::vector<std::uint64_t> vulnerable;
  std::vector<std::vector<VulnId>> vulnerable_vulnerability_ids;
};

struct CloudApiResponseWrapper {
  std::string status;
  CloudApiResponse result;
  std::optional<std::string> error;
};

// Strict reading of one answer body: every known key must have its JSON type (positions are
// non-negative integers, identifiers integers or strings); unknown keys are ignored; a key given
// twice in one object counts with its last value. The error text names what was expected and
// where. Only the values the verdicts use are kept, and an answer nested deeper than
// limits::kMaxAnswerDepth, holding more than limits::kMaxAnswerValues values, a kept list
// longer than a request or a file past its bounds (limits.hpp) is refused like a malformed
// one, so that reading costs little more than the body itself.
[[nodiscard]] utils::Result<CloudApiResponseWrapper> parse_wrapper(std::string_view body);

// Verdicts of one or more answers; every key is a path's bytes as the caller gave it.
struct CloudScanResult {
  std::set<std::string> whitelisted;
  std::map<std::string, std::string> malicious;
  std::map<std::string, std::string> injected;
  std::map<std::string, std::vector<std::string>> vulnerable;  // never an empty list
  // The hash sent for each path named black, injected or vulnerable; lower-case hex.
  std::map<std::string, std::string> sha256;

  // Takes `other` over; its map entries replace those of the same path.
  void merge(CloudScanResult&& other);
  bool empty() const noexcept {
    return whitelisted.empty() && malicious.empty() && injected.empty() && vulnerable.empty();
  }
};

// Maps one answer onto the request it answers. Requires: paths.size() == hashes.size(), both
// in the request's order. Out-of-range positions are ignored.
CloudScanResult to_result(const CloudApiResponse& answer, const std::vector<std::string>& paths,
                          const std::vector<std::string>& hashes);

}  // namespace cloudscan::response
