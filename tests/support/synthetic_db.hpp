// A synthetic signature set and file contents for differential checks and benchmarks: PHP- and
// JS-like expressions over a generated vocabulary (some without any literal, some that
// Hyperscan can only prefilter), each with a text it matches, and files that contain such
// texts, near misses and noise. Deterministic for a seed.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/support/tesmira_writer.hpp"

namespace test_support {

struct SyntheticSignature {
  size_t slot = 2;         // database section
  uint32_t id = 0;         // numeric id in the name
  std::string name;        // "QV-GEN-<id>-<slot>"
  std::string expression;  // bare expression, as stored in the database
  std::string sample;      // a text the expression matches
  std::string near_miss;   // a text with its words but no match
};

class SyntheticSet {
 public:
  // `count` signatures spread over sections 2, 3, 4, 8, 9, 10 and 11.
  SyntheticSet(size_t count, uint32_t seed);

  const std::vector<SyntheticSignature>& signatures() const { return sigs_; }
  // The database holding every signature with its name.
  TesmiraDb database() const;

  // A PHP-like file of about `bytes` bytes; `hits` samples and `misses` near misses of random
  // signatures are spliced in. `rng` drives the choice.
  std::string php_file(std::mt19937& rng, size_t bytes, int hits, int misses) const;
  std::string js_file(std::mt19937& rng, size_t bytes, int hits, int misses) const;
  std::string word(std::mt19937& rng) const;

 private:
  std::vector<std::string> vocab_;
  std::vector<SyntheticSignature> sigs_;
};

}  // namespace test_support
