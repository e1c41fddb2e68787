// One cached scan result and its byte form in the store.
//
// Value layout (integers little-endian): last scan u64 at 0, verdict byte at 8, SHA-256 at 9,
// the name's first 10 bytes zero-padded at 41, then the name bytes to the end (no length, no
// terminator). Records written here may carry, behind the name, the finding's detection kind
// and signature id (what the verdict codes cannot say), as a 7-byte trailer: a zero byte, the
// kind (0..6), the id as u32 and the tag byte 0xD1. Readers of the plain layout see the
// trailer as part of the name, which they only use through the 10-byte prefix; the prefix is
// always cut from the real name.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "dazozavod/verdict.hpp"
#include "utils/error.hpp"

namespace dazozavod::record {

using Sha256 = std::array<std::uint8_t, 32>;
using NamePrefix = std::array<std::uint8_t, 10>;

inline constexpr std::size_t kFixedSize = 51;
inline constexpr std::size_t kTrailerSize = 7;
inline constexpr std::uint8_t kTrailerTag = 0xD1;
inline constexpr std::uint8_t kMaxFindingKind = 6;

// The finding behind a record's verdict: the scanner's detection kind (0..6) and signature id.
struct Finding {
  std::uint8_t kind = 0;
  std::uint32_t signature_id = 0;
  bool operator==(const Finding&) const = default;
};

struct DazozAvodRecord {
  std::string signature_name;   // full name, raw bytes; empty for RX_GOOD
  std::uint64_t last_scan = 0;  // Unix seconds when the file was scanned
  Sha256 sha256{};
  NamePrefix name_prefix{};  // first min(10, length) bytes of the name, the rest zero
  verdict::Verdict verdict = verdict::Verdict::NEW_FILE;
  std::optional<Finding> finding;

  // A record whose prefix is cut from `name`.
  static DazozAvodRecord make(verdict::Verdict v, const Sha256& digest, std::string name,
                              std::uint64_t last_scan, std::optional<Finding> finding = {});

  std::string serialize() const;
  // Errors (invalid data): "Record too short: {} bytes, minimum 51", "Invalid verdict byte: {}".
  [[nodiscard]] static utils::Result<DazozAvodRecord> deserialize(std::string_view bytes);

  // The prefix up to its first zero byte as text; empty when those bytes are not UTF-8.
  std::string prefix_text() const;

  bool operator==(const DazozAvodRecord&) const = default;
};

}  // namespace dazozavod::record
