// Robustness over real-world files: every file goes through every pass sequence and the
// tokenizer without a crash, and the tokenizer's segments still partition the input.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "scanner_normalize/normalize.hpp"
#include "scanner_php_tokenizer/php_tokenizer.hpp"

namespace scanner::normalize {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> corpus_files() {
  std::vector<fs::path> out;
  const fs::path root = fs::path(QV_CORPUS_DIR);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file(ec)) out.push_back(it->path());
  }
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(NormalizeCorpus, EveryFileThroughEverySequence) {
  const std::vector<fs::path> files = corpus_files();
  if (files.empty()) GTEST_SKIP() << "corpus not present";
  for (const fs::path& p : files) {
    const std::string content = read_file(p);
    std::size_t joined = 0;
    for (const auto& t : php_tokenizer::PhpTokenizer::tokenize(content)) joined += t.text.size();
    ASSERT_EQ(joined, content.size()) << p;
    // The sequence the content chooses for itself, and the one for unwrapped text. No pass
    // grows a text beyond what replacing every byte by U+FFFD would.
    ASSERT_LE(normalize_content_with_hints(content, false, false, false).size(), 3 * content.size())
        << p;
    ASSERT_LE(normalize_content_with_hints(content, true, false, false).size(), 3 * content.size())
        << p;
  }
}

}  // namespace
}  // namespace scanner::normalize
