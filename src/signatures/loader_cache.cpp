// Loading a database file through its compiled cache.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <unordered_map>

#include "pcre2_utils/quick.hpp"
#include "signatures/cache.hpp"
#include "signatures/io.hpp"
#include "signatures/limits.hpp"
#include "signatures/loader.hpp"
#include "signatures/text.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace signatures::loader {
namespace {

constexpr const char* kLog = "quorvane::signatures::loader";

// Accepts only a string that is a number from end to end: one leading '+' is dropped, and an empty
// string, a minus sign, trailing characters or a value beyond 64 bits all give nullopt. So "+12"
// yields 12, while "12a" and a lone "+" yield nothing.
std::optional<uint64_t> parse_decimal(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Entry head of a serialized list element; "\G" ties it to the walk position, so an entry
// is read only where the previous one ended.
const pcre2_utils::Pcre2Code* idx_regex() {
  // Compiled once, on first use, and shared by all threads afterwards. If the compilation fails
  // the optional stays empty for the life of the process and the accessor returns null, which
  // extract_php_array turns into an error.
  static const std::optional<pcre2_utils::Pcre2Code> IDX_REGEX = []() {
    auto c = pcre2_utils::Pcre2Code::create(R"x(\Gi:(\d+);s:(\d+):")x", false, false, false, false);
    return c ? std::optional<pcre2_utils::Pcre2Code>(std::move(*c)) : std::nullopt;
  }();
  return IDX_REGEX ? &*IDX_REGEX : nullptr;
}

pcre2_utils::Pcre2MatchContext& idx_ctx() {
  // One context per thread, reused for each list element, so threads do not share mutable match
  // state and the match and depth limits are set once.
  thread_local pcre2_utils::Pcre2MatchContext IDX_CTX = pcre2_utils::Pcre2MatchContext::with_limits(
      limits::kCacheMatchLimit, limits::kCacheDepthLimit);
  return IDX_CTX;
}

std::string head16(std::string_view s) { return std::string(s.substr(0, 16)); }

}  // namespace

namespace {

// Counts compiled expressions in all twelve slots, unlike compiled_malware_total, which leaves
// some sections out. A database holding only, say, phishing expressions therefore still counts as
// non-empty in load_from_file.
size_t signature_total(const SignatureDatabase& db) {
  size_t n = 0;
  for (size_t slot = 0; slot < kSectionCount; ++slot) n += db.section(slot).size();
  return n;
}

// The id is padded to at least eight hex digits, so 0x1a2b prints as "00001a2b". The name follows
// in parentheses only when the table has a non-empty one.
std::string signature_label(uint64_t id, const Mnemo& mnemo) {
  auto it = mnemo.find(id);
  return it != mnemo.end() && !it->second.empty() ? fmt::format("{:08x} ({})", id, it->second)
                                                  : fmt::format("{:08x}", id);
}

// Stands for one signature, not one list text: a failed text that merges three signatures becomes
// three entries carrying the same error.
struct LeftOut {
  uint64_t id;
  std::string error;
};

// One WARN per signature that did not compile, then the total against every signature of the
// database (the marker groups of what compiled, and what did not).
void report_left_out(const std::vector<LeftOut>& left_out, const SignatureDatabase& db,
                     const Mnemo& mnemo) {
  if (left_out.empty()) return;
  for (const auto& l : left_out) {
    QV_WARN(kLog, "Signature {} could not be compiled and is left out: {}",
            signature_label(l.id, mnemo), l.error);
  }
  // A compiled expression counts once per marker group, and once if it has none. With 2 left out,
  // one expression of 3 groups and one without groups, the total is 2 + 3 + 1 = 6, logged as "2 of
  // 6". The sections must already be in their final state, or signatures rescued from a failed
  // merge would be missing from the sum.
  size_t offered = left_out.size();
  for (size_t slot = 0; slot < kSectionCount; ++slot) {
    for (const auto& sig : db.section(slot)) offered += std::max<size_t>(1, sig.group_ids.size());
  }
  QV_WARN(kLog, "{} of {} signatures could not be compiled", left_out.size(), offered);
}

std::vector<LeftOut> left_out_of(const std::vector<CompileFailure>& failed) {
  std::vector<LeftOut> out;
  for (const auto& f : failed) {
    for (uint64_t id : f.ids) out.push_back({id, f.error});
  }
  return out;
}

// A merged expression that PCRE2 rejects would take every signature merged into it along;
// its members are compiled one by one instead, and only those that fail alone are left out.
// The lists are rewritten to match, keeping a failing member as a text of its own, so that a
// load from the compiled cache leaves out, and names, the same signatures.
std::vector<LeftOut> recover_failed_merges(
    OptimizedPatterns& optimized, SignatureDatabase& db,
    const std::array<std::vector<CompileFailure>, kSectionCount>& failed,
    std::string_view inner_text, const Mnemo& mnemo) {
  std::vector<LeftOut> left_out;
  bool any = false;
  for (const auto& f : failed) any = any || !f.empty();
  if (!any) return left_out;
  // The optimiser consumed the first set of raw expressions, so the unmerged texts are read again
  // from the inner text. The caller must keep that text until this function has returned.
  auto raw = SignatureDatabase::parse_avdb_raw_patterns(inner_text);
  if (!raw) {  // read once already, so this does not happen; report what is known
    for (const auto& f : failed) {
      auto l = left_out_of(f);
      left_out.insert(left_out.end(), l.begin(), l.end());
    }
    return left_out;
  }
  for (size_t slot = 0; slot < kSectionCount; ++slot) {
    if (failed[slot].empty()) continue;
    // Maps the CRC-32 of each unmerged expression to its text, the same key the marker groups
    // carry. The pointers refer into raw, which outlives the map; of expressions with equal
    // checksums the first is kept.
    std::unordered_map<uint64_t, const std::string*> by_id;
    for (const std::string& e : raw->sections[slot]) by_id.emplace(compiler::crc32(e), &e);
    const uint8_t category = section_category(slot);
    std::vector<std::string>& list = optimized.sections[slot];
    std::vector<std::string> rebuilt;
    rebuilt.reserve(list.size());
    // Cursor into this slot's failures, advanced in step with pos. It relies on the failures being
    // in ascending position order: with failures at 1 and 3, texts 0 and 2 are moved over
    // unchanged and the cursor steps on at 1 and 3.
    size_t next_failure = 0;
    for (size_t pos = 0; pos < list.size(); ++pos) {
      if (next_failure >= failed[slot].size() || failed[slot][next_failure].position != pos) {
        rebuilt.push_back(std::move(list[pos]));
        continue;
      }
      const CompileFailure& f = failed[slot][next_failure++];
      // Splitting needs at least two signatures and the unmerged text of every one of them.
      // Otherwise the whole text is given up: all its ids are reported with the merged error, and
      // the text keeps its place in the list.
      bool split = f.ids.size() > 1;
      for (uint64_t id : f.ids) split = split && by_id.count(id) > 0;
      if (!split) {
        for (uint64_t id : f.ids) left_out.push_back({id, f.error});
        rebuilt.push_back(std::move(list[pos]));
        continue;
      }
      for (uint64_t id : f.ids) {
        // Rebuilds the form of an optimised text for a single signature, with its marker group at
        // the end so that a match still leads back to the id. Expression "abc" with id 0x1a2b
        // becomes "~abc(?<X00001a2b>)~msi".
        std::string alone =
            "~" + *by_id.at(id) + fmt::format("(?<X{:08x}>)", static_cast<uint32_t>(id)) + "~msi";
        std::vector<CompileFailure> why;
        // A trial compilation only: its result is dropped, and an empty result means this member
        // fails by itself. Its own error is preferred, as the merged error may stem from another
        // member.
        if (SignatureDatabase::compile_cached_patterns({alone}, mnemo, category, &why).empty()) {
          left_out.push_back({id, why.empty() ? f.error : why.front().error});
        }
        rebuilt.push_back(std::move(alone));
      }
    }
    list = std::move(rebuilt);
    // Compiles the whole slot again from the rewritten list, replacing the earlier result, so that
    // the section and the list later written to the cache describe the same expressions. No
    // failure list is passed because the failures are already in left_out.
    db.section(slot) = SignatureDatabase::compile_cached_patterns(list, mnemo, category);
  }
  return left_out;
}

}  // namespace

utils::Result<std::vector<std::string>> SignatureDatabase::extract_php_array(std::string_view text,
                                                                             std::string_view key) {
  // The quote in front of the key keeps "_FlexDBShe" from matching inside "X_FlexDBShe", and
  // escaping makes the key literal. For key "_SusDB" the text s:6:"_SusDB";a:2:{ matches, and
  // group 1 gives the declared count 2. A missing header is an error, whereas a count of zero is
  // an empty list.
  const std::string header = "s:\\d+:\"" + pcre2_utils::quick::escape(key) + "\";a:(\\d+):\\{";
  auto m = pcre2_utils::quick::captures_with_offsets(header, text);
  if (!m) return std::unexpected(utils::Error(fmt::format("Array {} not found", key)));
  std::optional<uint64_t> declared;
  if (m->captures.size() > 1 && m->captures[1]) declared = parse_decimal(*m->captures[1]);
  if (!declared || *declared == 0) return std::vector<std::string>{};
  if (m->offsets.empty() || !m->offsets[0]) {
    return std::unexpected(utils::Error(fmt::format("Array {} not found", key)));
  }
  const auto* idx = idx_regex();
  if (idx == nullptr) return std::unexpected(utils::Error("Failed to compile IDX_PATTERN"));

  // The list spans from its header to its closing "}": the walk takes at most the declared
  // number of elements and never reads past the list's own end into the next one.
  const std::string_view r = text.substr(m->offsets[0]->second);
  std::vector<std::string> out;
  uint64_t walked = 0;
  size_t p = 0;
  while (walked < *declared && p < r.size()) {
    if (r[p] == '}') break;
    auto e = idx->captures_with_offsets_at(r, p, idx_ctx());
    if (!e || !*e || (*e)->offsets.empty() || !(*e)->offsets[0] || (*e)->captures.size() < 3) {
      break;  // not an element where one must start: the list is damaged from here on
    }
    // Start of the value, just past its opening quote. For i:0;s:6:"~a~msi";} the head ends at s =
    // 9, the length is 6, so end = 15 holds the closing quote and 16 the semicolon; the walk
    // resumes at 17, finds "}" and stops.
    const size_t s = (*e)->offsets[0]->second;
    const uint64_t len = (*e)->captures[2] ? parse_decimal(*(*e)->captures[2]).value_or(0) : 0;
    // Testing len alone first keeps a huge declared length from overflowing the sum in the second
    // test. After both, end and end + 1 lie inside r and can be indexed.
    if (len >= r.size() || s + len + 1 >= r.size()) break;
    const size_t end = s + static_cast<size_t>(len);
    if (r[end] != '"' || r[end + 1] != ';') break;
    // Counts each well-formed element, including those the filter below drops, because the
    // declared count covers them too. The result can therefore be shorter than declared without
    // the walk running on for replacements.
    ++walked;
    const std::string_view value = r.substr(s, static_cast<size_t>(len));
    // A value cut inside a character is not an expression this cache could have written.
    if (value.size() >= 3 && value[0] == '~' && utils::utf8_valid(value)) {
      out.emplace_back(value);
    }
    p = end + 2;
  }
  QV_DEBUG(kLog, "Extracted {} patterns from array {} (expected {})", out.size(), key, *declared);
  return out;
}

// Unwraps Base64, then zlib, checks the text and its stored digest, and only then extracts and
// compiles the lists. Any error return tells load_from_file to discard the cache and rebuild it,
// so nothing here is fatal to the load as a whole.
std::expected<SignatureDatabase, utils::Error> SignatureDatabase::load_from_php_cache_validated(
    const std::filesystem::path& cache_path, std::string_view expected_digest, const Mnemo& names) {
  auto file = io::read_file(cache_path);
  if (!file) {
    return std::unexpected(
        file.error().wrap(fmt::format("Failed to read cache {}", text::quoted(cache_path))));
  }
  auto compressed = text::base64_decode(*file);
  if (!compressed) return std::unexpected(compressed.error().wrap("Cache base64 decode failed"));
  file->clear();
  auto inflated =
      io::inflate_bounded(*compressed, io::DeflateWrapping::Zlib, limits::kMaxInflatedCache);
  if (!inflated) return std::unexpected(inflated.error().wrap("Cache zlib decompress failed"));
  if (!utils::utf8_valid(*inflated)) {
    return std::unexpected(
        utils::Error("Cache zlib decompress failed", "stream did not contain valid UTF-8"));
  }
  const std::string& cache_text = *inflated;

  auto hash = pcre2_utils::quick::captures(R"x(s:4:"hash";s:64:"([0-9a-f]{64})")x", cache_text);
  if (!hash || hash->size() < 2 || !(*hash)[1])
    return std::unexpected(utils::Error("Cache hash not found"));
  const std::string& stored = *(*hash)[1];
  // Ties the cache to the exact bytes of the database file: after the database is replaced, the
  // old cache fails here before any of its expressions is compiled.
  if (stored != expected_digest) {
    return std::unexpected(utils::Error(fmt::format("Cache hash mismatch: expected {}, got {}",
                                                    head16(expected_digest), head16(stored))));
  }
  QV_DEBUG(kLog, "Cache hash validated: {}", head16(stored));

  SignatureDatabase db;
  QV_INFO(kLog, "Loaded {} signature names from database", names.size());

  // The one list that must be present; without it the cache is rejected. The lists in kOthers are
  // skipped when absent and leave their sections empty.
  auto flex = extract_php_array(cache_text, "_FlexDBShe");
  if (!flex) return std::unexpected(flex.error());
  QV_INFO(kLog, "Extracted {} _FlexDBShe patterns from validated cache", flex->size());
  // Collects the failures of all lists together. Positions restart with each list, so they mean
  // nothing here; only the ids and errors are used.
  std::vector<CompileFailure> failed;
  db.flex_db_she = compile_cached_patterns(*flex, names, section_category(kFlexDbShe), &failed);

  static constexpr std::array<std::pair<std::string_view, size_t>, 11> kOthers = {{
      {"X_FlexDBShe", kXFlexDbShe},
      {"XX_FlexDBShe", kXxFlexDbShe},
      {"_JSVirSig", kJsVirSig},
      {"X_JSVirSig", kXJsVirSig},
      {"_SusDB", kSusDb},
      {"_CronDB", kCronDb},
      {"_ExceptFlex", kExceptFlex},
      {"_DBShe", kDbShe},
      {"X_DBShe", kXDbShe},
      {"_AdwareSig", kAdwareSig},
      {"_PhishingSig", kPhishingSig},
  }};
  for (const auto& [key, slot] : kOthers) {
    auto list = extract_php_array(cache_text, key);
    if (!list) continue;
    db.section(slot) = compile_cached_patterns(*list, names, section_category(slot), &failed);
  }
  // No merge is split on this path: recover_failed_merges rewrote the lists before they were
  // cached, so a text failing here is reported as it stands.
  report_left_out(left_out_of(failed), db, names);
  db.from_cache = true;
  QV_INFO(kLog, "Loaded {} patterns from validated cache (flex: {}, js: {}, sus: {})",
          db.compiled_malware_total(), db.flex_db_she.size(), db.js_vir_sig.size(),
          db.sus_db.size());
  return db;
}

std::expected<uint64_t, utils::Error> SignatureDatabase::generate_cache_consuming(
    const std::filesystem::path& cache_path, OptimizedPatterns optimized, std::string version,
    std::string build_date, std::string digest, const Mnemo& mnemo) {
  cache::CacheData data;
  // kListSlots gives the section slot stored at each cache list index, as the cache order differs
  // from the slot order. The texts are moved, not copied, while the names are copied because the
  // caller's database keeps using them.
  for (size_t i = 0; i < cache::kListSlots.size(); ++i) {
    data.lists[i] = std::move(optimized.sections[cache::kListSlots[i]]);
  }
  data.meta = {std::move(version), std::move(build_date)};
  data.hash = std::move(digest);
  data.mnemo = mnemo;
  // lists[2..6] are _FlexDBShe, X_FlexDBShe, XX_FlexDBShe, _JSVirSig, X_JSVirSig.
  for (size_t i = 2; i <= 6; ++i) data.count += data.lists[i].size();
  // Kept apart from count, so the returned pattern count leaves these expressions out.
  data.count_susp = data.lists[7].size();
  auto w = cache::write_cache_file(cache_path, data);
  if (!w) return std::unexpected(w.error());
  return data.count;
}

// Parses the database file first in either case, then restores the compiled sections from the
// cache or, failing that, optimises and compiles them and writes a new cache. Errors in the
// database end the load; trouble with the cache costs only a warning and the slower path.
std::expected<SignatureDatabase, utils::Error> SignatureDatabase::load_from_file(
    const std::filesystem::path& path) {
  QV_INFO(kLog, "Loading signature database from {}", text::quoted(path));
  const auto cache_path = cache::cache_path_for(path);
  auto bytes = io::read_file(path);
  if (!bytes) {
    return std::unexpected(
        bytes.error().wrap(fmt::format("Failed to read {}", text::quoted(path))));
  }
  auto parsed = parse_database_raw(*bytes);
  if (!parsed) return std::unexpected(parsed.error());
  // Must come before the bytes are released below. The parsed result owns its strings, so dropping
  // the file buffer leaves it intact and lowers memory use during compilation.
  std::string digest = cache::compute_file_digest(*bytes);
  bytes->clear();
  bytes->shrink_to_fit();
  QV_DEBUG(kLog, "Computed cache digest: {}", head16(digest));
  const utils::Error kNoSignatures("Invalid database format: the database holds no signatures");

  struct stat st {};
  // A missing cache leads quietly to the full build; one that exists but does not load is logged
  // and deleted first.
  if (::stat(cache_path.c_str(), &st) == 0) {
    // The names come from the parse above, of the very bytes the digest was taken of.
    auto restored = load_from_php_cache_validated(cache_path, digest, parsed->mnemo);
    if (restored) {
      // The file's own sections still decide whether it is whole, and give the piece counts
      // that an uncached load reports.
      auto counts = count_raw_pieces(parsed->text);
      // Returns rather than falling through, since a rebuild would read the same damaged sections.
      if (!counts) return std::unexpected(std::move(counts.error()));
      if (signature_total(*restored) == 0) return std::unexpected(kNoSignatures);
      restored->raw_counts = *counts;
      restored->version = std::move(parsed->version);
      restored->build_date = std::move(parsed->build_date);
      restored->mnemo = std::move(parsed->mnemo);
      QV_INFO(kLog, "Loaded validated cache from {}", text::quoted(cache_path));
      return restored;
    }
    QV_WARN(kLog, "Cache invalid or corrupted: {}, regenerating", restored.error().message);
    cache::delete_cache_silently(cache_path);
  }

  auto raw = parse_avdb_raw_patterns(parsed->text);
  if (!raw) return std::unexpected(raw.error());
  // Has to run while the raw expressions are still unmerged, since the optimiser takes them over
  // next; the piece counts are copied out before that for the same reason.
  if (auto names = check_names_match(*raw, *parsed); !names) {
    return std::unexpected(std::move(names.error()));
  }
  const auto raw_counts = raw->raw_counts;
  OptimizedPatterns optimized = optimize_patterns_for_cache(std::move(*raw));
  QV_INFO(kLog, "Optimized patterns: {} flex_db_she (merged), {} js_vir_sig",
          optimized.sections[kFlexDbShe].size(), optimized.sections[kJsVirSig].size());

  SignatureDatabase db;
  // One failure list per slot, because recover_failed_merges matches positions against that slot's
  // own texts.
  std::array<std::vector<CompileFailure>, kSectionCount> failed;
  for (size_t slot = 0; slot < kSectionCount; ++slot) {
    db.section(slot) = compile_cached_patterns(optimized.sections[slot], parsed->mnemo,
                                               section_category(slot), &failed[slot]);
  }
  // Recovery rewrites optimized and db in place and finishes before the report's body runs, so the
  // report totals the recovered sections. Only after this can the inner text be freed.
  report_left_out(recover_failed_merges(optimized, db, failed, parsed->text, parsed->mnemo), db,
                  parsed->mnemo);
  parsed->text.clear();
  parsed->text.shrink_to_fit();
  QV_INFO(kLog, "Compiled {} flex_db_she, {} js_vir_sig patterns", db.flex_db_she.size(),
          db.js_vir_sig.size());
  // Checked after recovery, which can fill a section whose only merged text had failed, and before
  // the cache is written, so an empty database leaves no cache behind.
  if (signature_total(db) == 0) return std::unexpected(kNoSignatures);
  db.mnemo = std::move(parsed->mnemo);
  db.version = std::move(parsed->version);
  db.build_date = std::move(parsed->build_date);
  db.raw_counts = raw_counts;

  // Uses the names, version and date from db because they have just been moved out of parsed. A
  // failed write is only logged: the compiled database is complete and is returned either way.
  auto written = generate_cache_consuming(cache_path, std::move(optimized), db.version,
                                          db.build_date, std::move(digest), db.mnemo);
  if (written) {
    QV_INFO(kLog, "Generated cache: {} patterns at {}", *written, text::quoted(cache_path));
  } else {
    QV_WARN(kLog, "Failed to generate cache: {}", written.error().chain());
  }
  return db;
}

}  // namespace signatures::loader
