// The driver's list files: the input is written as a whitelist database, an ignore-hash list
// and a listing file (plain and base64), and each is loaded.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "scanner/scanner.hpp"
#include "utils/log.hpp"
#include "whitelist/whitelist.hpp"

namespace {

std::filesystem::path temp_file() {
  char tmpl[] = "/tmp/qv_fuzz_lists_XXXXXX";
  const char* d = mkdtemp(tmpl);
  return std::filesystem::path(d ? d : "/tmp") / "input";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (utils::log::configure("quorvane=error", false), true);
  (void)quiet;
  static const std::filesystem::path file = temp_file();
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (auto db = whitelist::WhitelistDb::load(file)) {
    (void)db->contains("0000000000000000000000000000000000000000");
    if (size >= 1044) {
      (void)db->contains(std::string_view(reinterpret_cast<const char*>(data) + 1024, 20));
    }
  }
  (void)whitelist::IgnoreHashList::load(file);
  (void)scanner::Scanner::read_listing_file(file, false);
  (void)scanner::Scanner::read_listing_file(file, true);
  return 0;
}
