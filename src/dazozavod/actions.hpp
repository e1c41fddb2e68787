// When a cached verdict may be reused: the decision rule, its reasons and their counts.
// Pure functions over a record and the run's settings; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "dazozavod/config.hpp"
#include "dazozavod/record.hpp"

namespace dazozavod::actions {

enum class Action : std::uint8_t { Skip = 0, RecalcHash = 1, Rescan = 2 };

enum class ActionReason : std::uint8_t {
  NoCachedRecord = 0,
  ContentChanged = 1,
  VerdictRequiresRecalc = 2,
  VerdictAlwaysRescan = 3,
  VerdictNeverRescan = 4,
  SignatureRemoved = 5,
  ModeRequiresRescan = 6,
  FrequencyRescan = 7,
  HashMatches = 8,
};

std::string_view to_string(Action a) noexcept;
std::string_view to_string(ActionReason r) noexcept;

using Decision = std::pair<Action, ActionReason>;

struct ActionStats {
  std::map<ActionReason, std::uint64_t> by_reason;
  std::uint64_t skip = 0;
  std::uint64_t rescan = 0;
  std::uint64_t recalc_hash = 0;

  void record(const Decision& d);
};

// The first matching rule decides: no record; verdicts that never or always rescan; content
// changed; signature gone; the rescan mode; the day rule for clean files; otherwise Skip.
// `now` is the Unix time the day rule counts from.
Decision determine_action(const std::optional<record::DazozAvodRecord>& cached,
                          const record::Sha256& current, const config::DazozAvodConfig& config,
                          std::uint64_t now);

// Whether a record made at `last_scan` is at least `days` whole days old at `now`. A time in
// the future is never old.
bool should_rescan_by_frequency(std::uint64_t last_scan, std::uint32_t days, std::uint64_t now);

}  // namespace dazozavod::actions
