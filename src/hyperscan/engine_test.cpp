#include "hyperscan/engine.hpp"

#include <gtest/gtest.h>
#include <hs/hs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "pcre2_utils/pcre2_utils.hpp"
#include "tests/support/hs_builder.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/unprivileged.hpp"
#include "utils/budget_allocator.hpp"

namespace hyperscan::engine {
namespace {

using test_support::HsFormat;
using test_support::HsPattern;
using test_support::LogCapture;
using test_support::TempDir;
using utils::log::Level;

void write(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string image_of(const std::vector<HsPattern>& pats, HsFormat f = HsFormat::Image) {
  std::string err;
  std::string bytes = test_support::compile_hs_database(pats, f, &err);
  EXPECT_FALSE(bytes.empty()) << err;
  return bytes;
}

// One byte of the bytecode flipped; the header stays valid.
std::string damaged(std::string image) {
  image[image.size() / 2] = static_cast<char>(image[image.size() / 2] ^ 0x5A);
  return image;
}

const std::vector<HsPattern> kPhp = {{101, "evil_marker\\(", 0}, {102, "zq[0-9]{3}zq", 0}};
const std::vector<HsPattern> kJs = {{201, "document\\.wrote_bad", 0}};

TEST(HsDbLoad, FileCases) {
  TempDir dir;
  const std::string image = image_of(kPhp);
  const std::string serialized = image_of(kPhp, HsFormat::Serialized);
  ASSERT_GE(image.size(), 24u);
  ASSERT_GE(serialized.size(), 24u);

  struct Case {
    const char* name;
    std::string bytes;
    bool loads;
    std::optional<DbStorage> storage;
    std::vector<std::pair<Level, std::string>> logs;
  };
  const std::vector<Case> cases = {
      {"empty",
       "",
       false,
       std::nullopt,
       {{Level::Warn, "Hyperscan database is empty, skipping load"}}},
      {"tiny23",
       std::string(23, 'x'),
       false,
       std::nullopt,
       {{Level::Warn, "too small for mmap header (23 bytes), trying deserialize only"},
        {Level::Warn, "file too small and deserialize failed (error"}}},
      {"garbage24",
       std::string(24, 'x'),
       false,
       std::nullopt,
       {{Level::Debug, "Mmap failed (error"},
        {Level::Warn, "all methods failed (deserialize error"}}},
      {"image",
       image,
       true,
       DbStorage::Mapped,
       {{Level::Info, "Loaded Hyperscan database (direct mmap)"}}},
      {"serialized",
       serialized,
       true,
       DbStorage::Deserialized,
       {{Level::Debug, "Mmap failed (error"},
        {Level::Info, "Loaded Hyperscan database (deserialized)"}}},
      // An image cut short declares more bytes than the file holds: never used in place.
      {"truncated_image",
       image.substr(0, image.size() / 2),
       false,
       std::nullopt,
       {{Level::Debug, "declares"}, {Level::Warn, "all methods failed"}}},
      {"damaged_image",
       damaged(image),
       false,
       std::nullopt,
       {{Level::Debug, "fails its checksum"}, {Level::Warn, "all methods failed"}}},
      {"truncated_serialized",
       serialized.substr(0, serialized.size() - 7),
       false,
       std::nullopt,
       {{Level::Warn, "all methods failed"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / c.name;
    write(path, c.bytes);
    LogCapture logs("quorvane=trace");
    auto db = HsDb::load_from_file(path);
    ASSERT_TRUE(db.has_value()) << db.error().message;
    EXPECT_EQ(*db != nullptr, c.loads);
    if (c.storage && *db) {
      EXPECT_EQ((*db)->storage(), *c.storage);
    }
    for (const auto& [lvl, text] : c.logs) EXPECT_FALSE(logs.matching(lvl, text).empty()) << text;
    if (*db) {
      EXPECT_EQ((*db)->scan("xx evil_marker( yy"), 101u);
      EXPECT_EQ((*db)->scan("a zq123zq b"), 102u);
      EXPECT_EQ((*db)->scan("nothing here"), std::nullopt);
    }
  }
}

TEST(HsDbLoad, MissingFileIsNoDatabase) {
  TempDir dir;
  LogCapture logs("quorvane=debug");
  auto db = HsDb::load_from_file(dir / "hs_php.db");
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(*db, nullptr);
  EXPECT_TRUE(logs.contains("Hyperscan database not found"));
}

TEST(HsDbLoad, FifoOrFolderIsRefusedAsNoRegularFile) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo.db").c_str(), 0600), 0);
  std::filesystem::create_directories(dir / "folder.db");
  for (const char* name : {"fifo.db", "folder.db"}) {
    LogCapture logs("quorvane=debug");
    auto db = HsDb::load_from_file(dir / name);
    ASSERT_FALSE(db.has_value()) << name;
    EXPECT_NE(db.error().chain().find("not a regular file"), std::string::npos) << name;
    EXPECT_FALSE(logs.contains("is empty")) << name;
  }
}

// An image (found by fuzzing) whose header declares an empty bytecode passes the checksum
// trivially; Hyperscan then sized a scratch space of about 545 GB from the junk behind it,
// which in the scanner would exceed the memory budget and end the process.
// The same holds for a serialized database: Hyperscan deserialises an empty bytecode and then
// reads junk through it when sizing a scratch space.
TEST(HsDbLoad, DatabasesWithEmptyBytecodeAreRefusedBeforeScratchAllocation) {
  for (const char* name : {"empty-bytecode-image.bin", "empty-bytecode-serialized.bin"}) {
    const std::string seed = std::string(QV_SOURCE_DIR) + "/tests/fuzz/seeds/hs_db_load/" + name;
    std::ifstream in(seed, std::ios::binary);
    ASSERT_TRUE(in.good()) << seed;
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};

    TempDir dir;
    write(dir / "hs_php.db", bytes);
    auto db = HsDb::load_from_file(dir / "hs_php.db");
    EXPECT_TRUE(!db.has_value() || *db == nullptr) << name;
  }
}

TEST(HsDbLoad, InPlaceImageSurvivesRewriteOfTheFile) {
  TempDir dir;
  const auto path = dir / "hs_php.db";
  write(path, image_of(kPhp));
  auto db = HsDb::load_from_file(path);
  ASSERT_TRUE(db.has_value() && *db);
  ASSERT_EQ((*db)->storage(), DbStorage::Mapped);
  // The host product rewriting the file in place (truncate, then new bytes) must not touch
  // the loaded database.
  write(path, "");
  write(path, std::string(4096, 'z'));
  EXPECT_EQ((*db)->scan("evil_marker("), 101u);
}

TEST(HyperscanEngineLoad, FolderCases) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // databases written from kPhp
    bool engine;
    bool error;
    const char* log;
  };
  const Case cases[] = {
      {"empty folder", {}, false, true, "No Hyperscan databases could be loaded"},
      {"only combined", {"hs_combined.db"}, false, true, "No Hyperscan databases could be loaded"},
      {"only susext and early",
       {"hs_susext.db", "hs_early_filter.db"},
       false,
       true,
       "No Hyperscan databases could be loaded"},
      {"php only",
       {"hs_php.db"},
       true,
       false,
       "Hyperscan engine initialized: PHP=true, JS=false, SUS=false, CRON=false, COMBINED=false, "
       "SUSEXT=false, EARLY_FILTER=false"},
      {"cron and early",
       {"hs_cron.db", "hs_early_filter.db"},
       true,
       false,
       "Early filter database loaded"},
      {"combined with js",
       {"hs_js.db", "hs_combined.db"},
       true,
       false,
       "Combined (PHP+JS+SUS) database loaded - single-scan mode enabled"},
  };
  const std::string image = image_of(kPhp);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& f : c.files) write(dir / f, image);
    LogCapture logs("quorvane=debug");
    auto e = HyperscanEngine::load(dir.path());
    EXPECT_EQ(!e.has_value(), c.error);
    if (e) {
      EXPECT_EQ(*e != nullptr, c.engine);
    }
    EXPECT_TRUE(logs.contains(c.log)) << c.log;
    EXPECT_TRUE(logs.contains("No version.txt found in Hyperscan folder"));
  }
}

TEST(HyperscanEngineLoad, MissingFolderAndVersionText) {
  TempDir dir;
  {
    LogCapture logs("quorvane=debug");
    auto e = HyperscanEngine::load(dir / "absent");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(*e, nullptr);
    EXPECT_FALSE(logs.matching(Level::Warn, "Hyperscan database folder not found").empty());
  }
  write(dir / "hs_js.db", image_of(kJs));
  write(dir / "version.txt", "  2026.12.01-3\n");
  LogCapture logs("quorvane=debug");
  auto e = HyperscanEngine::load(dir.path());
  ASSERT_TRUE(e.has_value() && *e);
  EXPECT_EQ((*e)->version, "2026.12.01-3");
  EXPECT_TRUE(logs.contains("Hyperscan library version: "));
  EXPECT_TRUE(logs.contains("version=2026.12.01-3"));
  EXPECT_FALSE(logs.contains("No version.txt"));
}

// One database that cannot be used costs that database only: it is skipped with a warning
// that names it and the reason, and the others serve.
TEST(HyperscanEngineLoad, UnreadableDatabaseIsSkippedAndTheOthersServe) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  write(dir / "hs_php.db", image_of(kPhp));
  write(dir / "hs_js.db", image_of(kJs));
  ::chmod((dir / "hs_php.db").c_str(), 0644);
  ::chmod((dir / "hs_js.db").c_str(), 0);
  test_support::run_unprivileged([&] {
    LogCapture logs("quorvane=debug");
    auto e = HyperscanEngine::load(dir.path());
    ASSERT_TRUE(e.has_value() && *e);
    EXPECT_TRUE((*e)->php);
    EXPECT_FALSE((*e)->js);
    const auto warns = logs.matching(Level::Warn, "Hyperscan database skipped: Failed to open");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_NE(warns[0].find("hs_js.db"), std::string::npos);
    EXPECT_NE(warns[0].find("Permission denied"), std::string::npos);
  });
}

// A file is refused by what it is and by its size before any of it is read: a directory, a
// FIFO, a file past the largest database there can be, or one larger than the memory budget
// has left (sparse files: gigabytes that cost nothing on disk).
TEST(HyperscanEngineLoad, BadFilesAreSkippedByWhatTheyAreAndTheirSize) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    size_t budget;  // 0: unlimited
    const char* reason;
  };
  auto sparse = [](uint64_t bytes) {
    return [bytes](const std::filesystem::path& p) {
      write(p, image_of(kJs));
      std::filesystem::resize_file(p, bytes);
    };
  };
  const Case kCases[] = {
      {"directory", [](const auto& p) { std::filesystem::create_directory(p); }, 0,
       "not a regular file"},
      {"fifo", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, 0,
       "not a regular file"},
      {"past the size cap", sparse((uint64_t{5} << 30)), 0,
       "more than a Hyperscan database can be (4294967296 bytes)"},
      {"past the memory budget", sparse(uint64_t{3} << 30), size_t{512} << 20,
       "more than the memory budget has left"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write(dir / "hs_php.db", image_of(kPhp));
    write(dir / "hs_combined.db", image_of(kPhp));
    c.make(dir / "hs_js.db");
    LogCapture logs("quorvane=debug");
    if (c.budget != 0) {
      ASSERT_TRUE(utils::ALLOCATOR.set_limit(c.budget));
    }
    auto e = HyperscanEngine::load(dir.path());
    if (c.budget != 0) {
      utils::ALLOCATOR.set_limit(utils::BudgetAllocator::kUnlimited);
    }
    ASSERT_TRUE(e.has_value() && *e);
    EXPECT_TRUE((*e)->php);
    EXPECT_TRUE((*e)->combined);
    EXPECT_FALSE((*e)->js);
    const auto warns = logs.matching(Level::Warn, "Hyperscan database skipped: Failed to read");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_NE(warns[0].find("hs_js.db"), std::string::npos) << warns[0];
    EXPECT_NE(warns[0].find(c.reason), std::string::npos) << warns[0];
  }
}

// The pattern ids a database reports, read back from its bytecode, whatever form the file has
// and whatever the flags made of the patterns' reports.
TEST(HsDbPatternIds, ReadFromTheBytecode) {
  const std::vector<HsPattern> mixed = {{7, "plain_literal", 0},
                                        {4000000001u, "one[0-9]+two", 0},
                                        {123456, "^anchored_start", 0},
                                        {42, "end_anchor$", 0},
                                        {99, "(a|b)*c(d|e){2,7}f", 0},
                                        {100, "rep{20,40}k", 0},
                                        {101, "x.*y.*zq", 0},
                                        {102, "twice", 0},
                                        {103, "twice", 0}};
  // A repeated-class tail puts a catch-up of its engine before the report of every pattern
  // of the database.
  const HsPattern tail = {104, "tail_word_[a-z]+", 0};
  struct Case {
    const char* name;
    unsigned flags;
    HsFormat format;
    bool with_tail;
  } const kCases[] = {
      {"image", 0, HsFormat::Image, false},
      {"serialized", 0, HsFormat::Serialized, false},
      {"single match", HS_FLAG_SINGLEMATCH, HsFormat::Image, false},
      {"prefilter", HS_FLAG_PREFILTER, HsFormat::Serialized, false},
      {"repeated-class tail", 0, HsFormat::Image, true},
      {"repeated-class tail, single match", HS_FLAG_SINGLEMATCH, HsFormat::Serialized, true},
      {"repeated-class tail, as the scanner's folders are compiled",
       HS_FLAG_CASELESS | HS_FLAG_DOTALL | HS_FLAG_MULTILINE, HsFormat::Image, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<HsPattern> pats = mixed;
    if (c.with_tail) pats.push_back(tail);
    std::vector<uint32_t> expected;
    for (const auto& p : pats) expected.push_back(p.id);
    std::sort(expected.begin(), expected.end());
    for (auto& p : pats) p.flags = c.flags;
    TempDir dir;
    write(dir / "hs_php.db", image_of(pats, c.format));
    auto db = HsDb::load_from_file(dir / "hs_php.db");
    ASSERT_TRUE(db.has_value() && *db);
    EXPECT_EQ((*db)->pattern_ids(), std::optional<std::vector<uint32_t>>(expected));
  }
}

std::shared_ptr<const HyperscanEngine> engine_with(
    const TempDir& dir, const std::map<std::string, std::vector<HsPattern>>& files) {
  EXPECT_TRUE(test_support::write_hs_folder(dir.path(), files, HsFormat::Image, "v1"));
  auto e = HyperscanEngine::load(dir.path());
  EXPECT_TRUE(e.has_value() && *e);
  return e ? *e : nullptr;
}

TEST(HyperscanEnginePrecheck, Flags) {
  TempDir dir;
  auto e = engine_with(dir, {{"hs_php.db", kPhp}, {"hs_sus.db", {{301, "sus_word", 0}}}});
  ASSERT_TRUE(e);
  struct Case {
    const char* raw;
    const char* normalized;
    bool with_sus;
    PrecheckResult want;
  };
  const Case cases[] = {
      // Absent JS and cron databases leave their categories to PCRE2.
      {"plain", "plain", false, {false, true, true, false}},
      {"evil_marker(", "plain", false, {true, true, true, false}},
      {"plain", "evil_marker(", false, {true, true, true, false}},
      {"sus_word", "plain", true, {false, true, true, true}},
      {"plain", "plain", true, {false, true, true, false}},
      {"sus_word", "sus_word", false, {false, true, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.raw) + "/" + c.normalized);
    auto r = e->precheck(c.raw, c.normalized, c.with_sus);
    EXPECT_EQ(r.php, c.want.php);
    EXPECT_EQ(r.js, c.want.js);
    EXPECT_EQ(r.cron, c.want.cron);
    EXPECT_EQ(r.sus, c.want.sus);
  }
}

TEST(HyperscanEnginePrecheck, AbsentSuspiciousDatabase) {
  TempDir dir;
  auto e = engine_with(dir, {{"hs_php.db", kPhp}});
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->precheck("x", "x", false).sus);
  EXPECT_TRUE(e->precheck("x", "x", true).sus);
}

TEST(HyperscanEnginePrecheck, RawNotScannedWhenNormalizedMatched) {
  TempDir dir;
  auto e = engine_with(dir, {{"hs_php.db", kPhp}});
  ASSERT_TRUE(e);
  LogCapture logs("quorvane=trace");
  e->precheck("evil_marker(", "evil_marker(", false);
  EXPECT_EQ(logs.matching("hs_scan found pattern").size(), 1u);
  EXPECT_TRUE(logs.contains("precheck PHP: matched=true, unwrapped_matched=true"));
}

TEST(HsDbScratch, ConcurrentScansUseTheirOwnScratch) {
  TempDir dir;
  write(dir / "db", image_of(kPhp));
  auto loaded = HsDb::load_from_file(dir / "db");
  ASSERT_TRUE(loaded.has_value() && *loaded);
  const HsDb& db = **loaded;
  // Two scratch spaces taken at once are distinct; both go back to the pool.
  {
    auto a = db.lease_scratch();
    auto b = db.lease_scratch();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->get(), b->get());
  }
  EXPECT_EQ(db.pooled_scratch_count(), 2u);
  {
    auto c = db.lease_scratch();  // last in, first out; the pool then holds one
    EXPECT_EQ(db.pooled_scratch_count(), 1u);
  }
  EXPECT_EQ(db.pooled_scratch_count(), 2u);

  constexpr int kThreads = 8;
  std::atomic<int> wrong{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const bool hit = (i + t) % 2 == 0;
        auto id = db.scan(hit ? "..zq777zq.." : "..zq77zq..");
        if (id != (hit ? std::optional<uint32_t>(102) : std::nullopt)) ++wrong;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GE(db.pooled_scratch_count(), 2u);
  EXPECT_LE(db.pooled_scratch_count(), static_cast<size_t>(kThreads) + 2);
}

// A thread keeps a scratch per database between scans. Databases loaded one after another
// (possibly at the same address) each get a scratch sized for them, and a thread that ends
// hands its scratch back to the pool of a database still alive.
TEST(HsDbScratch, ThreadKeptScratchFollowsEachDatabase) {
  TempDir dir;
  write(dir / "php", image_of(kPhp));
  write(dir / "js", image_of(kJs));
  for (int round = 0; round < 4; ++round) {
    auto php = HsDb::load_from_file(dir / "php");
    ASSERT_TRUE(php.has_value() && *php);
    EXPECT_EQ((*php)->scan("..zq123zq.."), std::optional<uint32_t>(102)) << round;
    auto js = HsDb::load_from_file(dir / "js");
    ASSERT_TRUE(js.has_value() && *js);
    EXPECT_EQ((*js)->scan("document.wrote_bad"), std::optional<uint32_t>(201)) << round;
    EXPECT_EQ((*php)->scan("document.wrote_bad"), std::nullopt) << round;
    EXPECT_EQ((*js)->scan("evil_marker("), std::nullopt) << round;
  }
  auto db = HsDb::load_from_file(dir / "php");
  ASSERT_TRUE(db.has_value() && *db);
  const size_t pooled = (*db)->pooled_scratch_count();
  std::thread([&] { EXPECT_EQ((*db)->scan("evil_marker("), std::optional<uint32_t>(101)); }).join();
  // The thread's scratch was made for it (the pool was empty) and handed back when it ended.
  EXPECT_EQ(pooled, 0u);
  EXPECT_EQ((*db)->pooled_scratch_count(), 1u);
}

struct NestedScan {
  const HsDb* db = nullptr;
  int outer = 0;
  std::optional<uint32_t> inner;
};

int scan_again_on_match(unsigned int, unsigned long long, unsigned long long, unsigned int,
                        void* context) {
  auto* n = static_cast<NestedScan*>(context);
  ++n->outer;
  n->inner = n->db->scan("..zq555zq..");
  return 0;
}

// A handler that scans again on the same thread gets a scratch of its own for that scan.
TEST(HsDbScratch, ScanFromInsideAHandler) {
  TempDir dir;
  write(dir / "db", image_of(kPhp));
  auto db = HsDb::load_from_file(dir / "db");
  ASSERT_TRUE(db.has_value() && *db);
  NestedScan n;
  n.db = db->get();
  EXPECT_EQ((*db)->scan_with("evil_marker(", scan_again_on_match, &n), HS_SUCCESS);
  EXPECT_EQ(n.outer, 1);
  EXPECT_EQ(n.inner, std::optional<uint32_t>(102));
  EXPECT_EQ((*db)->scan("evil_marker("), std::optional<uint32_t>(101));
}

}  // namespace
}  // namespace hyperscan::engine

namespace hyperscan::engine {
namespace {

TEST(HyperscanScanLength, TextsBeyondThirtyTwoBitsAreRefusedNotCut) {
  TempDir dir;
  auto e = engine_with(dir, {{"hs_php.db", kPhp}, {"hs_js.db", kJs}});
  ASSERT_TRUE(e);
  // Never read: the length check comes before any access to the bytes.
  static const char small[16] = {};
  const std::string_view huge(small, size_t{UINT32_MAX} + 1);
  LogCapture logs("quorvane=debug");
  EXPECT_EQ(e->php->scan(huge), std::nullopt);
  EXPECT_FALSE(e->php->scan_status(huge).ran);
  EXPECT_FALSE(logs.matching(Level::Warn, "exceeds the 32-bit scan length").empty());
  // The precheck then leaves the category to PCRE2 ...
  EXPECT_TRUE(e->precheck("clean", huge, false).php);
  // ... and inline verify says it could not look at everything.
  signatures::loader::UnmergedSignatureLookup lookup;
  auto ctx = pcre2_utils::Pcre2MatchContext::with_limits(1000000, 200000);
  auto out = e->scan_inline_verify("clean", huge, lookup, ctx, false, false);
  EXPECT_FALSE(out.detection);
  EXPECT_FALSE(out.complete);
  EXPECT_TRUE(e->scan_inline_verify("clean", "clean", lookup, ctx, false, false).complete);
}

}  // namespace
}  // namespace hyperscan::engine
