// Settings of the DazozAvod incremental result cache.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace dazozavod::config {

// Which cached files are scanned again. The order is the numeric form ("0", "1", "2").
class RescanMode {
 public:
  enum Value : uint8_t { NONE = 0, ALL = 1, SUSPICIOUS = 2 };

  constexpr RescanMode() noexcept = default;
  constexpr RescanMode(Value v) noexcept : value_(v) {}  // NOLINT: implicit by design

  // "NONE", "ALL", "SUSPICIOUS" in any letter case, or "0", "1", "2". Anything else gives
  // "Invalid rescan mode '<text>'. Valid values: NONE, ALL, SUSPICIOUS".
  static std::expected<RescanMode, std::string> from_str(std::string_view text);

  constexpr Value value() const noexcept { return value_; }
  std::string_view to_string() const noexcept;  // the word

  constexpr bool operator==(const RescanMode&) const noexcept = default;

 private:
  Value value_ = SUSPICIOUS;
};

}  // namespace dazozavod::config
