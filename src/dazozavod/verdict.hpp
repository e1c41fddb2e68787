// The one-byte verdict code kept in every cache record.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace dazozavod::verdict {

enum class Verdict : std::uint8_t {
  NEW_FILE = 0,
  WHITE = 1,
  DUAL_USE = 2,
  UNKNOWN = 3,
  HEURISTIC = 4,
  CONFLICT = 5,
  BLACK = 6,
  RX_MALWARE = 7,
  RX_SUSPICIOUS = 8,
  RX_GOOD = 9,
  RX_SKIPPED_SMART = 10,
  RX_SKIPPED_DIE = 11,
  WHITE_EXTENDED = 12,
  RX_SUSPICIOUS_EXTENDED = 13,
  RX_SUSPICIOUS_IGNORED = 14,
};

inline constexpr std::uint8_t kMaxVerdictCode = 14;

// The stored byte as a verdict; nothing above 14.
constexpr std::optional<Verdict> from_byte(std::uint8_t b) noexcept {
  if (b > kMaxVerdictCode) return std::nullopt;
  return static_cast<Verdict>(b);
}

// "NEW_FILE", "WHITE", ... exactly as the enumerators are spelt.
std::string_view to_string(Verdict v) noexcept;

}  // namespace dazozavod::verdict
