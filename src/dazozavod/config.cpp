/*
 * Converts rescan modes to and from text and supplies the default clock for the cache settings.
 */
#include "dazozavod/config.hpp"

#include <fmt/format.h>

#include <chrono>

namespace dazozavod::config {
namespace {

// Folds only a to z, so the result does not depend on the locale. The length check comes first and
// keeps b[i] in range.
bool equals_ascii_caseless(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// The whole text must match: surrounding spaces or a form such as "01" give the error.
utils::Result<RescanMode> RescanMode::from_str(std::string_view text) {
  if (equals_ascii_caseless(text, "NONE") || text == "0") return RescanMode(NONE);
  if (equals_ascii_caseless(text, "ALL") || text == "1") return RescanMode(ALL);
  if (equals_ascii_caseless(text, "SUSPICIOUS") || text == "2") return RescanMode(SUSPICIOUS);
  return std::unexpected(utils::Error(
      fmt::format("Invalid rescan mode '{}'. Valid values: NONE, ALL, SUSPICIOUS", text)));
}

std::string_view RescanMode::to_string() const noexcept {
  switch (value_) {
    case NONE:
      return "NONE";
    case ALL:
      return "ALL";
    case SUSPICIOUS:
      return "SUSPICIOUS";
  }
  return "SUSPICIOUS";
}

std::uint64_t system_now() noexcept {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  // A negative count cast to unsigned would become a huge time, so it is clamped to 0.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace dazozavod::config
