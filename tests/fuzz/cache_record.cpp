// Cache records are read back from a store on disk that a damaged disk or another writer may
// have filled: decoding any bytes must neither crash nor lose them, and a decoded value must
// encode back to the same bytes. Keys are derived from any path bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dazozavod/key.hpp"
#include "dazozavod/record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = dazozavod::record::DazozAvodRecord::deserialize(in);
  if (r && r->serialize() != in) std::abort();
  (void)dazozavod::key::compute_key(in, size);
  return 0;
}
