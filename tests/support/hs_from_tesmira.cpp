/*
 * Builds Hyperscan files from a signature database by decoding it, choosing sections by mode and
 * passing their expressions to write_hs_folder. An expression gets its id in two steps: its CRC-32
 * finds a signature name, and the name yields the number. Expressions that fail either step are
 * left out.
 */
#include <regex>

#include "signatures/compiler.hpp"
#include "signatures/io.hpp"
#include "signatures/loader.hpp"
#include "tests/support/hs_builder.hpp"

namespace test_support {
namespace {

// Searches anywhere in the name, so "A-B-C-123-x" also gives 123, through "B-C-123-". "A-B-123"
// gives none, as a hyphen must follow the digits. Numbers above UINT32_MAX give none too, and
// those too long for stoull arrive in the catch.
std::optional<uint32_t> numeric_id(const std::string& name) {
  static const std::regex re(R"(\w+-\w+-(\d+)-)");
  std::smatch m;
  if (!std::regex_search(name, m, re)) return std::nullopt;
  try {
    const unsigned long long v = std::stoull(m[1].str());
    if (v > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(v);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

bool build_hs_folder_from_tesmira(const std::filesystem::path& db_file,
                                  const std::filesystem::path& folder,
                                  const HsFolderOptions& options,
                                  std::map<std::string, size_t>* counts, std::string* error) {
  using signatures::loader::SignatureDatabase;
  auto fail = [&](std::string m) {
    if (error != nullptr) *error = std::move(m);
    return false;
  };
  auto bytes = signatures::io::read_file(db_file);
  if (!bytes) return fail(bytes.error().message);
  auto parsed = SignatureDatabase::parse_database_raw(*bytes);
  if (!parsed) return fail("cannot decode the database");
  auto raw = SignatureDatabase::parse_avdb_raw_patterns(parsed->text);
  if (!raw) return fail("cannot read the database's sections");

  auto take = [&](const std::vector<size_t>& slots) {
    std::vector<HsPattern> v;
    for (size_t slot : slots) {
      for (const auto& e : raw->sections[slot]) {
        auto it = parsed->mnemo.find(signatures::compiler::crc32(e));
        if (it == parsed->mnemo.end()) continue;
        auto id = numeric_id(it->second);
        if (!id) continue;
        v.push_back(HsPattern{*id, e, 0});
      }
    }
    return v;
  };
  // Each mode adds to the one below: 0 takes {2} and {8}, 1 takes {2, 3} and {8, 9}, 2 takes {2,
  // 3, 4} and {8, 9}.
  std::vector<size_t> php = {2}, js = {8};
  if (options.mode >= 1) {
    php.push_back(3);
    js.push_back(9);
  }
  if (options.mode >= 2) php.push_back(4);
  std::map<std::string, std::vector<HsPattern>> files;
  auto add = [&](const std::string& name, const std::vector<size_t>& slots) {
    auto v = take(slots);
    // An empty list must not become an entry: it would compile to no bytes, and write_hs_folder
    // would fail the whole run.
    if (!v.empty()) files[name] = std::move(v);
  };
  add("hs_php.db", php);
  add("hs_js.db", js);
  add("hs_sus.db", {10});
  add("hs_cron.db", {11});
  if (options.combined) {
    std::vector<size_t> all = php;
    all.insert(all.end(), js.begin(), js.end());
    all.push_back(10);
    add("hs_combined.db", all);
  }
  if (!write_hs_folder(folder, files, options.format, parsed->version)) {
    return fail("failed to compile or write the Hyperscan databases");
  }
  if (counts != nullptr) {
    // Counts what was handed to the compiler, including expressions it then left out.
    for (const auto& [name, v] : files) (*counts)[name] = v.size();
  }
  return true;
}

}  // namespace test_support
