// Loading database files: compilation, merging, names and ids, the compiled cache.
#include "signatures/loader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <map>
#include <regex>
#include <set>

#include "signatures/cache.hpp"
#include "signatures/text.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tesmira_writer.hpp"
#include "utils/hash.hpp"

namespace signatures::loader {
namespace {

using test_support::LogCapture;
using test_support::TempDir;
using test_support::TesmiraDb;
using utils::log::Level;

struct Synthetic {
  TesmiraDb db;
  // Per expression: a subject that it matches and its name.
  std::vector<std::tuple<size_t, std::string, std::string, std::string>>
      probes;  // slot, expr, subject, name
};

// A few hundred expressions of our own, in groups that share prefixes, some with
// back-references, spread over the PHP, JS, suspicious and cron sections.
Synthetic make_synthetic(size_t per_family = 40, size_t long_family = 0) {
  Synthetic s;
  auto add = [&](size_t slot, std::string expr, std::string subject, bool named = true) {
    std::string name;
    if (named) {
      name = "QV-S" + std::to_string(slot) + "-" + std::to_string(s.probes.size() + 1) + "-t";
      test_support::add_name(s.db, expr, name);
    }
    s.db.sections[slot].push_back(expr);
    s.probes.emplace_back(slot, std::move(expr), std::move(subject), name);
  };
  for (size_t i = 0; i < per_family; ++i) {
    const std::string n = std::to_string(1000 + i);
    add(kFlexDbShe, "qv_loader_" + n + R"x(\s*\(\s*\$_(GET|POST))x",
        "qv_loader_" + n + " ( $_POST");
    add(kFlexDbShe, R"x((['"])qv_payload_)x" + n + R"x(\1)x", "'qv_payload_" + n + "'");
    add(kXFlexDbShe, "qv_expert_" + n + "_mark", "qv_expert_" + n + "_mark");
    add(kXxFlexDbShe, "qv_paranoid_" + n + "[a-f]+", "qv_paranoid_" + n + "beef");
    add(kJsVirSig, R"x(qv_js_miner\.)x" + n + R"x(\.run\b)x", "qv_js_miner." + n + ".run()");
    add(kXJsVirSig, "qv_js_expert_" + n, "qv_js_expert_" + n);
    add(kSusDb, "qv_suspicious_" + n + "_(a|b)", "qv_suspicious_" + n + "_b");
    add(kCronDb, "qv_cron_" + n + "_wget", "qv_cron_" + n + "_wget");
  }
  add(kFlexDbShe, "qv_unnamed_signature_zz", "qv_unnamed_signature_zz", false);
  // A family too long for one merged expression.
  for (size_t i = 0; i < long_family; ++i) {
    const std::string body =
        "qv_longfamily_" + std::to_string(1000 + i) + "_" + std::string(90, 'q');
    add(kFlexDbShe, body, body);
  }
  return s;
}

// Ids of the merged signatures of `list` whose marker groups took part in matching `subject`.
std::set<uint64_t> matched_ids(const std::vector<CompiledSignature>& list,
                               std::string_view subject) {
  auto ctx = pcre2_utils::Pcre2MatchContext::with_limits(1'000'000, 200'000);
  std::set<uint64_t> ids;
  for (const auto& sig : list) {
    auto m = sig.regex->find_with_captured_groups(subject, ctx);
    if (!m || !*m) continue;
    for (uint32_t g : (*m)->groups) {
      for (const auto& [group, id] : sig.group_ids) {
        if (group == g) ids.insert(id);
      }
    }
  }
  return ids;
}

void expect_same_sections(const SignatureDatabase& a, const SignatureDatabase& b) {
  for (size_t slot = 0; slot < kSectionCount; ++slot) {
    const auto& x = a.section(slot);
    const auto& y = b.section(slot);
    ASSERT_EQ(x.size(), y.size()) << section_name(slot);
    for (size_t i = 0; i < x.size(); ++i) {
      EXPECT_EQ(x[i].name, y[i].name);
      EXPECT_EQ(x[i].pattern, y[i].pattern);
      EXPECT_EQ(x[i].group_ids, y[i].group_ids);
      EXPECT_EQ(x[i].id, y[i].id);
      EXPECT_EQ(x[i].category, y[i].category);
    }
  }
}

std::string zlib_base64(const std::string& text) {
  uLongf len = compressBound(static_cast<uLong>(text.size()));
  std::string out(len, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(text.data()),
            static_cast<uLong>(text.size()), 6);
  out.resize(len);
  return test_support::base64_encode(out);
}

std::string cache_text(const std::filesystem::path& cache) {
  auto b64 = test_support::read_file(cache.string());
  auto raw = text::base64_decode(b64);
  EXPECT_TRUE(raw.has_value());
  uLongf len = 64 << 20;
  std::string out(len, '\0');
  EXPECT_EQ(
      uncompress(reinterpret_cast<Bytef*>(out.data()), &len,
                 reinterpret_cast<const Bytef*>(raw->data()), static_cast<uLong>(raw->size())),
      Z_OK);
  out.resize(len);
  return out;
}

TEST(Builtin, SeventeenExpressions) {
  LogCapture logs;
  auto db = SignatureDatabase::builtin();
  EXPECT_EQ(db.flex_db_she.size(), 11u);
  EXPECT_EQ(db.js_vir_sig.size(), 4u);
  EXPECT_EQ(db.phishing_sig.size(), 2u);
  EXPECT_EQ(db.version, "builtin");
  EXPECT_TRUE(std::regex_match(db.build_date, std::regex(R"(\d{4}-\d{2}-\d{2})"))) << db.build_date;
  EXPECT_EQ(db.raw_malware_total(), 15u);
  EXPECT_EQ(db.compiled_malware_total(), 15u);
  EXPECT_TRUE(logs.contains("Loaded 15 built-in signatures"));
  for (const auto& s : db.flex_db_she) {
    EXPECT_EQ(s.name, "unknown");
    EXPECT_EQ(s.id, compiler::crc32(s.pattern));
    EXPECT_EQ(s.category, 0u);
  }
  EXPECT_EQ(db.phishing_sig[0].category, 2u);
  auto ctx = pcre2_utils::Pcre2MatchContext::for_deobfuscation();
  auto hit = db.flex_db_she[1].regex->is_match("<?php EVAL ( base64_decode('x'));", ctx);
  ASSERT_TRUE(hit.has_value());
  EXPECT_TRUE(*hit);
}

TEST(LoadFromFile, ReadAndFormatErrors) {
  TempDir dir;
  LogCapture logs;
  auto missing = SignatureDatabase::load_from_file(dir / "nonexistent.db");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message,
            "Failed to read \"" + (dir / "nonexistent.db").string() + "\"");

  const std::string good = test_support::build_file(TesmiraDb{});
  std::string after_end = test_support::rot13(test_support::base64_encode(
      test_support::raw_deflate(test_support::inner_text(TesmiraDb{})) + "more"));
  std::reverse(after_end.begin(), after_end.end());
  TesmiraDb short_db;
  short_db.sections[kSusDb] = {"x"};  // line 10 must not be empty to be the last line
  short_db.lines = 11;
  struct Case {
    std::string bytes;
    std::string error;
  } const kCases[] = {
      {good.substr(0, good.size() / 2), "Base64 decode failed"},
      {"garbage that is not base64!", "Base64 decode failed"},
      {test_support::encode_file("only\none line"),
       "Invalid database format: expected at least 12 parts, got 2"},
      {test_support::build_file(short_db),
       "Invalid database format: expected at least 12 parts, got 11"},
      {std::string(4000, 'A'), "Deflate decompression failed"},
      // A stream that ends before its input: a changed byte set a final-block bit.
      {after_end, "Deflate decompression failed"},
  };
  for (const auto& c : kCases) {
    const auto path = dir / "bad.db";
    ASSERT_TRUE(test_support::write_file(path.string(), c.bytes));
    auto r = SignatureDatabase::load_from_file(path);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST(LoadFromFile, MergesCompilesAndNamesEverySignature) {
  TempDir dir;
  Synthetic syn = make_synthetic(40, 120);
  const auto path = dir / "sigs.db";
  ASSERT_TRUE(test_support::write_file(path.string(), test_support::build_file(syn.db)));
  LogCapture logs;
  auto db = SignatureDatabase::load_from_file(path);
  ASSERT_TRUE(db.has_value()) << db.error().chain();
  EXPECT_FALSE(db->from_cache);
  EXPECT_EQ(db->version, "test-1");
  EXPECT_EQ(db->raw_counts[2], syn.db.sections[kFlexDbShe].size() + 1);
  std::set<uint64_t> long_ids;
  for (const auto& [slot, expr, subject, name] : syn.probes) {
    if (expr.rfind("qv_longfamily_", 0) == 0) long_ids.insert(test_support::expression_crc32(expr));
  }
  size_t long_merged = 0;
  for (const auto& sig : db->flex_db_she) {
    bool holds = false;
    for (const auto& [group, id] : sig.group_ids) holds = holds || long_ids.count(id) > 0;
    long_merged += holds ? 1 : 0;
  }
  EXPECT_GE(long_merged, 2u);

  // Prefix merging cut the number of expressions, within the length limit.
  EXPECT_LT(db->flex_db_she.size(), syn.db.sections[kFlexDbShe].size() / 4);
  for (size_t slot = 0; slot < kSectionCount; ++slot) {
    for (const auto& sig : db->section(slot)) {
      EXPECT_EQ(sig.category, section_category(slot));
      EXPECT_EQ(sig.pattern.substr(0, 1), "~");
      EXPECT_EQ(sig.pattern.substr(sig.pattern.size() - 4), "~msi");
      // The limit counts the prefix and the alternatives, not "(?:", "|", ")" or "~...~msi".
      if (sig.group_ids.size() > 1) {
        EXPECT_LE(sig.pattern.size(), 8000u + sig.group_ids.size() + 2 + 5);
      }
      ASSERT_FALSE(sig.group_ids.empty());
      EXPECT_EQ(sig.id, sig.group_ids.front().second);
    }
  }
  // Every expression is found through its marker group, and its name is recoverable.
  for (const auto& [slot, expr, subject, name] : syn.probes) {
    const uint64_t id = test_support::expression_crc32(expr);
    const auto ids = matched_ids(db->section(slot), subject);
    EXPECT_TRUE(ids.count(id)) << expr;
    if (!name.empty()) {
      EXPECT_EQ(db->mnemo.at(id), name);
    } else {
      EXPECT_FALSE(db->mnemo.count(id));
    }
  }
  // Merged against unmerged: a merged match names only expressions that match on their own,
  // and texts that no single expression matches match no merged one.
  std::vector<std::pair<uint64_t, CompiledSignature>> singles;
  for (const auto& [slot, expr, subject, name] : syn.probes) {
    auto one = compiler::compile_signature_with_id("~" + expr + "~msi", 0, std::nullopt, 0);
    ASSERT_TRUE(one.has_value()) << expr;
    singles.emplace_back(test_support::expression_crc32(expr), std::move(*one));
  }
  auto ctx = pcre2_utils::Pcre2MatchContext::with_limits(1'000'000, 200'000);
  auto single_ids = [&](std::string_view subject) {
    std::set<uint64_t> ids;
    for (const auto& [id, one] : singles) {
      if (auto m = one.regex->is_match(subject, ctx); m && *m) ids.insert(id);
    }
    return ids;
  };
  for (const auto& [slot, expr, subject, name] : syn.probes) {
    const auto unmerged = single_ids(subject);
    const auto merged = matched_ids(db->section(slot), subject);
    for (uint64_t id : merged) EXPECT_TRUE(unmerged.count(id)) << subject;
  }
  for (const char* clean :
       {"qv_loader_ (", "'qv_payload_1000\"", "qv_cron_1000_curl", "hello world"}) {
    EXPECT_TRUE(single_ids(clean).empty()) << clean;
    for (size_t slot = 0; slot < kSectionCount; ++slot) {
      EXPECT_TRUE(matched_ids(db->section(slot), clean).empty()) << clean;
    }
  }
  // The first merged signature's name comes from its first marker.
  for (const auto& sig : db->flex_db_she) {
    auto it = db->mnemo.find(sig.id);
    if (it != db->mnemo.end()) {
      EXPECT_EQ(sig.name, it->second);
    } else {
      EXPECT_EQ(sig.name.rfind("cached_", 0), 0u) << sig.name;
    }
  }
  EXPECT_TRUE(
      logs.contains("Parsed raw patterns: 201 flex_db_she, 40 js_vir_sig, 40 sus_db, 40 cron_db"));
  EXPECT_TRUE(logs.contains("Optimized patterns: " + std::to_string(db->flex_db_she.size()) +
                            " flex_db_she (merged)"));
  EXPECT_EQ(logs.matching(Level::Info, "Generated cache: ").size(), 1u);
}

TEST(LoadFromFile, BackReferencesAreRenumberedAcrossMergedAlternatives) {
  TempDir dir;
  TesmiraDb t;
  t.sections[kFlexDbShe] = {R"x(qv(["'])one\1)x", R"x(qv(["'])two\1)x", R"x(qv(["'])six\1)x"};
  const auto path = dir / "br.db";
  ASSERT_TRUE(test_support::write_file(path.string(), test_support::build_file(t)));
  auto db = SignatureDatabase::load_from_file(path);
  ASSERT_TRUE(db.has_value());
  ASSERT_EQ(db->flex_db_she.size(), 1u);
  const auto& merged = db->flex_db_she[0];
  EXPECT_EQ(merged.group_ids.size(), 3u);
  for (const char* word : {"one", "two", "six"}) {
    const std::string good = std::string("qv\"") + word + "\"";
    const std::string mixed = std::string("qv\"") + word + "'";
    EXPECT_EQ(matched_ids(db->flex_db_she, good).size(), 1u) << good;
    EXPECT_TRUE(matched_ids(db->flex_db_she, mixed).empty()) << mixed;
  }
}

TEST(LoadFromFile, DuplicatesCollapseAndAnEmptyDatabaseIsRefused) {
  TempDir dir;
  TesmiraDb t;
  t.sections[kSusDb] = {"same_thing", "same_thing"};
  const auto path = dir / "dup.db";
  ASSERT_TRUE(test_support::write_file(path.string(), test_support::build_file(t)));
  auto db = SignatureDatabase::load_from_file(path);
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(db->sus_db.size(), 1u);
  EXPECT_EQ(db->sus_db[0].name, "cached_0");

  // A database that decodes but holds nothing would scan every file clean.
  const auto empty = dir / "empty.db";
  ASSERT_TRUE(test_support::write_file(empty.string(), test_support::build_file(TesmiraDb{})));
  auto e = SignatureDatabase::load_from_file(empty);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message, "Invalid database format: the database holds no signatures");
  EXPECT_FALSE(std::filesystem::exists(dir / "empty.cache.db"));
}

// Sections (slot, expressions) of a loaded database, by signature id.
std::map<uint64_t, std::pair<size_t, std::string>> signature_set(const SignatureDatabase& db) {
  std::map<uint64_t, std::pair<size_t, std::string>> out;
  for (size_t slot = 0; slot < kSectionCount; ++slot) {
    for (const auto& sig : db.section(slot)) {
      for (const auto& [group, id] : sig.group_ids) out[id] = {slot, sig.pattern};
    }
  }
  return out;
}

// A damaged download: one character of the file changed, at every position in turn. The
// database either loads whole, with the very signatures of the sound file, or is refused; it
// never loads with fewer (or none) as if that were the database.
TEST(LoadFromFile, OneChangedCharacterLoadsWholeOrIsRefused) {
  TempDir dir;
  TesmiraDb t;
  const std::vector<std::pair<size_t, std::string>> exprs = {
      {kFlexDbShe, R"x(qv_flip_eval\s*\(\s*\$_POST)x"},
      {kFlexDbShe, R"x(qv_flip_assert\s*\(\s*\$_GET)x"},
      {kFlexDbShe, "qv_flip_system_[a-z]+"},
      {kXFlexDbShe, "qv_flip_expert_mark"},
      {kJsVirSig, R"x(qv_flip_miner\.run)x"},
      {kSusDb, "qv_flip_suspicious_(a|b)"},
      {kCronDb, "qv_flip_cron_wget"},
  };
  for (size_t i = 0; i < exprs.size(); ++i) {
    t.sections[exprs[i].first].push_back(exprs[i].second);
    test_support::add_name(t, exprs[i].second, "QV-F-" + std::to_string(i + 1) + "-x");
  }
  const std::string sound = test_support::build_file(t);
  const auto path = dir / "sigs.db";
  ASSERT_TRUE(test_support::write_file(path.string(), sound));
  auto good = SignatureDatabase::load_from_file(path);
  ASSERT_TRUE(good.has_value()) << good.error().chain();
  const auto expected = signature_set(*good);
  ASSERT_EQ(expected.size(), exprs.size());

  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t pos = 0; pos < sound.size(); ++pos) {
    std::string damaged = sound;
    const size_t at = kAlphabet.find(damaged[pos]);
    if (at == std::string_view::npos) continue;  // padding: any change breaks the Base64
    damaged[pos] = kAlphabet[(at + 1 + pos % 61) % kAlphabet.size()];
    ASSERT_TRUE(test_support::write_file(path.string(), damaged));
    std::filesystem::remove(dir / "sigs.cache.db");
    auto db = SignatureDatabase::load_from_file(path);
    if (!db) continue;
    // A change that empties the name table (lines shifted past it) leaves a database that
    // cannot be told from one without names; with names, the keys check every expression.
    if (db->mnemo.empty()) continue;
    EXPECT_EQ(signature_set(*db), expected) << "character " << pos << " changed";
  }
}

// A database whose sections or name table do not decode is refused with the section named,
// on the uncached path and with a valid compiled cache of the sound file beside it alike.
TEST(LoadFromFile, DamagedSectionsAreRefusedEvenWithACache) {
  TempDir dir;
  TesmiraDb t;
  t.sections[kFlexDbShe] = {"qv_damage_one", "qv_damage_two"};
  t.sections[kJsVirSig] = {"qv_damage_js"};
  for (const auto& e : {"qv_damage_one", "qv_damage_two", "qv_damage_js"}) {
    test_support::add_name(t, e, std::string("QV-D-1-") + e);
  }
  struct Case {
    int line;
    std::string text;
    std::string error;
  } const kCases[] = {
      {kJsVirSig, "not base64 at all", "section _JSVirSig does not decode"},
      {kFlexDbShe, test_support::encode_section({"qv_damage_one", "qv_damage_twx"}),
       "section _FlexDBShe does not match its checksums: 1 expression matches no name-table key "
       "and 1 name-table key matches no expression; a key is the CRC-32 of its expression's "
       "text"},
      {14, "%%%", "the name list does not decode"},
  };
  for (const auto& c : kCases) {
    for (bool cached : {false, true}) {
      TesmiraDb damaged = t;
      damaged.line_overrides[c.line] = c.text;
      const auto path = dir / "sigs.db";
      std::filesystem::remove(dir / "sigs.cache.db");
      if (cached) {
        // A cache is used only for the bytes it was made of; one made of the damaged file by
        // an earlier program must not carry the damage past the checks either.
        ASSERT_TRUE(test_support::write_file(path.string(), test_support::build_file(t)));
        ASSERT_TRUE(SignatureDatabase::load_from_file(path).has_value());
        auto ok = SignatureDatabase::load_from_file(path);
        ASSERT_TRUE(ok.has_value() && ok->from_cache);
      }
      ASSERT_TRUE(test_support::write_file(path.string(), test_support::build_file(damaged)));
      auto db = SignatureDatabase::load_from_file(path);
      ASSERT_FALSE(db.has_value()) << c.error;
      EXPECT_EQ(db.error().message, "Invalid database format: " + c.error);
    }
  }
}

// A key line that is not a key skips its position of the name table, as feeds may hold such
// lines. A changed key reads that way too, so next to an expression without a key it counts as
// a key of no expression, and the pair is refused as damage.
TEST(LoadFromFile, KeyLinesThatAreNotKeysAreSkippedUnlessAnExpressionLacksItsKey) {
  TempDir dir;
  const std::string alpha = "qv_keyline_alpha";
  const std::string beta = "qv_keyline_beta";
  const std::string unnamed = "qv_keyline_unnamed";
  struct Case {
    std::string key;   // key line of the position named "QV-K-2-odd"
    std::string name;  // that position's name line
    bool counts;       // counts as a key of no expression
  } const kCases[] = {
      {"0x1b", "QV-K-2-odd", true},
      {"-1", "QV-K-2-odd", true},
      {"1ffffffffffffffff", "QV-K-2-odd", true},  // past 64 bits
      {"+", "QV-K-2-odd", true},
      {"12g4", "QV-K-2-odd", true},
      {" \t ", "QV-K-2-odd", true},  // a name without a key
      {"", "  ", false},             // a blank position names nothing
  };
  const auto hex = [](const std::string& e) {
    return fmt::format("{:x}", test_support::expression_crc32(e));
  };
  for (const auto& c : kCases) {
    for (bool with_unnamed : {false, true}) {
      TesmiraDb t;
      t.sections[kFlexDbShe] = {alpha, beta};
      if (with_unnamed) t.sections[kFlexDbShe].push_back(unnamed);
      t.line_overrides[14] =
          test_support::base64_encode("QV-K-1-alpha\n" + c.name + "\nQV-K-3-beta\n");
      t.line_overrides[15] =
          test_support::base64_encode(hex(alpha) + "\n" + c.key + "\n" + hex(beta) + "\n");
      const auto path = dir / "keys.db";
      std::filesystem::remove(dir / "keys.cache.db");
      ASSERT_TRUE(test_support::write_file(path.string(), test_support::build_file(t)));
      auto db = SignatureDatabase::load_from_file(path);
      const std::string label = c.key + (with_unnamed ? " with an unnamed expression" : " alone");
      if (with_unnamed && c.counts) {
        ASSERT_FALSE(db.has_value()) << label;
        EXPECT_EQ(db.error().message,
                  "Invalid database format: section _FlexDBShe does not match its checksums: 1 "
                  "expression matches no name-table key and 1 name-table key matches no "
                  "expression, a key line that is not a hexadecimal number; a key is the CRC-32 "
                  "of its expression's text")
            << label;
        continue;
      }
      ASSERT_TRUE(db.has_value()) << label << ": " << db.error().chain();
      const Mnemo names = {{test_support::expression_crc32(alpha), "QV-K-1-alpha"},
                           {test_support::expression_crc32(beta), "QV-K-3-beta"}};
      EXPECT_EQ(db->mnemo, names) << label;
      EXPECT_EQ(signature_set(*db).size(), with_unnamed ? 3u : 2u) << label;
    }
  }
}

// Expressions PCRE2 rejects are left out one by one, each named with the compiler's error,
// and the load goes on; a rejected expression does not take the signatures merged with it
// along. A load from the compiled cache names and counts the same.
TEST(LoadFromFile, SignaturesThatDoNotCompileAreNamedAndTheRestLoad) {
  TempDir dir;
  TesmiraDb t;
  const std::vector<std::string> good = {"qv_family_alpha", "qv_family_beta", "qv_family_gamma",
                                         "qv_other_delta"};
  const std::vector<std::string> bad = {"qv_family_(unclosed", "qv_lone_a{99999}"};
  for (const auto& e : good) t.sections[kFlexDbShe].push_back(e);
  for (const auto& e : bad) t.sections[kFlexDbShe].push_back(e);
  size_t n = 0;
  for (const auto& e : t.sections[kFlexDbShe]) {
    test_support::add_name(t, e, "QV-C-" + std::to_string(++n) + "-x");
  }
  const auto path = dir / "sigs.db";
  ASSERT_TRUE(test_support::write_file(path.string(), test_support::build_file(t)));
  for (bool from_cache : {false, true}) {
    LogCapture logs;
    auto db = SignatureDatabase::load_from_file(path);
    ASSERT_TRUE(db.has_value()) << db.error().chain();
    EXPECT_EQ(db->from_cache, from_cache);
    for (const auto& e : good) {
      EXPECT_EQ(matched_ids(db->flex_db_she, e),
                std::set<uint64_t>{test_support::expression_crc32(e)})
          << e;
    }
    for (const auto& e : bad) {
      const uint32_t id = test_support::expression_crc32(e);
      const auto lines = logs.matching(Level::Warn, fmt::format("Signature {:08x} (QV-C-", id));
      ASSERT_EQ(lines.size(), 1u) << e;
      EXPECT_NE(lines[0].find("could not be compiled and is left out: PCRE2 compile error"),
                std::string::npos)
          << lines[0];
    }
    EXPECT_EQ(logs.matching(Level::Warn, "2 of 6 signatures could not be compiled").size(), 1u);
    EXPECT_EQ(db->raw_counts[2], 7u);
  }
}

TEST(CompiledCache, SecondLoadRestoresIdenticalSections) {
  TempDir dir;
  Synthetic syn = make_synthetic(20);
  const auto path = dir / "sigs.db";
  ASSERT_TRUE(test_support::write_file(path.string(), test_support::build_file(syn.db)));
  const auto cache = dir / "sigs.cache.db";

  std::optional<SignatureDatabase> first;
  {
    LogCapture logs;
    auto db = SignatureDatabase::load_from_file(path);
    ASSERT_TRUE(db.has_value());
    first = std::move(*db);
    // The cache's count covers the merged lists of sections 2, 3, 4, 8 and 9.
    const size_t count = first->flex_db_she.size() + first->x_flex_db_she.size() +
                         first->xx_flex_db_she.size() + first->js_vir_sig.size() +
                         first->x_js_vir_sig.size();
    EXPECT_TRUE(logs.contains(
        fmt::format("Generated cache: {} patterns at \"{}\"", count, cache.string())));
  }
  ASSERT_TRUE(std::filesystem::exists(cache));
  struct stat st {};
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  LogCapture logs;
  auto second = SignatureDatabase::load_from_file(path);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->from_cache);
  EXPECT_TRUE(logs.contains("Loaded validated cache from \"" + cache.string() + "\""));
  EXPECT_TRUE(logs.matching("Generated cache").empty());
  expect_same_sections(*first, *second);
  EXPECT_EQ(second->version, first->version);
  EXPECT_EQ(second->build_date, first->build_date);
  EXPECT_EQ(second->mnemo, first->mnemo);
  // The cache does not change what the database is reported to hold.
  EXPECT_EQ(second->raw_counts, first->raw_counts);
  EXPECT_GT(second->raw_malware_total(), 0u);
}

TEST(CompiledCache, FormatOfTheSerializedText) {
  TempDir dir;
  TesmiraDb t;
  t.sections[kXDbShe] = {"only_one"};
  test_support::add_name(t, "only_one", "QV-X-5-n");
  t.version = "v1";
  const auto path = dir / "fmt.db";
  const std::string file = test_support::build_file(t);
  ASSERT_TRUE(test_support::write_file(path.string(), file));
  ASSERT_TRUE(SignatureDatabase::load_from_file(path).has_value());
  const std::string body = cache_text(dir / "fmt.cache.db");
  const uint32_t crc = test_support::expression_crc32("only_one");
  const std::string expr = fmt::format("~only_one(?<X{:08x}>)~msi", crc);
  EXPECT_EQ(body.rfind(fmt::format(
                           "a:18:{{s:6:\"_DBShe\";a:0:{{}}s:7:\"X_DBShe\";a:1:{{i:0;s:{}:\"{}\";}}",
                           expr.size(), expr),
                       0),
            0u)
      << body.substr(0, 200);
  EXPECT_NE(body.find(fmt::format("s:6:\"_Mnemo\";a:1:{{i:{};s:8:\"QV-X-5-n\";}}", crc)),
            std::string::npos);
  EXPECT_NE(body.find("s:16:\"sig_db_meta_info\";a:2:{s:7:\"version\";s:2:\"v1\";s:10:\"build_"
                      "date\";s:10:\"2026-01-01\";}"),
            std::string::npos);
  EXPECT_NE(body.find("s:5:\"count\";i:0;s:10:\"count_susp\";i:0;"), std::string::npos);
  EXPECT_NE(body.find("s:4:\"hash\";s:64:\"" + cache::compute_file_digest(file) + "\";}"),
            std::string::npos);
  EXPECT_NE(body.find("s:9:\"_DeMapper\";a:0:{}"), std::string::npos);
}

TEST(CompiledCache, AnyChangeOfTheDatabaseRegeneratesIt) {
  TempDir dir;
  TesmiraDb t;
  t.sections[kFlexDbShe] = {"qv_first_version"};
  const auto path = dir / "sigs.db";
  ASSERT_TRUE(test_support::write_file(path.string(), test_support::build_file(t)));
  ASSERT_TRUE(SignatureDatabase::load_from_file(path).has_value());

  // Same (empty) name table, different expressions: the old cache must not be used.
  t.sections[kFlexDbShe] = {"qv_second_version"};
  ASSERT_TRUE(test_support::write_file(path.string(), test_support::build_file(t)));
  LogCapture logs;
  auto db = SignatureDatabase::load_from_file(path);
  ASSERT_TRUE(db.has_value());
  EXPECT_FALSE(db->from_cache);
  ASSERT_EQ(db->flex_db_she.size(), 1u);
  EXPECT_NE(db->flex_db_she[0].pattern.find("qv_second_version"), std::string::npos);
  EXPECT_EQ(logs.matching(Level::Warn, "Cache invalid or corrupted: Cache hash mismatch: expected ")
                .size(),
            1u);
  auto again = SignatureDatabase::load_from_file(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->from_cache);

  // Another database without a name table does not accept this one's cache.
  const auto other = dir / "other.db";
  TesmiraDb o;
  o.sections[kFlexDbShe] = {"qv_other"};
  ASSERT_TRUE(test_support::write_file(other.string(), test_support::build_file(o)));
  std::filesystem::copy_file(dir / "sigs.cache.db", dir / "other.cache.db");
  auto od = SignatureDatabase::load_from_file(other);
  ASSERT_TRUE(od.has_value());
  EXPECT_FALSE(od->from_cache);
}

TEST(CompiledCache, DamagedCachesAreRebuilt) {
  TempDir dir;
  TesmiraDb t;
  t.sections[kFlexDbShe] = {"qv_flex_a", "qv_flex_b"};
  t.sections[kSusDb] = {"qv_sus"};
  const auto path = dir / "sigs.db";
  const std::string file = test_support::build_file(t);
  ASSERT_TRUE(test_support::write_file(path.string(), file));
  const auto cache = dir / "sigs.cache.db";
  ASSERT_TRUE(SignatureDatabase::load_from_file(path).has_value());
  const std::string good_b64 = test_support::read_file(cache.string());
  const std::string body = cache_text(cache);
  const std::string digest = cache::compute_file_digest(file);
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string b = body;
    const size_t at = b.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return zlib_base64(b.replace(at, from.size(), to));
  };
  struct Case {
    std::string cache_bytes;
    std::string warning;  // empty: restored from the cache
  } const kCases[] = {
      {good_b64 + "\n", "Cache base64 decode failed"},
      {test_support::base64_encode("not zlib"), "Cache zlib decompress failed"},
      {zlib_base64("a:1:{\xff}"), "Cache zlib decompress failed"},
      {replaced("s:4:\"hash\";", "s:4:\"hush\";"), "Cache hash not found"},
      {replaced(digest, upper),
       "Cache hash mismatch: expected " + digest.substr(0, 16) + ", got " + upper.substr(0, 16)},
      {replaced("s:10:\"_FlexDBShe\";", "s:10:\"_FlexDBShX\";"), "Array _FlexDBShe not found"},
      {replaced("s:6:\"_SusDB\";", "s:6:\"_SusDX\";"), ""},
  };
  for (const auto& c : kCases) {
    ASSERT_TRUE(test_support::write_file(cache.string(), c.cache_bytes));
    LogCapture logs;
    auto db = SignatureDatabase::load_from_file(path);
    ASSERT_TRUE(db.has_value());
    if (c.warning.empty()) {
      EXPECT_TRUE(db->from_cache);
      EXPECT_TRUE(db->sus_db.empty());
      EXPECT_EQ(db->flex_db_she.size(), 1u);
    } else {
      EXPECT_FALSE(db->from_cache) << c.warning;
      EXPECT_EQ(
          logs.matching(Level::Warn, "Cache invalid or corrupted: " + c.warning + ", regenerating")
              .size(),
          1u)
          << c.warning;
      EXPECT_EQ(test_support::read_file(cache.string()), good_b64) << c.warning;
    }
  }
}

TEST(CompiledCache, CacheThatCannotBeReplacedStillLoads) {
  TempDir dir;
  TesmiraDb t;
  t.sections[kFlexDbShe] = {"qv_blocked"};
  const auto path = dir / "sigs.db";
  ASSERT_TRUE(test_support::write_file(path.string(), test_support::build_file(t)));
  // A non-empty folder where the cache belongs: it can be neither read, deleted nor replaced
  // (whatever the user's privileges).
  std::filesystem::create_directory(dir / "sigs.cache.db");
  ASSERT_TRUE(test_support::write_file((dir / "sigs.cache.db" / "keep").string(), "x"));
  LogCapture logs;
  auto db = SignatureDatabase::load_from_file(path);
  ASSERT_TRUE(db.has_value());
  EXPECT_FALSE(db->from_cache);
  EXPECT_EQ(db->flex_db_she.size(), 1u);
  EXPECT_EQ(logs.matching(Level::Warn, "Cache invalid or corrupted: Failed to read cache").size(),
            1u);
  EXPECT_EQ(logs.matching(Level::Debug, "Failed to delete cache file").size(), 1u);
  EXPECT_EQ(
      logs.matching(Level::Warn, "Failed to generate cache: Failed to write cache file").size(),
      1u);
  // The line says why the file could not be written.
  EXPECT_EQ(
      logs.matching(Level::Warn, "Failed to generate cache: Failed to write cache file: ").size(),
      1u);
}

TEST(ExtractPhpArray, ListsStayWithinTheirOwnSpan) {
  struct Case {
    std::string text;
    std::string key;
    std::vector<std::string> expected;
    std::string error;
  } const kCases[] = {
      {R"(s:1:"A";a:2:{i:0;s:3:"~ab";i:1;s:4:"~cd}";}s:1:"B";a:1:{i:0;s:3:"~ef";})",
       "A",
       {"~ab", "~cd}"},
       ""},
      // A declared count above the entries does not read into the next list.
      {R"(s:1:"A";a:5:{i:0;s:3:"~ab";}s:1:"B";a:1:{i:0;s:3:"~ef";})", "A", {"~ab"}, ""},
      // Entries that are no expressions are skipped.
      {R"(s:1:"A";a:3:{i:0;s:2:"~a";i:1;s:3:"xyz";i:2;s:3:"~ok";})", "A", {"~ok"}, ""},
      {R"(s:1:"A";a:0:{})", "A", {}, ""},
      {R"(s:1:"A";a:1:{i:0;s:99:"~ab";})", "A", {}, ""},
      // A damaged entry ends the list.
      {R"(s:1:"A";a:2:{i:0;s:3:"~abX;i:1;s:3:"~cd";})", "A", {}, ""},
      {R"(s:1:"A";a:1:{i:0;s:3:"~ab";})", "_Missing", {}, "Array _Missing not found"},
      {R"(s:3:"a.b";a:1:{i:0;s:3:"~ab";})", "a.b", {"~ab"}, ""},
      {R"(s:3:"axb";a:1:{i:0;s:3:"~ab";})", "a.b", {}, "Array a.b not found"},
      // A value cut inside a character is skipped.
      {"s:1:\"A\";a:2:{i:0;s:4:\"~ab\xC3\";i:1;s:3:\"~ok\";}", "A", {"~ok"}, ""},
  };
  for (const auto& c : kCases) {
    auto r = SignatureDatabase::extract_php_array(c.text, c.key);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(*r, c.expected) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST(CompileCachedPatterns, PositionsNamesAndSkips) {
  const Mnemo mnemo = {{0xabcdef01, "Named-One"}, {3, "ByPosition"}};
  const std::vector<std::string> texts = {
      "~first(?<Xabcdef01>)~msi",  // 0: named through its marker
      "~bro(ken~msi",              // 1: does not compile, skipped
      "x",                         // 2: not in "~" form, skipped
      "~plain~i",                  // 3: no marker: id = position, named by position
      "~other~",                   // 4: no marker, no entry
      "~~",                        // 5: too short
      "~abc",  // 6: only one "~": body empty... skipped as the last "~" is first
  };
  LogCapture logs("quorvane::signatures=trace");
  auto sigs = SignatureDatabase::compile_cached_patterns(texts, mnemo, 4);
  ASSERT_EQ(sigs.size(), 3u);
  EXPECT_EQ(sigs[0].name, "Named-One");
  EXPECT_EQ(sigs[0].id, 0xabcdef01u);
  EXPECT_EQ(sigs[0].group_ids, (std::vector<std::pair<uint32_t, uint64_t>>{{1, 0xabcdef01}}));
  EXPECT_EQ(sigs[1].name, "ByPosition");
  EXPECT_EQ(sigs[1].id, 3u);
  EXPECT_EQ(sigs[2].name, "cached_4");
  EXPECT_EQ(sigs[2].category, 4u);
  EXPECT_EQ(
      logs.matching(Level::Trace, "Failed to compile cached pattern 1: PCRE2 compile error").size(),
      1u);
  // "~plain~i" is caseless only.
  auto ctx = pcre2_utils::Pcre2MatchContext::for_deobfuscation();
  EXPECT_TRUE(*sigs[1].regex->is_match("PLAIN", ctx));
}

TEST(ExtractAllSigIds, CountsCapturingGroups) {
  using Ids = std::vector<std::pair<uint32_t, uint64_t>>;
  struct Case {
    const char* body;
    Ids ids;
  } const kCases[] = {
      {"a(?<X0000000a>)", {{1, 10}}},
      {"(a)(?<X0000000A>)|(b)(?<Xffffffff>)", {{2, 10}, {4, 0xffffffff}}},
      {"[(](?<X00000001>)", {{1, 1}}},
      {"\\((?<X00000001>)", {{1, 1}}},
      {"(?<X0000001>)(?<X00000002>)", {{2, 2}}},    // 7 digits: a group, not a marker
      {"(?<X000000012>)(?<X00000003>)", {{2, 3}}},  // 9 digits
      {"(?:a)(?=b)(?!c)(?<=d)(?<!e)(?i)(?-s)(?<X00000004>)", {{1, 4}}},
      // "(?(1)" counts twice: once for "(?(" and once for the "(" of "(1)".
      {"(?P<n>a)(?P=n)(?<m>b)(?(1)c)(?|d)(?<X00000005>)", {{7, 5}}},
      {"[\\]](?<X00000006>)", {{1, 6}}},
      {"a(", {}},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(SignatureDatabase::extract_all_sig_ids(c.body), c.ids) << c.body;
}

TEST(CachePath, ReplacesTheExtension) {
  struct Case {
    const char* db;
    const char* cache;
  } const kCases[] = {
      {"/x/sigs.db", "/x/sigs.cache.db"},
      {"/x/sigs", "/x/sigs.cache.db"},
      {"/x/a.b.c", "/x/a.b.cache.db"},
      {"/x/.hidden", "/x/.hidden.cache.db"},
  };
  for (const auto& c : kCases) EXPECT_EQ(cache::cache_path_for(c.db).string(), c.cache);
}

TEST(MnemoHash, DigestOfTheSerializedNameTable) {
  // No name table: the digest of "a:0:{}".
  EXPECT_EQ(cache::compute_mnemo_hash_from_raw("", ""),
            "35786c7117b4e38d0f169239752ce71158266ae2f6e4aa230fbbb87bd699c0e3");
  EXPECT_EQ(cache::compute_mnemo_hash_from_raw(" A \nB\n\n", "1f\n \n2"),
            utils::sha256_hex("a:1:{i:A;s:2:\"1f\";}"));
}

}  // namespace
}  // namespace signatures::loader
