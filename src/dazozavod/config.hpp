// Settings of the DazozAvod incremental result cache.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "utils/error.hpp"

namespace dazozavod::config {

// Which cached files are scanned again. The order is the numeric form ("0", "1", "2").
class RescanMode {
 public:
  enum Value : uint8_t { NONE = 0, ALL = 1, SUSPICIOUS = 2 };

  constexpr RescanMode() noexcept = default;
  constexpr RescanMode(Value v) noexcept : value_(v) {}  // NOLINT: implicit by design

  // "NONE", "ALL", "SUSPICIOUS" in any letter case, or "0", "1", "2". Anything else gives
  // "Invalid rescan mode '<text>'. Valid values: NONE, ALL, SUSPICIOUS".
  [[nodiscard]] static utils::Result<RescanMode> from_str(std::string_view text);

  constexpr Value value() const noexcept { return value_; }
  std::string_view to_string() const noexcept;  // the word

  constexpr bool operator==(const RescanMode&) const noexcept = default;

 private:
  Value value_ = SUSPICIOUS;
};

// The current Unix time in whole seconds, 0 before 1970.
std::uint64_t system_now() noexcept;

// What one scan run's cache needs; built by the scan driver.
struct DazozAvodConfig {
  std::filesystem::path db_path;
  std::optional<std::uint32_t> rescan_frequency;    // days; none or 0: clean files never age out
  std::unordered_set<std::string> signature_names;  // names of the loaded PHP-malware section
  RescanMode rescan_mode;
  // The run's settings that a verdict depends on besides the signatures, as text. A generation
  // made under other settings is not read; the signature database's own changes are left to
  // the rescan mode and frequency.
  std::string detection_settings;
  // Unix seconds for record times and the day rule; the system clock unless a test sets it.
  std::function<std::uint64_t()> clock = system_now;
};

}  // namespace dazozavod::config
