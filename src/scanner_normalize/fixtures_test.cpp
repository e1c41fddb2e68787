// Obfuscated samples under tests/normalize/obfuscated: each listed expression must miss the
// raw bytes and match the normalised text.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "pcre2_utils/quick.hpp"
#include "scanner_normalize/normalize.hpp"

namespace scanner::normalize {
namespace {

// A file that cannot be opened yields an empty string, which the assertions below turn into a
// failure.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(NormalizeFixtures, NormalisationRevealsWhatRawBytesHide) {
  const std::string dir = QV_SOURCE_DIR "/tests/normalize/obfuscated/";
  std::istringstream manifest(read_file(dir + "expressions.tsv"));
  ASSERT_FALSE(manifest.str().empty());
  std::string line;
  while (std::getline(manifest, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Only the first tab splits the line, so an expression may itself contain tabs.
    std::size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const std::string file = line.substr(0, tab);
    const std::string expr = line.substr(tab + 1);
    const std::string raw = read_file(dir + file);
    ASSERT_FALSE(raw.empty()) << file;
    // The raw bytes must miss first. Otherwise the match below would prove nothing about
    // normalisation.
    EXPECT_FALSE(pcre2_utils::quick::is_match(expr, raw)) << file;
    // All hints are false, so the sample's own content has to lead to the right sequence, as it
    // would for an unlabelled file.
    const std::string normalised = normalize_content_with_hints(raw, false, false, false);
    EXPECT_TRUE(pcre2_utils::quick::is_match(expr, normalised)) << file << "\n" << normalised;
  }
}

}  // namespace
}  // namespace scanner::normalize
