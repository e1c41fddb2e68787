// make_synthetic_db <output database> <signatures> <seed> [<tree folder> <files>]
//
// Writes a tesmira database of generated signatures (test_support::SyntheticSet) and,
// optionally, a tree of generated PHP and JS files of which about 2% hold a sample match and
// 30% near misses. For benchmarks and robustness runs; every expression is generated here.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "tests/support/synthetic_db.hpp"
#include "tests/support/tesmira_writer.hpp"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 6) {
    std::fprintf(stderr,
                 "usage: %s <output database> <signatures> <seed> [<tree folder> <files>]\n",
                 argv[0]);
    return 2;
  }
  const size_t count = std::strtoul(argv[2], nullptr, 10);
  const auto seed = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
  test_support::SyntheticSet set(count, seed);
  if (!test_support::write_file(argv[1], test_support::build_file(set.database()))) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  if (argc == 6) {
    const std::filesystem::path root = argv[4];
    const long files = std::strtol(argv[5], nullptr, 10);
    std::mt19937 rng(seed + 1);
    for (long i = 0; i < files; ++i) {
      const bool js = i % 5 == 4;
      const int hits = (i % 50 == 0) ? 1 : 0;
      const int misses = (i % 10 < 3) ? 2 : 0;
      const size_t bytes = 500 + rng() % 20000;
      const auto dir = root / fmt::format("d{:03}", i % 200);
      std::filesystem::create_directories(dir);
      const auto path = dir / fmt::format("f{}.{}", i, js ? "js" : "php");
      const std::string body =
          js ? set.js_file(rng, bytes, hits, misses) : set.php_file(rng, bytes, hits, misses);
      if (!test_support::write_file(path.string(), body)) return 1;
    }
  }
  return 0;
}
