// make_hs_db <tesmira database> <output folder> [--serialized] [--combined] [--mode N]
//
// Builds a folder of Hyperscan databases (hs_php.db, hs_js.db, hs_sus.db, hs_cron.db and,
// with --combined, hs_combined.db) from the expressions of a tesmira database, each under the
// numeric id of its signature name ("A-B-123-x" gives 123), for the generic platform.
// Expressions Hyperscan cannot take exactly are compiled in prefilter mode; the PCRE2
// confirmation decides. Signatures without a numeric id are left out.
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

#include "signatures/compiler.hpp"
#include "signatures/io.hpp"
#include "signatures/loader.hpp"
#include "tests/support/hs_builder.hpp"

namespace {

using signatures::loader::SignatureDatabase;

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

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s <tesmira database> <output folder> [--serialized] [--combined] "
                 "[--mode N]\n",
                 argv[0]);
    return 2;
  }
  const std::filesystem::path db_path = argv[1];
  const std::filesystem::path out = argv[2];
  bool serialized = false, combined = false;
  int mode = 2;
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--serialized") serialized = true;
    else if (a == "--combined") combined = true;
    else if (a == "--mode" && i + 1 < argc) mode = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr, "unknown argument: %s\n", a.c_str());
      return 2;
    }
  }
  auto bytes = signatures::io::read_file(db_path);
  if (!bytes) {
    std::fprintf(stderr, "%s\n", bytes.error().c_str());
    return 1;
  }
  auto parsed = SignatureDatabase::parse_database_raw(*bytes);
  if (!parsed) {
    std::fprintf(stderr, "cannot decode the database\n");
    return 1;
  }
  auto raw = SignatureDatabase::parse_avdb_raw_patterns(parsed->text);
  if (!raw) {
    std::fprintf(stderr, "cannot read the database's sections\n");
    return 1;
  }
  using test_support::HsPattern;
  auto take = [&](std::initializer_list<size_t> slots) {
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
  std::vector<size_t> php = {2}, js = {8};
  if (mode >= 1) {
    php.push_back(3);
    js.push_back(9);
  }
  if (mode >= 2) php.push_back(4);
  std::map<std::string, std::vector<HsPattern>> files;
  auto add = [&](const std::string& name, const std::vector<size_t>& slots) {
    std::vector<HsPattern> v;
    for (size_t s : slots) {
      auto part = take({s});
      v.insert(v.end(), part.begin(), part.end());
    }
    if (!v.empty()) files[name] = std::move(v);
  };
  add("hs_php.db", php);
  add("hs_js.db", js);
  add("hs_sus.db", {10});
  add("hs_cron.db", {11});
  if (combined) {
    std::vector<size_t> all = php;
    all.insert(all.end(), js.begin(), js.end());
    all.push_back(10);
    add("hs_combined.db", all);
  }
  const auto format = serialized ? test_support::HsFormat::Serialized : test_support::HsFormat::Image;
  if (!test_support::write_hs_folder(out, files, format, parsed->version)) {
    std::fprintf(stderr, "failed to build the Hyperscan folder\n");
    return 1;
  }
  for (const auto& [name, v] : files) std::printf("%s: %zu patterns\n", name.c_str(), v.size());
  return 0;
}
