/*
 * Weighs a cached record against the file's present hash, the run's settings and the time, and
 * yields an action paired with its reason. determine_action returns at the first rule that
 * matches, so the order of its checks is the policy. The clock value is passed in, which keeps the
 * day rule repeatable. ActionStats::record then tallies such a pair by action and by reason.
 */
#include "dazozavod/actions.hpp"

#include <array>

#include "utils/hex.hpp"
#include "utils/log.hpp"

namespace dazozavod::actions {
namespace {

constexpr const char* kTarget = "quorvane::dazozavod::actions";

using verdict::Verdict;

bool is_finding(Verdict v) {
  return v == Verdict::HEURISTIC || v == Verdict::RX_MALWARE || v == Verdict::RX_SUSPICIOUS ||
         v == Verdict::RX_SUSPICIOUS_EXTENDED;
}

// Scans linearly because the set is keyed by whole names while the caller has only the start of
// one.
bool signature_loaded(const std::string& prefix, const config::DazozAvodConfig& config) {
  for (const auto& name : config.signature_names) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

std::string_view to_string(Action a) noexcept {
  switch (a) {
    case Action::Skip:
      return "Skip";
    case Action::RecalcHash:
      return "RecalcHash";
    case Action::Rescan:
      return "Rescan";
  }
  return "Rescan";
}

std::string_view to_string(ActionReason r) noexcept {
  // Indexed by the enum's numeric value, so the entries must keep the order of ActionReason, from
  // NoCachedRecord at 0 to HashMatches at 8.
  static constexpr std::array<std::string_view, 9> kNames = {
      "NoCachedRecord",      "ContentChanged",     "VerdictRequiresRecalc",
      "VerdictAlwaysRescan", "VerdictNeverRescan", "SignatureRemoved",
      "ModeRequiresRescan",  "FrequencyRescan",    "HashMatches",
  };
  const auto i = static_cast<std::size_t>(r);
  return i < kNames.size() ? kNames[i] : std::string_view("Unknown");
}

void ActionStats::record(const Decision& d) {
  switch (d.first) {
    case Action::Skip:
      ++skip;
      break;
    case Action::Rescan:
      ++rescan;
      break;
    case Action::RecalcHash:
      ++recalc_hash;
      break;
  }
  // operator[] starts a new reason at zero, so reasons that never occurred have no entry.
  ++by_reason[d.second];
}

bool should_rescan_by_frequency(std::uint64_t last_scan, std::uint32_t days, std::uint64_t now) {
  // Unsigned subtraction wraps for a future last_scan, and the signed cast turns that into a
  // negative age, which cannot reach a limit of 1 or more.
  const auto diff = static_cast<std::int64_t>(now - last_scan);
  return diff / 86400 >= static_cast<std::int64_t>(days);
}

Decision determine_action(const std::optional<record::DazozAvodRecord>& cached,
                          const record::Sha256& current, const config::DazozAvodConfig& config,
                          std::uint64_t now) {
  if (!cached) return {Action::Rescan, ActionReason::NoCachedRecord};
  const Verdict v = cached->verdict;
  const bool same = cached->sha256 == current;
  // Runs before the general hash check, so WHITE is skipped even with changed content and in mode
  // ALL.
  switch (v) {
    case Verdict::WHITE:
    case Verdict::DUAL_USE:
    case Verdict::RX_SKIPPED_SMART:
    case Verdict::RX_SKIPPED_DIE:
      return {Action::Skip, ActionReason::VerdictNeverRescan};
    case Verdict::NEW_FILE:
    case Verdict::UNKNOWN:
    case Verdict::CONFLICT:
      return same ? Decision{Action::RecalcHash, ActionReason::VerdictRequiresRecalc}
                  : Decision{Action::Rescan, ActionReason::ContentChanged};
    case Verdict::BLACK:
    case Verdict::WHITE_EXTENDED:
      return {Action::Rescan, ActionReason::VerdictAlwaysRescan};
    default:
      break;
  }
  if (!same) {
    QV_DEBUG(kTarget, "Hash mismatch: cached={}, current={}", utils::hex::encode(cached->sha256),
             utils::hex::encode(current));
    return {Action::Rescan, ActionReason::ContentChanged};
  }
  if (is_finding(v)) {
    const std::string prefix = cached->prefix_text();
    // Without this guard, a finding with an empty prefix would count as removed whenever no
    // signatures are loaded.
    if (!prefix.empty()) {
      const bool exists = signature_loaded(prefix, config);
      QV_DEBUG(kTarget,
               "DazozAvod signature check: verdict={}, sig={}, sig_exists={}, num_loaded={}",
               verdict::to_string(v), prefix, exists, config.signature_names.size());
      if (!exists) return {Action::Rescan, ActionReason::SignatureRemoved};
    }
  }
  const auto mode = config.rescan_mode.value();
  if (mode == config::RescanMode::ALL) return {Action::Rescan, ActionReason::ModeRequiresRescan};
  if (mode == config::RescanMode::SUSPICIOUS) {
    if (is_finding(v)) return {Action::Rescan, ActionReason::ModeRequiresRescan};
    // Zero is excluded because an age of zero days would already satisfy it.
    if (v == Verdict::RX_GOOD && config.rescan_frequency && *config.rescan_frequency != 0 &&
        should_rescan_by_frequency(cached->last_scan, *config.rescan_frequency, now)) {
      return {Action::Rescan, ActionReason::FrequencyRescan};
    }
  }
  return {Action::Skip, ActionReason::HashMatches};
}

}  // namespace dazozavod::actions
