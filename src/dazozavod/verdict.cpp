/*
 * Names a verdict by using its numeric code as an index into a constant table.
 */
#include "dazozavod/verdict.hpp"

#include <array>

namespace dazozavod::verdict {

std::string_view to_string(Verdict v) noexcept {
  // Entries must stay in enumerator order, BLACK at 6; a missing last name would still compile, as
  // an empty view.
  static constexpr std::array<std::string_view, kMaxVerdictCode + 1> kNames = {
      "NEW_FILE",
      "WHITE",
      "DUAL_USE",
      "UNKNOWN",
      "HEURISTIC",
      "CONFLICT",
      "BLACK",
      "RX_MALWARE",
      "RX_SUSPICIOUS",
      "RX_GOOD",
      "RX_SKIPPED_SMART",
      "RX_SKIPPED_DIE",
      "WHITE_EXTENDED",
      "RX_SUSPICIOUS_EXTENDED",
      "RX_SUSPICIOUS_IGNORED",
  };
  const auto i = static_cast<std::size_t>(v);
  // A Verdict cast from 15 or more gives "INVALID".
  return i < kNames.size() ? kNames[i] : std::string_view("INVALID");
}

}  // namespace dazozavod::verdict
