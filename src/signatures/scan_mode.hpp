// The scan mode (--mode): how many of the database's stricter sections a scan folds in.
#pragma once

#include <cstdint>

namespace signatures {

// Numbers above 2 act as Paranoid; they are kept as given, and log lines show the number.
enum class ScanMode : std::uint8_t { Basic = 0, Expert = 1, Paranoid = 2 };

// The x_ sections (and text files with the PHP expressions) join from Expert on.
constexpr bool with_expert_sections(ScanMode m) noexcept {
  return static_cast<std::uint8_t>(m) >= static_cast<std::uint8_t>(ScanMode::Expert);
}
// The xx_ sections join in Paranoid.
constexpr bool with_paranoid_sections(ScanMode m) noexcept {
  return static_cast<std::uint8_t>(m) >= static_cast<std::uint8_t>(ScanMode::Paranoid);
}
// The number as the command line gave it, for log lines.
constexpr int mode_number(ScanMode m) noexcept { return static_cast<std::uint8_t>(m); }

}  // namespace signatures
