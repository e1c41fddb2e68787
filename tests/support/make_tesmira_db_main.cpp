// make_tesmira_db <folder> <output file> [--auto-names]
//
// Turns a folder of plain-text expression lists into a tesmira database. Each file named after
// a section ("_FlexDBShe.txt", "X_JSVirSig.txt", ...) holds one expression per line. An
// optional "names.tsv" holds "name<TAB>expression" lines; with --auto-names every expression
// without a name gets "QV-S<slot>-<n>-gen". An optional "meta.txt" holds the version on its
// first line and the build date on its second.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "tests/support/tesmira_writer.hpp"

namespace {

constexpr const char* kSections[12] = {"_DBShe",       "X_DBShe",     "_FlexDBShe", "X_FlexDBShe",
                                       "XX_FlexDBShe", "_ExceptFlex", "_AdwareSig", "_PhishingSig",
                                       "_JSVirSig",    "X_JSVirSig",  "_SusDB",     "_CronDB"};

std::vector<std::string> read_lines(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <folder> <output file> [--auto-names]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const std::string out = argv[2];
  const bool auto_names = argc > 3 && std::string(argv[3]) == "--auto-names";
  if (!std::filesystem::is_directory(dir)) {
    std::fprintf(stderr, "not a folder: %s\n", argv[1]);
    return 2;
  }
  test_support::TesmiraDb db;
  std::set<uint32_t> named;
  for (const auto& line : read_lines(dir / "names.tsv")) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string expr = line.substr(tab + 1);
    test_support::add_name(db, expr, line.substr(0, tab));
    named.insert(test_support::expression_crc32(expr));
  }
  size_t total = 0;
  for (size_t slot = 0; slot < 12; ++slot) {
    db.sections[slot] = read_lines(dir / (std::string(kSections[slot]) + ".txt"));
    total += db.sections[slot].size();
    if (!auto_names) continue;
    size_t n = 0;
    for (const auto& e : db.sections[slot]) {
      if (named.insert(test_support::expression_crc32(e)).second) {
        test_support::add_name(db, e,
                               "QV-S" + std::to_string(slot) + "-" + std::to_string(++n) + "-gen");
      }
    }
  }
  if (auto meta = read_lines(dir / "meta.txt"); !meta.empty()) {
    db.version = meta[0];
    if (meta.size() > 1) db.build_date = meta[1];
  }
  if (!test_support::write_file(out, test_support::build_file(db))) {
    std::fprintf(stderr, "cannot write %s\n", out.c_str());
    return 1;
  }
  std::printf("%zu expressions, %zu names -> %s\n", total, db.names.size(), out.c_str());
  return 0;
}
