// Byte-order marks, UTF-16 conversion and line endings run on every scanned file's raw bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "utils/size.hpp"
#include "utils/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const auto decoded = utils::strip_bom_and_convert(in);
  // UTF-16 conversion at most doubles the bytes (a 2-byte unit gives at most 3 UTF-8 bytes,
  // a 4-byte pair 4); everything else is the input or a tail of it.
  if (decoded.size() > in.size() * 2) std::abort();
  if (!decoded.is_borrowed()) {
    std::size_t i = 0;
    const std::string_view v = decoded.view();
    while (i < v.size()) {
      if (utils::decode_utf8_at(v, i) < 0) std::abort();  // conversion output is valid UTF-8
    }
  }

  const auto lines = utils::normalize_line_endings(decoded.view());
  if (lines.view().find('\r') != std::string_view::npos) std::abort();
  if (lines.size() > decoded.size()) std::abort();

  (void)utils::trim_unicode_whitespace(in);
  (void)utils::to_lower_unicode(in);
  (void)utils::parse_size(in);
  return 0;
}
