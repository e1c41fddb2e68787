// The hash-check answer and the instant-scan reply arrive from the network: reading any bytes
// must neither crash nor accept a value of the wrong type.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cis/response.hpp"
#include "cloudscan/response.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto w = cloudscan::response::parse_wrapper(in)) {
    const std::vector<std::string> paths = {"/a", "/b", "/c"};
    const std::vector<std::string> hashes = {"aa", "bb", "cc"};
    auto r = cloudscan::response::to_result(w->result, paths, hashes);
    for (const auto& [p, ids] : r.vulnerable) {
      if (ids.empty()) __builtin_trap();
    }
  }
  if (auto c = cis::response::CisApiResponse::parse(in)) (void)std::move(*c).into_verdicts("/p");
  return 0;
}
