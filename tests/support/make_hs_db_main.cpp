// make_hs_db <tesmira database> <output folder> [--serialized] [--combined] [--mode N]
//
// Builds a folder of Hyperscan databases from the expressions of a tesmira database (see
// test_support::build_hs_folder_from_tesmira), for the generic platform.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/hs_builder.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s <tesmira database> <output folder> [--serialized] [--combined] "
                 "[--mode N]\n",
                 argv[0]);
    return 2;
  }
  test_support::HsFolderOptions o;
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--serialized") {
      o.format = test_support::HsFormat::Serialized;
    } else if (a == "--combined") {
      o.combined = true;
    } else if (a == "--mode" && i + 1 < argc) {
      o.mode = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "unknown argument: %s\n", a.c_str());
      return 2;
    }
  }
  std::map<std::string, size_t> counts;
  std::string error;
  if (!test_support::build_hs_folder_from_tesmira(argv[1], argv[2], o, &counts, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  for (const auto& [name, n] : counts) std::printf("%s: %zu patterns\n", name.c_str(), n);
  return 0;
}
