// The content pre-filter of smart mode: decides from the extension, the first and last
// bytes and, when those leave it open, one expression over the whole content whether a
// file that was read goes through the content pipeline. Immutable; shared by all workers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace filters {

enum class SmartScanDecision : std::uint8_t { Scan = 0, EsusOnly = 1, Skip = 2 };
enum class SmartFilterReason : std::uint8_t {
  CriticalExtension = 0,
  InterestingHeader = 1,
  CriticalContent = 2,
  NotInteresting = 3,
};

std::string_view to_string(SmartFilterReason reason);

class SmartFilter {
 public:
  static SmartFilter new_filter();
  SmartFilter();

  // `extension` lower-cased (empty when none); `header` the first min(len, 17) bytes;
  // `tail` the last 2 bytes, absent for a one-byte content.
  std::pair<SmartScanDecision, SmartFilterReason> should_scan_smart(
      std::string_view extension, std::string_view header, std::optional<std::string_view> content,
      std::optional<std::string_view> tail) const;

  bool is_interesting_header(std::string_view header) const;
  bool has_critical_content(std::string_view content) const;

 private:
  std::unordered_set<std::string> critical_extensions_;
  std::unordered_set<std::string> esus_only_extensions_;
};

}  // namespace filters
