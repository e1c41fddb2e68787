// Signature expressions come from the database file: arbitrary bytes go through literal
// extraction, and the combined prefilter is built over them and searched with the same bytes.
#include "prefilter/literal_extractor.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "prefilter/super_prefilter.hpp"
#include "utils/log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    utils::log::configure("quorvane=error", false);
    return true;
  }();
  (void)quiet;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto lits = prefilter::literal_extractor::extract_literals(bytes);
  for (const auto& l : lits) {
    if (l.size() < prefilter::literal_extractor::kMinLiteralLength) std::abort();
  }
  (void)prefilter::literal_extractor::split_content_at_pipes(bytes);
  // Each line is one signature of the PHP section.
  prefilter::Section php;
  size_t start = 0;
  while (start <= bytes.size() && php.size() < 64) {
    size_t nl = bytes.find('\n', start);
    if (nl == std::string_view::npos) nl = bytes.size();
    signatures::compiler::CompiledSignature sig;
    sig.pattern = std::string(bytes.substr(start, nl - start));
    php.push_back(std::move(sig));
    start = nl + 1;
  }
  auto e = prefilter::super_prefilter::SuperPrefilterEngine::build(php, {}, {}, {});
  if (e) {
    const auto r = (*e)->find_candidates(bytes);
    if (r.php.size() != php.size()) std::abort();
  }
  return 0;
}
