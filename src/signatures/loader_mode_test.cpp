// Scan-mode merge and the inline-verify lookup.
#include <gtest/gtest.h>

#include "signatures/loader.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tesmira_writer.hpp"

namespace signatures::loader {
namespace {

using test_support::LogCapture;
using test_support::TempDir;
using test_support::TesmiraDb;
using utils::log::Level;

// Checks the scan-mode merge on small databases built in memory, and the inline-verify lookup on
// database files written to a temporary folder. The merge tests compile a few signatures, run the
// merge and compare the names left in each list, which shows both membership and order. The lookup
// tests fill a synthetic database section by section, name its expressions, write it out and
// inspect the resulting map. Log lines are part of what is checked, so a capture has to exist
// before the call under test.
CompiledSignature sig(const std::string& pattern, const std::string& name = "") {
  auto s = compiler::compile_signature_with_id(pattern, compiler::crc32(pattern), name, 0);
  EXPECT_TRUE(s.has_value()) << pattern;
  return std::move(*s);
}

std::vector<std::string> names(const std::vector<CompiledSignature>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.name);
  return out;
}

// The first letters of the patterns make sorted order the reverse of append order: appending gives
// flex, xflex, xxflex, while sorting by key gives xxflex, xflex, flex. A test can therefore tell
// whether the sort ran.
SignatureDatabase mode_db() {
  SignatureDatabase db;
  db.flex_db_she = {sig("~m_flex~", "flex")};
  db.x_flex_db_she = {sig("~k_xflex~", "xflex")};
  db.xx_flex_db_she = {sig("~a_xxflex~", "xxflex")};
  db.js_vir_sig = {sig("~js~", "js")};
  db.x_js_vir_sig = {sig("~b_xjs~", "xjs")};
  db.db_she = {sig("~dbshe~", "dbshe")};
  return db;
}

TEST(PremergeByMode, FoldsStricterSections) {
  using Names = std::vector<std::string>;
  // The lists are the expected names after the merge. Mode 0 leaves the stricter lists filled, and
  // mode 1 empties the paranoid list without its entry turning up in flex.
  struct Case {
    uint8_t mode;
    Names flex, xflex, xxflex, js, xjs;
  } const kCases[] = {
      {0, {"flex"}, {"xflex"}, {"xxflex"}, {"js"}, {"xjs"}},
      {1, {"xflex", "flex"}, {}, {}, {"xjs", "js"}, {}},
      {2, {"xxflex", "xflex", "flex"}, {}, {}, {"xjs", "js"}, {}},
      {3, {"xxflex", "xflex", "flex"}, {}, {}, {"xjs", "js"}, {}},
  };
  for (const auto& c : kCases) {
    // The merge empties its source lists, so every case needs a fresh database.
    SignatureDatabase db = mode_db();
    LogCapture logs;
    db.premerge_by_mode(ScanMode{c.mode});
    // Sorted by key: "a_xxflex" < "k_xflex" < "m_flex", "b_xjs" < "js".
    EXPECT_EQ(names(db.flex_db_she), c.flex) << int(c.mode);
    EXPECT_EQ(names(db.x_flex_db_she), c.xflex) << int(c.mode);
    EXPECT_EQ(names(db.xx_flex_db_she), c.xxflex) << int(c.mode);
    EXPECT_EQ(names(db.js_vir_sig), c.js) << int(c.mode);
    EXPECT_EQ(names(db.x_js_vir_sig), c.xjs) << int(c.mode);
    // This list takes no part in the merge and must come through unchanged in every mode.
    EXPECT_EQ(names(db.db_she), Names{"dbshe"});
    EXPECT_TRUE(logs.contains(fmt::format(
        "Pre-merged patterns for mode {}: {} flex_db_she, {} js_vir_sig (from_cache: false)",
        c.mode, c.flex.size(), c.js.size())));
  }
}

TEST(PremergeByMode, CachedDatabaseIsMergedButNotSorted) {
  SignatureDatabase db = mode_db();
  // Has to be set before the merge, which reads it to decide whether to sort.
  db.from_cache = true;
  LogCapture logs;
  db.premerge_by_mode(ScanMode::Paranoid);
  EXPECT_EQ(names(db.flex_db_she), (std::vector<std::string>{"flex", "xflex", "xxflex"}));
  EXPECT_TRUE(logs.contains("(from_cache: true)"));
}

TEST(PremergeByMode, SortIsStableOnEqualKeys) {
  SignatureDatabase db;
  // Same key "eval" (leading noise and case ignored), then one that sorts before both.
  db.sus_db = {sig("['\"]{0,1}.Eval", "first"), sig("eval", "second"), sig("abc", "third")};
  // A list of one entry takes the early return of the sort.
  db.cron_db = {sig("zz", "only")};
  db.premerge_by_mode(ScanMode::Basic);
  EXPECT_EQ(names(db.sus_db), (std::vector<std::string>{"third", "first", "second"}));
}

class Lookup : public ::testing::Test {
 protected:
  // Every call writes to the same path, so a second call in one test replaces the first file. The
  // check is an EXPECT because a gtest ASSERT cannot be used in a function that returns a value.
  std::filesystem::path write(const TesmiraDb& db) {
    const auto path = dir_ / "sigs.db";
    EXPECT_TRUE(test_support::write_file(path.string(), test_support::build_file(db)));
    return path;
  }
  TempDir dir_;
};

TEST_F(Lookup, KeysByTheNumericIdInTheName) {
  TesmiraDb t;
  // One expression for each outcome, in order: compiled, without a name, with a name that holds no
  // number, rejected by PCRE2, and blank. The blank one is skipped and adds to no tally.
  t.sections[kFlexDbShe] = {"qv_flex_sig", "qv_unnamed", "qv_noid", "qv_bro(ken", "   "};
  t.sections[kXFlexDbShe] = {"qv_expert_sig"};
  t.sections[kXxFlexDbShe] = {"qv_paranoid_sig"};
  t.sections[kJsVirSig] = {"qv_js_sig"};
  t.sections[kXJsVirSig] = {"qv_xjs_sig"};
  t.sections[kSusDb] = {"qv_sus_sig"};
  t.sections[kCronDb] = {"qv_cron_sig"};
  // The lookup does not read this section in any mode, so 501 must appear neither among the
  // signatures nor among the known ids.
  t.sections[kAdwareSig] = {"qv_adware_sig"};
  test_support::add_name(t, "qv_flex_sig", "PHP-Mal-101-flex");
  test_support::add_name(t, "qv_noid", "NoNumericIdHere");
  test_support::add_name(t, "qv_bro(ken", "PHP-Bad-999-x");
  test_support::add_name(t, "qv_expert_sig", "xx PHP-Exp-102-e");
  test_support::add_name(t, "qv_paranoid_sig", "PHP-Par-103-p");
  test_support::add_name(t, "qv_js_sig", "JS-Mal-201-j");
  test_support::add_name(t, "qv_xjs_sig", "JS-Exp-202-j");
  // The tail "A-B-9-" would also fit the id expression, but the leftmost fit wins and gives 301.
  test_support::add_name(t, "qv_sus_sig", "SUS-Gen-301-s-A-B-9-");
  test_support::add_name(t, "qv_cron_sig", "CRON-Job-401-c");
  test_support::add_name(t, "qv_adware_sig", "ADW-Ad-501-a");
  const auto path = write(t);

  // `known`: ids of the database without a signature here, of sections the mode leaves out
  // and of expressions PCRE2 rejects; a Hyperscan hit of one is not confirmed, but it is no
  // stranger to the database either.
  struct Case {
    // Kept as a plain number so that 7 can be tried as well, which selects the same sections as
    // mode 2.
    uint8_t mode;
    std::vector<uint64_t> ids;
    std::vector<uint64_t> known;
    const char* summary;
  } const kCases[] = {
      {0,
       {101, 201, 301, 401},
       {102, 103, 202, 999},
       "Inline verify lookup: 4 compiled, 1 failed, 1 no name, 1 no numeric ID (total 4 entries)"},
      {1,
       {101, 102, 201, 202, 301, 401},
       {103, 999},
       "Inline verify lookup: 6 compiled, 1 failed, 1 no name, 1 no numeric ID (total 6 entries)"},
      {2,
       {101, 102, 103, 201, 202, 301, 401},
       {999},
       "Inline verify lookup: 7 compiled, 1 failed, 1 no name, 1 no numeric ID (total 7 entries)"},
      {7, {101, 102, 103, 201, 202, 301, 401}, {999}, "(total 7 entries)"},
  };
  for (const auto& c : kCases) {
    LogCapture logs;
    auto lookup = SignatureDatabase::build_unmerged_signature_lookup(path, ScanMode{c.mode});
    ASSERT_TRUE(lookup.has_value());
    std::vector<uint64_t> ids, known;
    // A null signature marks an id that is known but not confirmable. In mode 0 this puts 102,
    // 103, 202 and 999 into the second list.
    for (const auto& [id, s] : *lookup) (s ? ids : known).push_back(id);
    std::sort(ids.begin(), ids.end());
    std::sort(known.begin(), known.end());
    EXPECT_EQ(ids, c.ids) << int(c.mode);
    EXPECT_EQ(known, c.known) << int(c.mode);
    EXPECT_EQ(confirmable_count(*lookup), c.ids.size());
    EXPECT_TRUE(logs.contains(c.summary)) << int(c.mode);
    EXPECT_TRUE(logs.contains("Cannot extract numeric ID from name: NoNumericIdHere"));
  }
  auto lookup = SignatureDatabase::build_unmerged_signature_lookup(path, ScanMode::Basic);
  ASSERT_TRUE(lookup.has_value());
  // Refers to a signature owned through the map, so lookup must outlive it.
  const auto& flex = *lookup->at(101);
  EXPECT_EQ(flex.name, "PHP-Mal-101-flex");
  EXPECT_EQ(flex.pattern, "~qv_flex_sig~msi");
  // The id is the checksum of the bare expression, not the 101 under which the entry is stored.
  EXPECT_EQ(flex.id, test_support::expression_crc32("qv_flex_sig"));
  EXPECT_TRUE(flex.group_ids.empty());
  EXPECT_EQ(flex.category, 0u);
  EXPECT_EQ(lookup->at(201)->category, 1u);
  EXPECT_EQ(lookup->at(301)->category, 4u);
  // Cron entries share category 0 with the flex section.
  EXPECT_EQ(lookup->at(401)->category, 0u);
  auto ctx = pcre2_utils::Pcre2MatchContext::for_deobfuscation();
  // The upper-case subject matches only because the stored flags include "i".
  EXPECT_TRUE(*flex.regex->is_match("x QV_FLEX_SIG y", ctx));
}

TEST_F(Lookup, LaterSignatureWinsACollision) {
  TesmiraDb t;
  t.sections[kFlexDbShe] = {"qv_one", "qv_two", "qv_three"};
  // Cron is compiled after the flex section, so this entry is the last to claim id 7.
  t.sections[kCronDb] = {"qv_four"};
  test_support::add_name(t, "qv_one", "A-B-7-first");
  test_support::add_name(t, "qv_two", "C-D-7-second");
  test_support::add_name(t, "qv_three", "C-D-7-second");  // same name, same id: no warning
  test_support::add_name(t, "qv_four", "E-F-7-cron");
  LogCapture logs;
  auto lookup = SignatureDatabase::build_unmerged_signature_lookup(write(t), ScanMode::Basic);
  ASSERT_TRUE(lookup.has_value());
  ASSERT_EQ(lookup->size(), 1u);
  EXPECT_EQ(lookup->at(7)->name, "E-F-7-cron");
  EXPECT_EQ(lookup->at(7)->category, 0u);
  const auto warns = logs.matching(Level::Warn, "Hyperscan pattern ID collision");
  // Three overwrites happen but only two change the name: second over first, then cron over
  // second.
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_NE(
      warns[0].find("Hyperscan pattern ID collision: C-D-7-second overwrites A-B-7-first (id=7)"),
      std::string::npos);
  EXPECT_NE(warns[1].find("E-F-7-cron overwrites C-D-7-second (id=7)"), std::string::npos);
  // All four expressions compile, yet they share one map entry, hence the total of 1.
  EXPECT_TRUE(logs.contains(
      "Inline verify lookup: 4 compiled, 0 failed, 0 no name, 0 no numeric ID (total 1 entries)"));
}

TEST_F(Lookup, EmptyWhenNothingCompilesAndErrorsOnBadFiles) {
  TesmiraDb t;
  // An unclosed group and an unclosed character class, both of which PCRE2 rejects.
  t.sections[kFlexDbShe] = {"qv_(bad", "qv_[bad"};
  test_support::add_name(t, "qv_(bad", "A-B-1-x");
  test_support::add_name(t, "qv_[bad", "A-B-2-x");
  auto lookup = SignatureDatabase::build_unmerged_signature_lookup(write(t), ScanMode::Paranoid);
  // A database in which nothing compiles is still a success here; errors are left to files that
  // cannot be read or parsed.
  ASSERT_TRUE(lookup.has_value());
  EXPECT_EQ(confirmable_count(*lookup), 0u);
  EXPECT_EQ(lookup->size(), 2u);  // both ids stay known to the database

  auto missing =
      SignatureDatabase::build_unmerged_signature_lookup(dir_ / "none.db", ScanMode::Basic);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "Failed to read \"" + (dir_ / "none.db").string() + "\"");
  ASSERT_TRUE(test_support::write_file((dir_ / "bad.db").string(), "%%%"));
  auto bad = SignatureDatabase::build_unmerged_signature_lookup(dir_ / "bad.db", ScanMode::Basic);
  ASSERT_FALSE(bad.has_value());
  // A parse error is passed on as it is, without the path that a read error gets.
  EXPECT_EQ(bad.error().message, "Base64 decode failed");
}

}  // namespace
}  // namespace signatures::loader
