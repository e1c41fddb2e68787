// Job files are written by the host product into the spool; reading any bytes as one must
// neither crash nor throw.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "resident/job.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)resident::job::Job::parse_files("fuzz.notify_job", text);
  return 0;
}
