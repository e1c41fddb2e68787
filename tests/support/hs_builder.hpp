// Compiles Hyperscan fixture databases for tests and benchmarks: expressions with given
// pattern ids, for the generic platform (no CPU features, so the database loads on any CPU and
// under valgrind), written either as an in-place image or as a serialized database.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace test_support {

struct HsPattern {
  uint32_t id = 0;
  std::string expression;  // bare PCRE-style expression (no delimiters)
  // Hyperscan flags on top of the defaults below; HS_FLAG_PREFILTER is added on its own when
  // the expression cannot be compiled exactly.
  unsigned flags = 0;
};

enum class HsFormat {
  Image,       // the database's bytes as Hyperscan keeps them in memory
  Serialized,  // hs_serialize_database's output
};

// Default flags: caseless, dot-all, multi-line (the signature expressions' "msi").
unsigned default_hs_flags();

// Compiles `patterns` into one block-mode database. An expression Hyperscan rejects is retried
// in prefilter mode, then left out; `skipped` (when given) receives the ids left out. Returns
// the bytes in `format`, or an empty string (with `error` set) when nothing compiled.
std::string compile_hs_database(const std::vector<HsPattern>& patterns, HsFormat format,
                                std::string* error = nullptr,
                                std::vector<uint32_t>* skipped = nullptr);

// Writes each database of `files` (file name such as "hs_php.db" -> patterns) into `folder`,
// and `version` into version.txt when not empty. False on a compile or write failure.
bool write_hs_folder(const std::filesystem::path& folder,
                     const std::map<std::string, std::vector<HsPattern>>& files, HsFormat format,
                     const std::string& version = "");

// Builds a Hyperscan folder from the expressions of a tesmira database file: each expression as
// the database reader yields it, under the numeric id of its signature name ("A-B-123-x" gives
// 123); hs_php.db (sections 2, 3 at mode >= 1, 4 at mode >= 2), hs_js.db (8, 9 at mode >= 1),
// hs_sus.db (10), hs_cron.db (11) and, with `combined`, hs_combined.db (PHP, JS and suspicious
// together). Expressions Hyperscan cannot take exactly go in prefilter mode. The database's
// version goes to version.txt. Returns the number of patterns per file written, or an error.
struct HsFolderOptions {
  HsFormat format = HsFormat::Image;
  bool combined = false;
  int mode = 2;
};
bool build_hs_folder_from_tesmira(const std::filesystem::path& db_file,
                                  const std::filesystem::path& folder,
                                  const HsFolderOptions& options,
                                  std::map<std::string, size_t>* counts = nullptr,
                                  std::string* error = nullptr);

}  // namespace test_support
