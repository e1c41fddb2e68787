/*
 * Turns a database file into compiled signatures. The file's bytes are trimmed, reversed,
 * rot13-decoded, Base64-decoded and inflated into lines; the first twelve are sections of
 * expressions, followed later by names, their keys and metadata. Expressions are tagged with the
 * CRC-32 of their text, merged and wrapped as delimited patterns, which are then compiled and
 * matched to names through those tags. The CRC therefore links three steps: the name table, the
 * marker groups and the check for damage. A slot number selects the same section in the tables and
 * arrays here, except in raw_counts, which has its own order.
 */
#include "signatures/loader.hpp"

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>

#include "signatures/io.hpp"
#include "signatures/limits.hpp"
#include "signatures/pattern_merger.hpp"
#include "signatures/preprocessor.hpp"
#include "signatures/text.hpp"
#include "utils/hex.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace signatures::loader {
namespace {

constexpr const char* kLog = "quorvane::signatures::loader";

// Indexed by slot, as is kSectionCategories below; both must keep the order of the section lines
// in the file, since decode_sections uses the line index as the slot.
constexpr std::array<std::string_view, kSectionCount> kSectionNames = {
    "_DBShe",     "X_DBShe",      "_FlexDBShe", "X_FlexDBShe", "XX_FlexDBShe", "_ExceptFlex",
    "_AdwareSig", "_PhishingSig", "_JSVirSig",  "X_JSVirSig",  "_SusDB",       "_CronDB"};
constexpr std::array<uint8_t, kSectionCount> kSectionCategories = {0, 0, 0, 0, 0, 0,
                                                                   3, 2, 1, 1, 4, 0};
// Slots whose piece counts are kept, in raw_counts order.
constexpr std::array<size_t, kRawCountCount> kRawCountSlots = {0, 1, 2, 3, 4, 8, 9, 11, 10};

// Optional "+", then 1+ hex digits, at most 2^64-1.
std::optional<uint64_t> parse_hex_key(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    const int d = utils::hex::digit_value(c);
    if (d < 0) return std::nullopt;
    // Tested before the shift: if one of the top four bits is already set, another digit would
    // push it out. "ffffffffffffffff" passes, and a 17th digit after it is refused. Leading zeros
    // do not count against the limit.
    if (v > (UINT64_MAX >> 4)) return std::nullopt;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  return v;
}

// Base64 of UTF-8 (repaired); absent when the Base64 does not decode.
std::optional<std::string> decode_b64_text(std::string_view line) {
  auto raw = text::base64_decode(line);
  if (!raw) return std::nullopt;
  return utils::utf8_lossy(*raw);
}

// A line of records (sections, the name and key lists): Base64 of UTF-8 text. Producers write
// nothing else, so a line that is not is a damaged file, never an empty list.
std::expected<std::string, utils::Error> decode_record_line(std::string_view line,
                                                            std::string_view what) {
  auto raw = text::base64_decode(line);
  if (!raw) {
    return std::unexpected(
        raw.error().wrap(fmt::format("Invalid database format: {} does not decode", what)));
  }
  if (!utils::utf8_valid(*raw)) {
    return std::unexpected(utils::Error(
        fmt::format("Invalid database format: {} does not decode", what), "not UTF-8 text"));
  }
  return std::move(*raw);
}

// Decoded text of each section line, empty for a blank line.
std::expected<std::array<std::string, kSectionCount>, utils::Error> decode_sections(
    std::string_view inner_text) {
  // Only the first twelve lines are decoded, so text without names or metadata is accepted. One
  // bad section fails the whole call, and no partial result is returned.
  const auto ls = text::lines(inner_text);
  if (ls.size() < kSectionCount) {
    return std::unexpected(utils::Error(
        fmt::format("Invalid database format: expected at least 12 parts, got {}", ls.size())));
  }
  std::array<std::string, kSectionCount> out;
  for (size_t slot = 0; slot < kSectionCount; ++slot) {
    // Must come before decoding, which would refuse a line made of spaces.
    if (text::is_blank(ls[slot])) continue;
    auto d = decode_record_line(ls[slot], fmt::format("section {}", kSectionNames[slot]));
    if (!d) return std::unexpected(std::move(d.error()));
    out[slot] = std::move(*d);
  }
  return out;
}

// "1 thing is", "2 things are".
std::string counted(size_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// LF-separated pieces of a decoded section; 0 for a text without any LF (an empty section).
uint64_t piece_count(std::string_view d) {
  // A trailing LF opens one more, empty piece, so "one\n" counts 2 and "a\n\nb\n" counts 4. The
  // result is thus 0 or at least 2, never 1, and blank pieces are included.
  const auto pieces = static_cast<uint64_t>(std::count(d.begin(), d.end(), '\n')) + 1;
  return pieces < 2 ? 0 : pieces;
}

struct Metadata {
  std::string version;
  std::string build_date;
};

// Metadata is optional: bad Base64, bad UTF-8, bad JSON or a value that is not an object gives
// empty fields and no error, unlike the record lines. A field that is not a string stays empty
// without affecting the other.
Metadata parse_metadata_line(std::string_view line) {
  Metadata m;
  auto raw = text::base64_decode(line);
  if (!raw || !utils::utf8_valid(*raw)) return m;
  // The last argument turns off exceptions, so malformed JSON comes back as a discarded value,
  // which the next line tests.
  auto json = nlohmann::json::parse(*raw, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return m;
  if (auto it = json.find("version"); it != json.end() && it->is_string()) {
    m.version = it->get<std::string>();
  }
  if (auto it = json.find("build_date"); it != json.end() && it->is_string()) {
    m.build_date = it->get<std::string>();
  }
  return m;
}

std::string today_utc() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace

// Beyond the last slot the name is empty and, below, the category is 0, so callers get a value for
// an unknown slot and no out-of-range read.
std::string_view section_name(size_t slot) noexcept {
  return slot < kSectionCount ? kSectionNames[slot] : std::string_view();
}

uint8_t section_category(size_t slot) noexcept {
  return slot < kSectionCount ? kSectionCategories[slot] : 0;
}

// Maps a slot number to its named member. The default branch covers kCronDb and also a number out
// of range, so callers must keep the slot below kSectionCount or they would reach cron_db.
std::vector<CompiledSignature>& SignatureDatabase::section(size_t slot) {
  switch (slot) {
    case kDbShe:
      return db_she;
    case kXDbShe:
      return x_db_she;
    case kFlexDbShe:
      return flex_db_she;
    case kXFlexDbShe:
      return x_flex_db_she;
    case kXxFlexDbShe:
      return xx_flex_db_she;
    case kExceptFlex:
      return except_flex;
    case kAdwareSig:
      return adware_sig;
    case kPhishingSig:
      return phishing_sig;
    case kJsVirSig:
      return js_vir_sig;
    case kXJsVirSig:
      return x_js_vir_sig;
    case kSusDb:
      return sus_db;
    default:
      return cron_db;
  }
}

const std::vector<CompiledSignature>& SignatureDatabase::section(size_t slot) const {
  // Reuses the switch above; casting const away is harmless because that function only picks a
  // member and the result is const again.
  return const_cast<SignatureDatabase*>(this)->section(slot);
}

// Adds the first eight entries, which are slots 0 to 4, 8, 9 and 11. The ninth, for slot 10
// (_SusDB), is left out, so reordering kRawCountSlots would change this total.
uint64_t SignatureDatabase::raw_malware_total() const noexcept {
  uint64_t sum = 0;
  for (size_t i = 0; i < 8; ++i) sum += raw_counts[i];
  return sum;
}

// Covers the same eight sections as raw_malware_total, but counts compiled signatures. Merging can
// put several expressions into one signature, so the two totals need not be equal.
size_t SignatureDatabase::compiled_malware_total() const noexcept {
  return db_she.size() + x_db_she.size() + flex_db_she.size() + x_flex_db_she.size() +
         xx_flex_db_she.size() + js_vir_sig.size() + x_js_vir_sig.size() + cron_db.size();
}

// ---- file format -----------------------------------------------------------------------------

std::expected<ParsedDatabase, utils::Error> SignatureDatabase::parse_database_raw(
    std::string_view file_bytes) {
  // Repairing first gives the reversal whole characters to work on. A replaced byte does not pass
  // unnoticed, as its replacement is no Base64 character and decoding fails.
  std::string outer = utils::utf8_lossy(file_bytes);
  // The trim is needed because the strict Base64 decoder refuses an LF at the end of a file. It is
  // done before the reversal, on the text as stored.
  std::string layer = text::rot13(text::reverse_chars(utils::trim_unicode_whitespace(outer)));
  // Each layer is released once the next exists, so several copies of a large database are not
  // held at the same time.
  outer.clear();
  outer.shrink_to_fit();
  auto compressed = text::base64_decode(layer);
  if (!compressed) return std::unexpected(compressed.error().wrap("Base64 decode failed"));
  layer.clear();
  layer.shrink_to_fit();
  auto inflated =
      io::inflate_bounded(*compressed, io::DeflateWrapping::Raw, limits::kMaxInflatedDatabase);
  if (!inflated) return std::unexpected(inflated.error().wrap("Deflate decompression failed"));
  compressed->clear();

  ParsedDatabase db;
  db.text = utils::utf8_lossy(*inflated);
  inflated->clear();
  const auto ls = text::lines(db.text);
  // Names and keys are useful only as a pair, so with fewer than 16 lines both are left empty and
  // the text is returned. Too few section lines is reported later, when the sections are decoded.
  if (ls.size() < 16) return db;
  // The inner layer carries no checksum: a damaged download inflates into altered text, and a
  // name table read as empty would silently unname every signature.
  auto names = decode_record_line(ls[14], "the name list");
  if (!names) return std::unexpected(std::move(names.error()));
  auto keys = decode_record_line(ls[15], "the key list");
  if (!keys) return std::unexpected(std::move(keys.error()));
  db.names_text = std::move(*names);
  db.crc_text = std::move(*keys);
  // Decodes both lines again, but after the strict checks above an empty table means that no pair
  // was usable, not that a line failed to decode.
  db.mnemo = parse_mnemo_parts(ls[14], ls[15]);
  if (ls.size() >= 17) {
    Metadata m = parse_metadata_line(ls[16]);
    db.version = std::move(m.version);
    db.build_date = std::move(m.build_date);
  }
  return db;
}

std::expected<MetadataOnly, utils::Error> SignatureDatabase::parse_metadata_only(
    std::string_view file_bytes) {
  // Runs the full read, inflating included, since the metadata lies in the innermost layer. The
  // sections are not decoded, so damage in them is not reported here.
  auto parsed = parse_database_raw(file_bytes);
  if (!parsed) return std::unexpected(parsed.error());
  return MetadataOnly{std::move(parsed->version), std::move(parsed->build_date),
                      std::move(parsed->mnemo)};
}

Mnemo SignatureDatabase::parse_mnemo_parts(std::optional<std::string_view> names_line,
                                           std::optional<std::string_view> keys_line) {
  Mnemo table;
  if (!names_line || !keys_line) return table;
  auto names = decode_b64_text(*names_line);
  if (!names) return table;
  auto keys = decode_b64_text(*keys_line);
  if (!keys) return table;
  const auto name_lines = text::lines(*names);
  const auto key_lines = text::lines(*keys);
  // Lines pair by index, so the surplus of the longer list has no partner and is ignored.
  const size_t n = std::min(name_lines.size(), key_lines.size());
  for (size_t i = 0; i < n; ++i) {
    const auto key = parse_hex_key(utils::trim_unicode_whitespace(key_lines[i]));
    if (!key) continue;
    // A repeated key takes the later name: "FFFFFFFF" and "ffffffff" are one key, and the second
    // line wins.
    table.insert_or_assign(*key, std::string(utils::trim_unicode_whitespace(name_lines[i])));
  }
  QV_DEBUG(kLog, "Parsed {} signature names from mnemo", table.size());
  return table;
}

// Gives the same numbers as raw_counts from parse_avdb_raw_patterns without preprocessing or
// storing the expressions.
std::expected<std::array<uint64_t, kRawCountCount>, utils::Error>
SignatureDatabase::count_raw_pieces(std::string_view inner_text) {
  auto decoded = decode_sections(inner_text);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  std::array<uint64_t, kRawCountCount> counts{};
  for (size_t i = 0; i < kRawCountCount; ++i) {
    counts[i] = piece_count((*decoded)[kRawCountSlots[i]]);
  }
  return counts;
}

std::expected<RawPatterns, utils::Error> SignatureDatabase::parse_avdb_raw_patterns(
    std::string_view inner_text) {
  auto decoded = decode_sections(inner_text);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  RawPatterns raw;
  std::array<uint64_t, kSectionCount> counts{};
  for (size_t slot = 0; slot < kSectionCount; ++slot) {
    const std::string_view d = (*decoded)[slot];
    const uint64_t pieces = piece_count(d);
    // Text without an LF gives no expression even when it is not blank: "single" is an empty
    // section, while "single\n" holds one expression.
    if (pieces == 0) continue;
    counts[slot] = pieces;
    auto& list = raw.sections[slot];
    size_t pos = 0;
    // The bound is inclusive so that text after the last LF is visited too. When the section ends
    // in LF that piece is empty and dropped as blank; pos then becomes size + 1 and the loop ends.
    while (pos <= d.size()) {
      size_t nl = d.find('\n', pos);
      if (nl == std::string_view::npos) nl = d.size();
      const std::string_view piece = d.substr(pos, nl - pos);
      if (!text::is_blank(piece)) list.push_back(preprocessor::preprocess_pattern(piece));
      pos = nl + 1;
    }
  }
  // Counts are gathered by slot and rearranged here; entry 5, for example, holds slot 8 and entry
  // 7 slot 11.
  for (size_t i = 0; i < kRawCountCount; ++i) raw.raw_counts[i] = counts[kRawCountSlots[i]];
  QV_INFO(kLog, "Parsed raw patterns: {} flex_db_she, {} js_vir_sig, {} sus_db, {} cron_db",
          raw.sections[kFlexDbShe].size(), raw.sections[kJsVirSig].size(),
          raw.sections[kSusDb].size(), raw.sections[kCronDb].size());
  return raw;
}

// Pairs lines as parse_mnemo_parts does and counts the pairs which that function drops for a bad
// key. The two must agree on pairing and trimming, or check_names_match would count wrongly.
size_t SignatureDatabase::count_unreadable_keys(std::string_view names_text,
                                                std::string_view crc_text) {
  const auto names = text::lines(names_text);
  const auto keys = text::lines(crc_text);
  const size_t n = std::min(names.size(), keys.size());
  size_t unreadable = 0;
  for (size_t i = 0; i < n; ++i) {
    const std::string_view key = utils::trim_unicode_whitespace(keys[i]);
    if (parse_hex_key(key)) continue;
    // A pair that is blank on both sides is an empty row and no damage; a name beside a blank key
    // is counted.
    if (key.empty() && utils::trim_unicode_whitespace(names[i]).empty()) continue;
    ++unreadable;
  }
  return unreadable;
}

utils::Result<void> SignatureDatabase::check_names_match(const RawPatterns& raw,
                                                         const ParsedDatabase& parsed) {
  // A name whose key line is not a key is skipped, as feeds may hold such lines; but a changed
  // key reads that way as often as it reads as another key, so it counts as a key of no
  // expression here.
  const size_t unreadable = count_unreadable_keys(parsed.names_text, parsed.crc_text);
  const Mnemo& mnemo = parsed.mnemo;
  if (mnemo.empty() && unreadable == 0) return {};
  // Each key is the CRC-32 of its expression's text: an expression changed in transit no
  // longer finds its key, and that key no longer finds an expression. Either alone is a
  // database that names only some of its signatures; both at once is damage.
  std::unordered_map<uint64_t, bool> used;
  used.reserve(mnemo.size());
  for (const auto& [key, name] : mnemo) {
    // A CRC-32 has 32 bits, so a larger key can never match an expression. It is left out here and
    // so does not count as unused.
    if (key <= UINT32_MAX) used.emplace(key, false);
  }
  size_t first_slot = kSectionCount;
  size_t unnamed = 0;
  for (size_t slot = 0; slot < kSectionCount; ++slot) {
    for (const std::string& e : raw.sections[slot]) {
      // The CRC is taken from the preprocessed text, the same text optimize_patterns_for_cache
      // tags. Repeated expressions mark the same key, and each one that finds none is counted
      // separately.
      auto it = used.find(compiler::crc32(e));
      if (it != used.end()) {
        it->second = true;
        continue;
      }
      ++unnamed;
      // Keeps the first section with an unmatched expression. The message names only this one,
      // although the count covers the sections together.
      if (first_slot == kSectionCount) first_slot = slot;
    }
  }
  if (unnamed == 0) return {};
  const size_t unused =
      unreadable + static_cast<size_t>(std::count_if(used.begin(), used.end(),
                                                     [](const auto& kv) { return !kv.second; }));
  if (unused == 0) return {};
  std::string message = fmt::format(
      "Invalid database format: section {} does not match its checksums: {} no name-table key and "
      "{} no expression",
      section_name(first_slot), counted(unnamed, "expression matches", "expressions match"),
      counted(unused, "name-table key matches", "name-table keys match"));
  // If the total is 1 and unreadable is above 0, that one key is the unreadable line, hence the
  // short wording. With one lost key and two bad lines the text reads "3 name-table keys match no
  // expression, 2 of them key lines that are not a hexadecimal number".
  if (unreadable > 0) {
    message += unused == 1
                   ? std::string(", a key line that is not a hexadecimal number")
                   : fmt::format(", {} of them {} not a hexadecimal number", unreadable,
                                 unreadable == 1 ? "a key line that is" : "key lines that are");
  }
  message += "; a key is the CRC-32 of its expression's text";
  return std::unexpected(utils::Error(std::move(message)));
}

// ---- optimisation and compilation ------------------------------------------------------------

OptimizedPatterns SignatureDatabase::optimize_patterns_for_cache(RawPatterns raw) {
  OptimizedPatterns out;
  for (size_t slot = 0; slot < kSectionCount; ++slot) {
    auto& in = raw.sections[slot];
    if (in.empty()) continue;
    std::vector<std::string> marked;
    marked.reserve(in.size());
    for (auto& t : in) {
      if (text::is_blank(t)) continue;
      // Computed before the marker is appended, since the name-table keys are CRCs of the bare
      // expression.
      const uint32_t crc = compiler::crc32(t);
      // The marker is an empty named group, so it matches without consuming text and shows which
      // expression of a merged pattern took part. A CRC of 255 gives (?<X000000ff>); the zero
      // padding matters because extract_all_sig_ids accepts only eight digits.
      t += fmt::format("(?<X{:08x}>)", crc);
      marked.push_back(std::move(t));
    }
    // Equal expressions carry equal markers, so sorting brings them together and unique keeps one.
    // This must be done before merging, after which they would be buried inside larger patterns.
    std::sort(marked.begin(), marked.end());
    marked.erase(std::unique(marked.begin(), marked.end()), marked.end());
    pattern_merger::opt_merge_prefixes(marked);  // sorts stably in lower-case order first
    auto& dst = out.sections[slot];
    dst.reserve(marked.size());
    // Adds the delimiters and the flags for multiline, dotall and caseless that
    // compile_cached_patterns takes apart again.
    for (auto& t : marked) dst.push_back("~" + t + "~msi");
  }
  return out;
}

SignatureDatabase SignatureDatabase::compile_optimized_patterns(const OptimizedPatterns& optimized,
                                                                const Mnemo& mnemo) {
  SignatureDatabase db;
  for (size_t slot = 0; slot < kSectionCount; ++slot) {
    // Only the sections are filled; version, build date and raw counts are not known here and
    // remain for the caller to set.
    db.section(slot) =
        compile_cached_patterns(optimized.sections[slot], mnemo, section_category(slot));
  }
  return db;
}

std::vector<CompiledSignature> SignatureDatabase::compile_cached_patterns(
    const std::vector<std::string>& texts, const Mnemo& mnemo, uint8_t category,
    std::vector<CompileFailure>* failures) {
  std::vector<CompiledSignature> out;
  // Upper bound: skipped and failed texts add no entry, so an index in the result can be lower
  // than the position in `texts`.
  out.reserve(texts.size());
  for (size_t pos = 0; pos < texts.size(); ++pos) {
    const std::string& t = texts[pos];
    // Text that is too short or lacks the opening delimiter is passed over without an entry in
    // `failures`; so is text whose only "~" is the first character.
    if (t.size() <= 2 || t[0] != '~') continue;
    // The last "~" is the closing delimiter, so the expression may itself contain that character:
    // in "~a~b~i" the body is "a~b" and the flags are "i".
    const size_t last = t.rfind('~');
    if (last == 0) continue;
    const std::string_view body = std::string_view(t).substr(1, last - 1);
    bool caseless = false, multiline = false, dotall = false;
    // Letters other than i, m and s are ignored, and their order does not matter.
    for (char c : std::string_view(t).substr(last + 1)) {
      if (c == 'i') caseless = true;
      if (c == 'm') multiline = true;
      if (c == 's') dotall = true;
    }
    auto code = pcre2_utils::Pcre2Code::create_jit_on_first_use(body, caseless, multiline, dotall);
    // One expression that does not compile costs only its own signature. The failure keeps the
    // position and the ids of the expressions merged into it, so a caller can tell which
    // signatures are lost.
    if (!code) {
      QV_TRACE(kLog, "Failed to compile cached pattern {}: {}", pos, code.error());
      if (failures != nullptr) {
        CompileFailure f;
        f.position = pos;
        for (const auto& [group, id] : extract_all_sig_ids(body)) f.ids.push_back(id);
        f.error = fmt::format("{}", code.error());
        failures->push_back(std::move(f));
      }
      continue;
    }
    CompiledSignature sig;
    sig.group_ids = extract_all_sig_ids(body);
    // A merged pattern holds several ids; the first stands for the whole signature and supplies
    // its name, while group_ids keeps the rest with their group numbers. Without a marker the
    // position serves as the id.
    sig.id = sig.group_ids.empty() ? pos : sig.group_ids.front().second;
    if (auto it = mnemo.find(sig.id); it != mnemo.end()) {
      sig.name = it->second;
    } else {
      sig.name = fmt::format("cached_{}", pos);
    }
    // Stores the text with delimiters and flags, not just the body that was compiled.
    sig.pattern = t;
    sig.regex = std::make_shared<const pcre2_utils::Pcre2Code>(std::move(*code));
    sig.category = category;
    out.push_back(std::move(sig));
  }
  return out;
}

std::vector<std::pair<uint32_t, uint64_t>> SignatureDatabase::extract_all_sig_ids(
    std::string_view b) {
  std::vector<std::pair<uint32_t, uint64_t>> ids;
  // Number of the next capture group; group 0 is the whole match, so counting starts at 1. In
  // (a)(?:b(?<X000000ff>)) the first group takes 1, the non-capturing one takes none, and the
  // marker is reported as group 2 with id 255.
  uint32_t group = 1;
  bool in_class = false;
  const size_t n = b.size();
  auto at = [&](size_t i) -> char { return i < n ? b[i] : '\0'; };
  for (size_t i = 0; i < n; ++i) {
    const char c = b[i];
    // Steps over the escaped character, so \( opens no group and \[ no class.
    if (c == '\\' && i + 1 < n) {
      ++i;
      continue;
    }
    // Inside a character class a parenthesis is a literal: [(] must not shift the group numbers.
    if (in_class) {
      if (c == ']') in_class = false;
      continue;
    }
    if (c == '[') {
      in_class = true;
      continue;
    }
    if (c != '(' || i + 1 == n) continue;
    if (at(i + 1) != '?') {
      ++group;
      continue;
    }
    const char k = at(i + 2);
    if (k == '<' && at(i + 3) == 'X') {
      // The eight digits occupy offsets 4 to 11 from the parenthesis and ">" must stand at 12. The
      // length is tested first, so a marker cut off at the end of the text is not taken for one.
      bool marker = i + 12 < n && at(i + 12) == '>';
      for (size_t d = 4; marker && d < 12; ++d) marker = utils::hex::is_digit(at(i + d));
      if (marker) {
        uint64_t id = 0;
        for (size_t d = 4; d < 12; ++d) {
          const char h = b[i + d];
          // Setting bit 0x20 folds A-F to a-f; the characters are already known to be hex digits.
          id = (id << 4) | static_cast<uint64_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
        }
        ids.emplace_back(group, id);
      }
      // A marker is a real capture group, and so is a named group that merely begins with X, so
      // both advance the number.
      ++group;
      continue;
    }
    if (k == ':' || k == '=' || k == '!') continue;
    // Lookbehind also begins with "(?<" but captures nothing, so it has to be told apart before
    // named groups are counted.
    if (k == '<' && (at(i + 3) == '=' || at(i + 3) == '!')) continue;
    if (k == 'P' && (at(i + 3) == '=' || at(i + 3) == '<')) {
      ++group;
      continue;
    }
    if (k == '<' || k == '(') {
      ++group;
      continue;
    }
    if (k == 'i' || k == 'm' || k == 's' || k == 'x' || k == '-') continue;
    ++group;
  }
  return ids;
}

// ---- loading ---------------------------------------------------------------------------------

SignatureDatabase SignatureDatabase::builtin() {
  // A small fallback set that needs no file. The lists are static, so they are built on the first
  // call and reused, while the patterns are compiled again on each call.
  static const std::vector<std::string> kPhp = {
      R"x(~\beval\s*\(\s*\$_(POST|GET|REQUEST|COOKIE)~i)x",
      R"x(~\beval\s*\(\s*base64_decode~i)x",
      R"x(~\beval\s*\(\s*gzinflate~i)x",
      R"x(~\beval\s*\(\s*gzuncompress~i)x",
      R"x(~\beval\s*\(\s*str_rot13~i)x",
      R"x(~\bpreg_replace\s*\([^)]*['"][^'"]*e[^'"]*['"]\s*,~i)x",
      R"x(~\b(system|exec|passthru|shell_exec|popen|proc_open)\s*\(\s*\$~i)x",
      R"x(~\beval\s*\(\s*["']?\s*\$[a-z_]+\s*["']?\s*\)~i)x",
      R"x(~\b(file_put_contents|fwrite)\s*\([^)]*\$_(POST|GET|REQUEST)~i)x",
      R"x(~\bassert\s*\(\s*\$_(POST|GET|REQUEST|COOKIE)~i)x",
      R"x(~\bcreate_function\s*\([^)]*\$_(POST|GET|REQUEST)~i)x",
  };
  static const std::vector<std::string> kJs = {
      R"x(~\bcoinhive\b~i)x",
      R"x(~\bcryptonight\b~i)x",
      R"x(~\bminero\.cc~i)x",
      R"x(~document\.location\s*=\s*['"]https?://[^'"]+(?:click|track|redirect)~i)x",
  };
  static const std::vector<std::string> kPhishing = {
      R"x(~<form[^>]+action\s*=\s*['"][^'"]*(?:login|password|credential)~i)x",
      R"x(~(?:paypal|bank|secure).*<input[^>]+type\s*=\s*['"]password~i)x",
  };
  SignatureDatabase db;
  db.flex_db_she = compiler::compile_patterns_with_ids(kPhp, compiler::kCategoryPhpMalware);
  db.js_vir_sig = compiler::compile_patterns_with_ids(kJs, compiler::kCategoryJsMalware);
  db.phishing_sig = compiler::compile_patterns_with_ids(kPhishing, compiler::kCategoryPhishing);
  db.version = "builtin";
  db.build_date = today_utc();
  // Entry 2 is slot 2 and entry 5 is slot 8, matching the two sections filled above. They hold
  // numbers of patterns, not pieces, so the total logged below is 11 + 4 = 15; the two phishing
  // patterns are not part of it.
  db.raw_counts[2] = kPhp.size();
  db.raw_counts[5] = kJs.size();
  QV_INFO(kLog, "Loaded {} built-in signatures", db.raw_malware_total());
  return db;
}

}  // namespace signatures::loader
