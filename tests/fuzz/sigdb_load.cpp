// Signature database files and compiled caches are read from disk: feed arbitrary bytes to
// the database reader (every layer, the sections, merging and compilation) and to the cache
// list reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "signatures/loader.hpp"
#include "utils/log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    utils::log::configure("quorvane::signatures=error", false);
    return true;
  }();
  (void)quiet;
  using signatures::loader::SignatureDatabase;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (auto parsed = SignatureDatabase::parse_database_raw(bytes)) {
    (void)SignatureDatabase::count_raw_pieces(parsed->text);
    if (auto raw = SignatureDatabase::parse_avdb_raw_patterns(parsed->text)) {
      (void)SignatureDatabase::check_names_match(*raw, *parsed);
      auto optimized = SignatureDatabase::optimize_patterns_for_cache(std::move(*raw));
      auto db = SignatureDatabase::compile_optimized_patterns(optimized, parsed->mnemo);
      db.premerge_by_mode(signatures::ScanMode::Paranoid);
    }
  }
  for (std::string_view key : {"_FlexDBShe", "_SusDB"}) {
    (void)SignatureDatabase::extract_php_array(bytes, key);
  }
  (void)SignatureDatabase::extract_all_sig_ids(bytes);
  return 0;
}
