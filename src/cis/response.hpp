// The instant-scan service's reply and the verdicts it carries.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace cis::response {

enum class CisVerdictKind : std::uint8_t { Black = 0, Injection = 1 };

struct CisVerdict {
  std::string path;  // as submitted
  std::string signature_name;
  CisVerdictKind kind = CisVerdictKind::Black;
  bool operator==(const CisVerdict&) const = default;
};

struct CisResult {
  bool white = false;  // read, not used
  bool black = false;
  std::vector<std::string> verdicts_black;
  bool injection = false;
  std::vector<std::string> verdicts_injection;
};

struct CisApiResponse {
  std::string status;
  CisResult result;

  // One JSON object (white space around it allowed); unknown keys are ignored, a key that
  // appears twice in one object makes the reply unreadable, and so does a known key of the
  // wrong type. The flags accept any value: a boolean as is, an array when not empty, anything
  // else false. Only what the verdicts use is kept, and a reply nested deeper than
  // limits::kMaxReplyDepth or holding more than limits::kMaxReplyValues values is refused like a
  // malformed one, so that reading costs little more than the body itself.
  [[nodiscard]] static utils::Result<CisApiResponse> parse(std::string_view body);

  // No verdict unless the status is exactly "ok"; a Black and/or an Injection verdict named
  // after the first non-empty name of its list when its flag is set.
  std::vector<CisVerdict> into_verdicts(const std::string& path) &&;
};

}  // namespace cis::response
