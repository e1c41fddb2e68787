// The loaded signature database: twelve sections of compiled signatures, the name table and
// the metadata; read from a tesmira database file (with the compiled cache beside it) or
// taken from the built-in set. Built once on the start-up thread, changed once by
// premerge_by_mode, then shared read-only (std::shared_ptr<const SignatureDatabase>).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "signatures/compiler.hpp"
#include "signatures/lookup.hpp"
#include "signatures/scan_mode.hpp"
#include "utils/error.hpp"

namespace signatures::loader {

using compiler::CompiledSignature;

inline constexpr size_t kSectionCount = 12;
inline constexpr size_t kRawCountCount = 9;

// Section slots in file order.
enum Section : size_t {
  kDbShe = 0,
  kXDbShe = 1,
  kFlexDbShe = 2,
  kXFlexDbShe = 3,
  kXxFlexDbShe = 4,
  kExceptFlex = 5,
  kAdwareSig = 6,
  kPhishingSig = 7,
  kJsVirSig = 8,
  kXJsVirSig = 9,
  kSusDb = 10,
  kCronDb = 11,
};

// "_DBShe", "X_DBShe", ... "_CronDB".
std::string_view section_name(size_t slot) noexcept;
// Detection kind of the findings of a section.
uint8_t section_category(size_t slot) noexcept;

// Signature id (CRC-32 of the expression text, or any 64-bit key) -> signature name.
using Mnemo = std::unordered_map<uint64_t, std::string>;

// The section reader's result: preprocessed expression texts per slot, and the piece counts
// of sections 0, 1, 2, 3, 4, 8, 9, 11, 10 (in that order).
struct RawPatterns {
  std::array<std::vector<std::string>, kSectionCount> sections;
  std::array<uint64_t, kRawCountCount> raw_counts{};
};

// The full reader's result.
struct ParsedDatabase {
  std::string text;  // innermost text
  std::string version;
  std::string build_date;
  std::string names_text;  // decoded line 14
  Mnemo mnemo;
  std::string crc_text;  // decoded line 15
};

struct MetadataOnly {
  std::string version;
  std::string build_date;
  Mnemo mnemo;
};

// A text of a section list that did not compile.
struct CompileFailure {
  size_t position = 0;        // in its list
  std::vector<uint64_t> ids;  // the signature ids of its marker groups
  std::string error;
};

// Optimised (marked, deduplicated, sorted, prefix-merged, "~...~msi"-wrapped) texts per slot.
struct OptimizedPatterns {
  std::array<std::vector<std::string>, kSectionCount> sections;
};

struct SignatureDatabase {
  std::vector<CompiledSignature> db_she;
  std::vector<CompiledSignature> x_db_she;
  std::vector<CompiledSignature> flex_db_she;
  std::vector<CompiledSignature> x_flex_db_she;
  std::vector<CompiledSignature> xx_flex_db_she;
  std::vector<CompiledSignature> except_flex;
  std::vector<CompiledSignature> adware_sig;
  std::vector<CompiledSignature> phishing_sig;
  std::vector<CompiledSignature> js_vir_sig;
  std::vector<CompiledSignature> x_js_vir_sig;
  std::vector<CompiledSignature> sus_db;
  std::vector<CompiledSignature> cron_db;
  std::string version;     // "builtin" for the built-in set
  std::string build_date;  // "%Y-%m-%d"
  Mnemo mnemo;
  // Piece counts of sections 0, 1, 2, 3, 4, 8, 9, 11, 10; 0 when restored from the cache.
  std::array<uint64_t, kRawCountCount> raw_counts{};
  bool from_cache = false;

  // Section by slot (0..11).
  std::vector<CompiledSignature>& section(size_t slot);
  const std::vector<CompiledSignature>& section(size_t slot) const;

  // Sum of the first eight raw counters (the "Malware signatures: N" figure).
  uint64_t raw_malware_total() const noexcept;
  // Sizes of sections 0, 1, 2, 3, 4, 8, 9 and 11 added up (the "compiled: M" figure).
  size_t compiled_malware_total() const noexcept;

  // --- building ---------------------------------------------------------------------------
  static SignatureDatabase builtin();
  // Errors: "Failed to read {path}", "Base64 decode failed", "Deflate decompression failed",
  // "Invalid database format: ..." (fewer than 12 lines, a section or the name table that does
  // not decode, expressions that do not match their checksums, no signature at all).
  [[nodiscard]] static std::expected<SignatureDatabase, utils::Error> load_from_file(
      const std::filesystem::path& path);

  // --- file format readers ----------------------------------------------------------------
  [[nodiscard]] static std::expected<ParsedDatabase, utils::Error> parse_database_raw(
      std::string_view file_bytes);
  // A section line that is not Base64 of UTF-8 text is an error (naming the section), as is
  // a short text.
  [[nodiscard]] static std::expected<RawPatterns, utils::Error> parse_avdb_raw_patterns(
      std::string_view inner_text);
  // The raw_counts of parse_avdb_raw_patterns, without reading the expressions.
  [[nodiscard]] static std::expected<std::array<uint64_t, kRawCountCount>, utils::Error>
  count_raw_pieces(std::string_view inner_text);
  // Fails when expressions and name-table keys (CRC-32s of expression texts) disagree both
  // ways: some expression has no key and some key has no expression. A name whose key line is
  // not a key (skipped in the name table) counts as a key of no expression.
  [[nodiscard]] static utils::Result<void> check_names_match(const RawPatterns& raw,
                                                             const ParsedDatabase& parsed);
  // Positions of the name table (decoded lines 14 and 15) skipped because the key line is not
  // a key; a position whose name and key are both blank is not counted.
  static size_t count_unreadable_keys(std::string_view names_text, std::string_view crc_text);
  static Mnemo parse_mnemo_parts(std::optional<std::string_view> names_line,
                                 std::optional<std::string_view> keys_line);
  [[nodiscard]] static std::expected<MetadataOnly, utils::Error> parse_metadata_only(
      std::string_view file_bytes);

  // --- optimisation and compilation -------------------------------------------------------
  static OptimizedPatterns optimize_patterns_for_cache(RawPatterns raw);
  static SignatureDatabase compile_optimized_patterns(const OptimizedPatterns& optimized,
                                                      const Mnemo& mnemo);
  // An expression that does not compile is left out; with `failures`, it is recorded there.
  static std::vector<CompiledSignature> compile_cached_patterns(
      const std::vector<std::string>& texts, const Mnemo& mnemo, uint8_t category,
      std::vector<CompileFailure>* failures = nullptr);
  static std::vector<std::pair<uint32_t, uint64_t>> extract_all_sig_ids(std::string_view body);

  // --- compiled cache ---------------------------------------------------------------------
  // `expected_digest` is the digest of the database file (signatures::cache::compute_file_digest),
  // `names` its signature names (parse_database_raw of the same bytes). The result holds no
  // names, version or build date: the caller moves them in from its own parse.
  [[nodiscard]] static std::expected<SignatureDatabase, utils::Error> load_from_php_cache_validated(
      const std::filesystem::path& cache_path, std::string_view expected_digest,
      const Mnemo& names);
  // Returns the cache's pattern count.
  [[nodiscard]] static std::expected<uint64_t, utils::Error> generate_cache_consuming(
      const std::filesystem::path& cache_path, OptimizedPatterns optimized, std::string version,
      std::string build_date, std::string digest, const Mnemo& mnemo);
  [[nodiscard]] static utils::Result<std::vector<std::string>> extract_php_array(
      std::string_view text, std::string_view key);

  // --- scan mode --------------------------------------------------------------------------
  // Folds X_FlexDBShe / XX_FlexDBShe into _FlexDBShe and X_JSVirSig into _JSVirSig as the
  // mode (0 basic, 1 expert, >= 2 paranoid) asks, and sorts the scanned sections by
  // signatures::preprocessor::compute_sort_key unless restored from the cache.
  void premerge_by_mode(ScanMode mode);
  // Re-reads the database file and compiles each unmerged expression of the sections the
  // mode selects. An empty map is a valid result.
  [[nodiscard]] static std::expected<UnmergedSignatureLookup, utils::Error>
  build_unmerged_signature_lookup(const std::filesystem::path& path, ScanMode mode);
};

}  // namespace signatures::loader
