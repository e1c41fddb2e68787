// Stand-in driver for libFuzzer targets in builds without clang's fuzzer runtime:
// feeds every seed file, then deterministic mutations of the seeds, to the target.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Turns command-line paths into seed strings, passes each one unchanged to the target, then passes
// mutated copies of randomly drawn seeds. One generator with a fixed start value makes all the
// choices, so the same build, seed order and iteration count repeat the same inputs. The target's
// return value is ignored.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<std::string> load_seeds(const std::vector<std::string>& paths) {
  std::vector<std::string> seeds;
  for (const auto& p : paths) {
    // With the error_code overloads, a path that does not exist fails both tests and is skipped
    // without an exception.
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      std::vector<std::filesystem::path> files;
      for (const auto& e : std::filesystem::recursive_directory_iterator(p, ec)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
      // Directory iteration order is unspecified; sorting keeps seed indexes, and so the random
      // draws, repeatable.
      std::sort(files.begin(), files.end());
      for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
    } else if (std::filesystem::is_regular_file(p, ec)) {
      std::ifstream in(p, std::ios::binary);
      seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  // One empty seed keeps the later modulo by seeds.size() from dividing by zero.
  if (seeds.empty()) seeds.emplace_back();
  return seeds;
}

// Works on its own copy, so seeds stay intact. One to eight edits build on each other, and since
// an edit may empty the string, the others guard against that.
std::string mutate(std::string s, std::mt19937_64& rng, const std::vector<std::string>& seeds) {
  int rounds = 1 + static_cast<int>(rng() % 8);
  for (int r = 0; r < rounds; ++r) {
    switch (rng() % 6) {
      case 0:  // flip a byte
        if (!s.empty()) s[rng() % s.size()] = static_cast<char>(rng());
        break;
      case 1:  // insert a byte
        // The + 1 allows appending: "abc" has positions 0 to 3.
        s.insert(s.begin() + static_cast<long>(s.empty() ? 0 : rng() % (s.size() + 1)),
                 static_cast<char>(rng()));
        break;
      case 2:  // erase a range
        if (!s.empty()) {
          size_t a = rng() % s.size();
          // The length stays within the tail: with size 5 and a = 2 it is 0 to 3.
          s.erase(a, rng() % (s.size() - a + 1));
        }
        break;
      case 3: {  // splice part of another seed
        const auto& o = seeds[rng() % seeds.size()];
        if (!o.empty()) {
          size_t a = rng() % o.size();
          size_t n = rng() % (o.size() - a + 1);
          s.insert(s.empty() ? 0 : rng() % (s.size() + 1), o.substr(a, n));
        }
        break;
      }
      case 4:  // duplicate a range (depth and length stress)
        // A copy at most doubles the string, so the size check keeps this step's result under 128
        // KiB.
        if (!s.empty() && s.size() < (1u << 16)) {
          size_t a = rng() % s.size();
          size_t n = rng() % (s.size() - a + 1);
          s.insert(a, s.substr(a, n));
        }
        break;
      case 5:  // truncate
        // The new length is always smaller; a one-byte string becomes empty.
        if (!s.empty()) s.resize(rng() % s.size());
        break;
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  long iterations = 1000;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--iterations=", 13) == 0) {
      // 13 is the length of the prefix. Text that is not a number gives 0, which runs the seeds
      // alone.
      iterations = std::strtol(argv[i] + 13, nullptr, 10);
    } else {
      paths.emplace_back(argv[i]);
    }
  }
  auto seeds = load_seeds(paths);
  for (const auto& s : seeds) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  std::mt19937_64 rng(0x5eed);
  for (long i = 0; i < iterations; ++i) {
    std::string m = mutate(seeds[rng() % seeds.size()], rng, seeds);
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(m.data()), m.size());
  }
  std::printf("replayed %zu seeds and %ld mutations\n", seeds.size(), iterations);
  return 0;
}
