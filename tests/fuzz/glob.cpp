// Glob patterns come from the command line and from host filter files: compiling and matching
// any bytes must neither crash nor take long.
#include "utils/glob.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // First line: the pattern; the rest: the text to match.
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string_view pattern = in.substr(0, nl);
  const std::string_view text = nl == std::string_view::npos ? in : in.substr(nl + 1);
  for (const auto& options :
       {utils::glob::kFileSystem, utils::glob::kWholePath, utils::glob::kHostList}) {
    auto g = utils::glob::Glob::compile(pattern, options);
    if (g) (void)g->matches(text);
  }
  return 0;
}
