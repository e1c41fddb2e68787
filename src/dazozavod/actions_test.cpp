/*
 * Checks the cache decision through a table of cases, then its name matching, day arithmetic and
 * counters in separate tests. Each table row is turned into a fresh config and an optional record,
 * passed to determine_action with a fixed time, and compared on both action and reason. Checking
 * the reason matters because several rules lead to the same action, and a rule firing out of order
 * would otherwise go unnoticed. No test reads the system clock.
 */
#include "dazozavod/actions.hpp"

#include <gtest/gtest.h>

namespace dazozavod::actions {
namespace {

using config::RescanMode;
using verdict::Verdict;

// A fixed present, large enough that subtracting the oldest age used, 400 days, does not wrap
// below zero.
constexpr std::uint64_t kNow = 1'800'000'000;
constexpr std::uint64_t kDay = 86400;

// Fills the whole digest with one byte value, so different fills give unequal digests and equal
// fills give equal ones.
record::Sha256 digest_of(std::uint8_t fill) {
  record::Sha256 d;
  d.fill(fill);
  return d;
}

// The record's name: one whose prefix starts a loaded name, one that starts none, or none.
enum class Name { Known, Gone, Empty };

TEST(DetermineAction, DecisionTable) {
  struct Case {
    std::optional<Verdict> cached;  // nullopt: no record
    // Whether the current digest equals the recorded one; it has no effect on rows without a
    // record.
    bool same;
    RescanMode mode;
    Name name;
    std::uint64_t age;                  // seconds between the record and now
    std::optional<std::uint32_t> days;  // the rescan frequency
    Action action;
    ActionReason reason;
  };
  using A = Action;
  using R = ActionReason;
  const RescanMode kNone = RescanMode::NONE, kAll = RescanMode::ALL, kSus = RescanMode::SUSPICIOUS;
  // Many rows are set up so that a later rule would answer differently, which pins the order.
  // BLACK with the same content, a known name and mode NONE would end in Skip if its own rule did
  // not come first. The day rows straddle the limit: 7 days less 3600 seconds is 601200 seconds,
  // which divides to 6 whole days and skips, while 604800 gives 7 and rescans.
  const Case kCases[] = {
      // No record, in every mode.
      {std::nullopt, true, kNone, Name::Empty, 0, {}, A::Rescan, R::NoCachedRecord},
      {std::nullopt, true, kSus, Name::Empty, 0, {}, A::Rescan, R::NoCachedRecord},
      // Never rescanned, whatever the content.
      {Verdict::WHITE, false, kAll, Name::Empty, 0, {}, A::Skip, R::VerdictNeverRescan},
      {Verdict::DUAL_USE, true, kAll, Name::Gone, 0, {}, A::Skip, R::VerdictNeverRescan},
      {Verdict::RX_SKIPPED_SMART, false, kSus, Name::Empty, 0, {}, A::Skip, R::VerdictNeverRescan},
      {Verdict::RX_SKIPPED_DIE, false, kNone, Name::Empty, 0, {}, A::Skip, R::VerdictNeverRescan},
      // Hash recalculation for undecided verdicts.
      {Verdict::CONFLICT, true, kNone, Name::Empty, 0, {}, A::RecalcHash, R::VerdictRequiresRecalc},
      {Verdict::NEW_FILE, true, kAll, Name::Empty, 0, {}, A::RecalcHash, R::VerdictRequiresRecalc},
      {Verdict::UNKNOWN, false, kNone, Name::Empty, 0, {}, A::Rescan, R::ContentChanged},
      // Always rescanned.
      {Verdict::BLACK, true, kNone, Name::Known, 0, {}, A::Rescan, R::VerdictAlwaysRescan},
      {Verdict::BLACK, true, kSus, Name::Known, 0, {}, A::Rescan, R::VerdictAlwaysRescan},
      {Verdict::WHITE_EXTENDED, true, kNone, Name::Empty, 0, {}, A::Rescan, R::VerdictAlwaysRescan},
      // Changed content.
      {Verdict::RX_GOOD, false, kNone, Name::Empty, 0, {}, A::Rescan, R::ContentChanged},
      {Verdict::RX_MALWARE, false, kNone, Name::Known, 0, {}, A::Rescan, R::ContentChanged},
      {Verdict::RX_SUSPICIOUS_IGNORED,
       false,
       kNone,
       Name::Empty,
       0,
       {},
       A::Rescan,
       R::ContentChanged},
      // The signature is no longer loaded; an empty name skips the test.
      {Verdict::RX_MALWARE, true, kNone, Name::Gone, 0, {}, A::Rescan, R::SignatureRemoved},
      {Verdict::HEURISTIC, true, kNone, Name::Gone, 0, {}, A::Rescan, R::SignatureRemoved},
      {Verdict::RX_SUSPICIOUS_EXTENDED,
       true,
       kAll,
       Name::Gone,
       0,
       {},
       A::Rescan,
       R::SignatureRemoved},
      {Verdict::RX_MALWARE, true, kNone, Name::Empty, 0, {}, A::Skip, R::HashMatches},
      {Verdict::RX_GOOD, true, kNone, Name::Gone, 0, {}, A::Skip, R::HashMatches},
      // Modes.
      {Verdict::RX_MALWARE, true, kNone, Name::Known, 0, {}, A::Skip, R::HashMatches},
      {Verdict::RX_MALWARE, true, kSus, Name::Known, 0, {}, A::Rescan, R::ModeRequiresRescan},
      {Verdict::RX_MALWARE, true, kAll, Name::Known, 0, {}, A::Rescan, R::ModeRequiresRescan},
      {Verdict::RX_SUSPICIOUS, true, kSus, Name::Known, 0, {}, A::Rescan, R::ModeRequiresRescan},
      {Verdict::RX_GOOD, true, kAll, Name::Empty, 0, {}, A::Rescan, R::ModeRequiresRescan},
      {Verdict::RX_SUSPICIOUS_IGNORED, true, kSus, Name::Empty, 0, {}, A::Skip, R::HashMatches},
      {Verdict::RX_SUSPICIOUS_IGNORED,
       true,
       kAll,
       Name::Empty,
       0,
       {},
       A::Rescan,
       R::ModeRequiresRescan},
      // The day rule, for clean files in mode SUSPICIOUS only.
      {Verdict::RX_GOOD, true, kSus, Name::Empty, 7 * kDay - 3600, 7u, A::Skip, R::HashMatches},
      {Verdict::RX_GOOD, true, kSus, Name::Empty, 7 * kDay, 7u, A::Rescan, R::FrequencyRescan},
      {Verdict::RX_GOOD, true, kSus, Name::Empty, 400 * kDay, {}, A::Skip, R::HashMatches},
      {Verdict::RX_GOOD, true, kSus, Name::Empty, 400 * kDay, 0u, A::Skip, R::HashMatches},
      {Verdict::RX_GOOD, true, kNone, Name::Empty, 400 * kDay, 7u, A::Skip, R::HashMatches},
      {Verdict::RX_GOOD, true, kSus, Name::Empty, 0, 1u, A::Skip, R::HashMatches},
  };
  // Everything is rebuilt for each row, so no setting carries over, and the index in the failure
  // message identifies the row.
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    config::DazozAvodConfig cfg;
    cfg.rescan_mode = c.mode;
    cfg.rescan_frequency = c.days;
    cfg.signature_names = {"SMW-INJ-0001-php", "unknown"};
    std::optional<record::DazozAvodRecord> rec;
    // For a nullopt verdict, rec stays empty and the row's name and age go unused.
    if (c.cached) {
      // The known name is longer than the loaded one, so it matches only through the shorter start
      // that the record gives back from prefix_text.
      const char* name = c.name == Name::Known  ? "SMW-INJ-0001-php-extra"
                         : c.name == Name::Gone ? "SMW-GONE-77"
                                                : "";
      rec = record::DazozAvodRecord::make(*c.cached, digest_of(1), name, kNow - c.age);
    }
    // The record was made with fill 1, so fill 2 stands for changed content.
    const auto got = determine_action(rec, digest_of(c.same ? 1 : 2), cfg, kNow);
    EXPECT_EQ(got.first, c.action) << "case " << i;
    EXPECT_EQ(got.second, c.reason) << "case " << i << ": " << to_string(got.second);
  }
}

// Shows that matching works on the stored start of a name, so a renamed signature with the same
// start still counts as loaded.
TEST(DetermineAction, PrefixOfALongNameMatchesAnyLoadedNameWithIt) {
  config::DazozAvodConfig cfg;
  cfg.rescan_mode = RescanMode::NONE;
  const auto rec = record::DazozAvodRecord::make(Verdict::RX_MALWARE, digest_of(1),
                                                 "SMW-INJ-12345-old-name", kNow);
  // The two names agree only in their first ten characters, SMW-INJ-12, so HashMatches requires
  // that the record's prefix go no further than that.
  cfg.signature_names = {"SMW-INJ-12999-new"};
  EXPECT_EQ(determine_action(rec, digest_of(1), cfg, kNow).second, ActionReason::HashMatches);
  // The same record now fails the signature check, which comes before the mode, so even mode NONE
  // rescans it.
  cfg.signature_names = {};  // nothing loaded: every named finding is rescanned
  EXPECT_EQ(determine_action(rec, digest_of(1), cfg, kNow).second, ActionReason::SignatureRemoved);
}

TEST(ShouldRescanByFrequency, WholeDaysAndFutureTimes) {
  EXPECT_TRUE(should_rescan_by_frequency(kNow - 7 * kDay, 7, kNow));
  // One second short: 604799 / 86400 is 6, below the limit of 7.
  EXPECT_FALSE(should_rescan_by_frequency(kNow - 7 * kDay + 1, 7, kNow));
  // The difference becomes -2592000 seconds, or -30 days.
  EXPECT_FALSE(should_rescan_by_frequency(kNow + 30 * kDay, 7, kNow));
  // A limit of 0 is met at once here; determine_action filters out 0 before calling, so there it
  // turns the rule off.
  EXPECT_TRUE(should_rescan_by_frequency(kNow, 0, kNow));
}

TEST(ActionStats, CountsActionsAndReasons) {
  ActionStats s;
  s.record({Action::Skip, ActionReason::HashMatches});
  s.record({Action::Skip, ActionReason::HashMatches});
  s.record({Action::Rescan, ActionReason::ContentChanged});
  s.record({Action::RecalcHash, ActionReason::VerdictRequiresRecalc});
  EXPECT_EQ(s.skip, 2u);
  EXPECT_EQ(s.rescan, 1u);
  EXPECT_EQ(s.recalc_hash, 1u);
  // operator[] would insert a missing key, so the absence check below uses count, which leaves the
  // map unchanged.
  EXPECT_EQ(s.by_reason[ActionReason::HashMatches], 2u);
  EXPECT_EQ(s.by_reason.count(ActionReason::NoCachedRecord), 0u);
  EXPECT_EQ(to_string(Action::RecalcHash), "RecalcHash");
  EXPECT_EQ(to_string(ActionReason::VerdictNeverRescan), "VerdictNeverRescan");
}

}  // namespace
}  // namespace dazozavod::actions
