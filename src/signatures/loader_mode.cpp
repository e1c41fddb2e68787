// Scan-mode merge of the loaded database and the inline-verify lookup.
#include <algorithm>
#include <charconv>

#include "signatures/io.hpp"
#include "signatures/limits.hpp"
#include "signatures/loader.hpp"
#include "signatures/preprocessor.hpp"
#include "signatures/text.hpp"
#include "utils/log.hpp"

namespace signatures::loader {
namespace {

// Prepares signatures for a scan in two separate ways, both steered by the scan mode. The merge
// folds the stricter lists of a loaded database into their base lists in place, then sorts them
// unless they came from the cache. The lookup reads a database file afresh and compiles its
// expressions one by one into a map keyed by the number inside each signature's name. A null entry
// there marks an id that is known but cannot be confirmed.
constexpr const char* kLog = "quorvane::signatures::loader";

// Keeps the order of both lists, the moved entries last. Clearing the source drops the moved-from
// shells, so a second merge finds nothing to add.
void append_moved(std::vector<CompiledSignature>& to, std::vector<CompiledSignature>& from) {
  to.reserve(to.size() + from.size());
  for (auto& s : from) to.push_back(std::move(s));
  from.clear();
  from.shrink_to_fit();
}

// Computes each key once and sorts light key and index pairs instead of whole signatures. The
// comparator looks at the key alone, so stable_sort leaves entries with equal keys in their
// previous order.
void sort_by_key(std::vector<CompiledSignature>& list) {
  if (list.size() < 2) return;
  std::vector<std::pair<std::string, size_t>> keyed;
  keyed.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    keyed.emplace_back(preprocessor::compute_sort_key(list[i].pattern), i);
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<CompiledSignature> out;
  out.reserve(list.size());
  for (auto& k : keyed) out.push_back(std::move(list[k.second]));
  list = std::move(out);
}

}  // namespace

void SignatureDatabase::premerge_by_mode(ScanMode mode) {
  if (with_expert_sections(mode)) append_moved(flex_db_she, x_flex_db_she);
  if (with_paranoid_sections(mode)) {
    append_moved(flex_db_she, xx_flex_db_she);
  } else if (mode == ScanMode::Expert) {
    // Expert mode has no use for the paranoid list and drops it, while Basic mode leaves both
    // stricter lists as they are.
    xx_flex_db_she.clear();
    xx_flex_db_she.shrink_to_fit();
  }
  if (with_expert_sections(mode)) append_moved(js_vir_sig, x_js_vir_sig);
  // Lists from the cache keep plain append order. For the others the sort must follow the appends,
  // or the added entries would sit unsorted at the end.
  if (!from_cache) {
    for (auto* list : {&flex_db_she, &js_vir_sig, &adware_sig, &phishing_sig, &sus_db, &cron_db}) {
      sort_by_key(*list);
    }
  }
  QV_INFO(kLog, "Pre-merged patterns for mode {}: {} flex_db_she, {} js_vir_sig (from_cache: {})",
          mode_number(mode), flex_db_she.size(), js_vir_sig.size(), from_cache);
}

std::expected<UnmergedSignatureLookup, utils::Error>
SignatureDatabase::build_unmerged_signature_lookup(const std::filesystem::path& path,
                                                   ScanMode mode) {
  QV_INFO(kLog, "Loading patterns for inline verify from {}...", text::quoted(path));
  auto bytes = io::read_file(path);
  if (!bytes) {
    return std::unexpected(
        bytes.error().wrap(fmt::format("Failed to read {}", text::quoted(path))));
  }
  auto parsed = parse_database_raw(*bytes);
  if (!parsed) return std::unexpected(parsed.error());
  bytes->clear();
  auto raw = parse_avdb_raw_patterns(parsed->text);
  if (!raw) return std::unexpected(raw.error());

  // Compiled once, on the first call. The leftmost fit counts: "PHP-Mal-101-flex" gives 101. If
  // this expression failed to compile, numeric_id would return nothing for every name and the map
  // would come out empty.
  static const std::optional<pcre2_utils::Pcre2Code> kIdRegex = [] {
    auto c = pcre2_utils::Pcre2Code::create(R"x(\w+-\w+-(\d+)-)x", false, false, false, true);
    return c ? std::optional<pcre2_utils::Pcre2Code>(std::move(*c)) : std::nullopt;
  }();
  auto ctx = pcre2_utils::Pcre2MatchContext::with_limits(limits::kCacheMatchLimit,
                                                         limits::kCacheDepthLimit);

  // The order decides collisions: a later section replaces an earlier signature with the same
  // number, so cron entries win over the rest.
  std::vector<size_t> slots = {kFlexDbShe};
  if (with_expert_sections(mode)) slots.push_back(kXFlexDbShe);
  if (with_paranoid_sections(mode)) slots.push_back(kXxFlexDbShe);
  slots.push_back(kJsVirSig);
  if (with_expert_sections(mode)) slots.push_back(kXJsVirSig);
  slots.push_back(kSusDb);
  slots.push_back(kCronDb);

  auto numeric_id = [&](const std::string& name) -> std::optional<uint64_t> {
    if (!kIdRegex) return std::nullopt;
    auto caps = kIdRegex->captures(name, ctx);
    if (!caps || !*caps || (*caps)->size() < 2 || !(**caps)[1]) return std::nullopt;
    const std::string& digits = *(**caps)[1];
    uint64_t v = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // Digits past 64 bits, such as 18446744073709551616, are refused rather than wrapped.
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    return v;
  };

  UnmergedSignatureLookup map;
  // Ids of the database that this scan does not confirm (sections the mode leaves out,
  // expressions PCRE2 rejects) stay known, without a signature: a Hyperscan hit of one is
  // not confirmed, while an id the database does not hold at all is a folder that belongs to
  // another database.
  auto know = [&](uint64_t id) { map.try_emplace(id, nullptr); };
  for (size_t slot : {kXFlexDbShe, kXxFlexDbShe, kXJsVirSig}) {
    if (std::find(slots.begin(), slots.end(), slot) != slots.end()) continue;
    for (const std::string& e : raw->sections[slot]) {
      if (text::is_blank(e)) continue;
      const auto named = parsed->mnemo.find(compiler::crc32(e));
      if (named == parsed->mnemo.end()) continue;
      if (auto id = numeric_id(named->second)) know(*id);
    }
  }
  size_t compiled = 0, failed = 0, no_name = 0, no_id = 0;
  for (size_t slot : slots) {
    const uint8_t kind = section_category(slot);
    for (const std::string& e : raw->sections[slot]) {
      if (text::is_blank(e)) continue;
      // The name table is keyed by the CRC-32 of the bare expression, so it is taken before
      // delimiters and flags are added.
      const uint32_t crc = compiler::crc32(e);
      const auto named = parsed->mnemo.find(crc);
      if (named == parsed->mnemo.end()) {
        ++no_name;
        QV_DEBUG(kLog, "No mnemo entry for crc32b={:08x}", crc);
        continue;
      }
      const std::string& name = named->second;
      const std::optional<uint64_t> numeric = numeric_id(name);
      if (!numeric) {
        ++no_id;
        QV_DEBUG(kLog, "Cannot extract numeric ID from name: {}", name);
        continue;
      }
      std::string pattern = "~" + e + "~msi";
      auto regex = compiler::compile_tesmira_pattern_impl(pattern);
      if (!regex) {
        ++failed;
        QV_DEBUG(kLog, "Failed to compile pattern {}: {}", name, regex.error().chain());
        // A signature that an earlier expression stored under this number stays, because
        // try_emplace does not overwrite.
        know(*numeric);
        continue;
      }
      auto sig = std::make_shared<CompiledSignature>();
      sig->name = name;
      sig->pattern = std::move(pattern);
      sig->regex = std::move(*regex);
      // The signature's own id is the checksum, while the map key is the number from its name.
      sig->id = crc;
      sig->category = kind;
      // A null placeholder or a repeat of the same name is replaced without a warning.
      if (auto old = map.find(*numeric);
          old != map.end() && old->second && old->second->name != name) {
        QV_WARN(kLog, "Hyperscan pattern ID collision: {} overwrites {} (id={})", name,
                old->second->name, *numeric);
      }
      map.insert_or_assign(*numeric, std::move(sig));
      ++compiled;
    }
  }
  // The first number counts expressions and the total counts entries with a signature, so
  // collisions make the total smaller.
  QV_INFO(kLog,
          "Inline verify lookup: {} compiled, {} failed, {} no name, {} no numeric ID (total {} "
          "entries)",
          compiled, failed, no_name, no_id, confirmable_count(map));
  return map;
}

}  // namespace signatures::loader
