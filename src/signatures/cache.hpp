// The compiled signature cache beside a database file: the optimised (merged, "~...~msi")
// section lists, the name table and the metadata in PHP serialization notation, zlib-compressed
// and Base64-encoded, validated by a digest of the whole database file. Used only by the
// thread that builds the scan engine.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "signatures/loader.hpp"
#include "utils/error.hpp"

namespace signatures::cache {

// Keys of the thirteen lists, in the order they are written.
inline constexpr std::array<std::string_view, 13> kListKeys = {
    "_DBShe", "X_DBShe", "_FlexDBShe",  "X_FlexDBShe", "XX_FlexDBShe", "_JSVirSig", "X_JSVirSig",
    "_SusDB", "_CronDB", "_ExceptFlex", "_AdwareSig",  "_PhishingSig", "_DeMapper"};
// Section slot of each of the first twelve list keys.
inline constexpr std::array<size_t, 12> kListSlots = {0, 1, 2, 3, 4, 8, 9, 10, 11, 5, 6, 7};

struct CacheMetaInfo {
  std::string version;
  std::string build_date;
};

struct CacheData {
  std::array<std::vector<std::string>, 13> lists;  // in kListKeys order (_DeMapper empty)
  CacheMetaInfo meta;
  std::string hash;  // 64 lower-case hex digits
  loader::Mnemo mnemo;
  uint64_t count = 0;       // sizes of the lists of sections 2, 3, 4, 8, 9
  uint64_t count_susp = 0;  // size of the list of section 10
};

// "<stem>.cache.db" beside the database ("sigs.db" -> "sigs.cache.db").
std::filesystem::path cache_path_for(const std::filesystem::path& db_path);

// SHA-256 (hex) of the serialized name table built from decoded lines 14 and 15.
std::string compute_mnemo_hash_from_raw(std::string_view names_text, std::string_view crc_text);
// SHA-256 (hex) of the database file's bytes: the digest a cache is validated by, so that
// any change of the file (expressions, names, metadata) regenerates the cache.
std::string compute_file_digest(std::string_view file_bytes);

std::string serialize_string(std::string_view s);
std::string serialize_string_array(std::string_view key, const std::vector<std::string>& list);
std::string serialize_cache_data(const CacheData& data);

// Errors: "Failed to compress cache data", "Failed to finish compression",
// "Failed to write cache file", "Failed to set cache file permissions".
[[nodiscard]] std::expected<void, utils::Error> write_cache_file(const std::filesystem::path& path,
                                                                 const CacheData& data);
void delete_cache_silently(const std::filesystem::path& path);

}  // namespace signatures::cache
