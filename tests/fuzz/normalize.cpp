// Content normalisation and the scanner tokenizer over arbitrary bytes: every sequence must
// return a valid UTF-8 text without crashing, and the tokenizer must partition the input.
#include "scanner_normalize/normalize.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "scanner_php_tokenizer/php_tokenizer.hpp"
#include "utils/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the hints, the rest is the content.
  const uint8_t flags = data[0];
  std::string_view content(reinterpret_cast<const char*>(data + 1), size - 1);

  std::size_t joined = 0;
  for (const auto& t : scanner::php_tokenizer::PhpTokenizer::tokenize(content)) {
    if (t.text.empty() || t.start != joined) std::abort();
    joined += t.text.size();
  }
  if (joined != content.size()) std::abort();
  (void)scanner::php_tokenizer::PhpTokenizer::strip_comments_fast(content);

  std::string out =
      scanner::normalize::normalize_content_with_hints(content, flags & 1, flags & 2, flags & 4);
  if (!utils::utf8_valid(out)) std::abort();
  if (flags & 8) {
    (void)scanner::normalize::normalize_like_php(content);
    (void)scanner::normalize::decode_html_entities(content);
    (void)scanner::normalize::homoglyph_normalize_titles(content);
  }
  return 0;
}
