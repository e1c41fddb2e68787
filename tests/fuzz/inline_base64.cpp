// Fuzzes the deflate reader that sizes compressed payloads, against zlib itself, and inline
// base64 expansion over the same bytes as a compressed call and as plain text.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "scanner_content/base64_expand.hpp"
#include "scanner_content/base64_expand_measure.hpp"
#include "tests/support/zlib_streams.hpp"
#include "utils/base64.hpp"

namespace {

constexpr std::size_t kBound = 999'999;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  using scanner::base64_expand::Measure;
  for (const bool wrapped : {false, true}) {
    const Measure m = scanner::base64_expand::measure_deflate(bytes, wrapped, kBound);
    const auto want = test_support::inflated_size(bytes, wrapped, kBound);
    // A stream judged to fail must fail to inflate; a length read must be the one inflated.
    if (m.verdict == Measure::Verdict::Fails && want) std::abort();
    if (m.verdict == Measure::Verdict::Size && want && *want != m.size) std::abort();
  }
  const std::string b64 = utils::base64::encode(bytes);
  (void)scanner::base64_expand::expand_inline_base64_evals(
      "eval(gzinflate(base64_decode('" + b64 + "')));eval(gzuncompress(base64_decode('" + b64 +
      "')));eval(base64_decode('" + b64 + "'));");
  (void)scanner::base64_expand::expand_inline_base64_evals(bytes);
  return 0;
}
