// Host filter lists: the input is split at 0x00 bytes into the admin pattern, the internal
// pattern, the admin path list, the base directories, the watched globs and a path list,
// written as the host's files; every path is then checked.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "filters/halvex.hpp"
#include "utils/log.hpp"

namespace {

const std::filesystem::path& conf_dir() {
  static const std::filesystem::path dir = [] {
    char tmpl[] = "/tmp/qv_fuzz_halvex_XXXXXX";
    const char* d = mkdtemp(tmpl);
    std::filesystem::path p = d ? d : "/tmp";
    std::filesystem::create_directories(p / "processed/ignored");
    std::filesystem::create_directories(p / "admin");
    return p;
  }();
  return dir;
}

void put(const char* rel, std::string_view content) {
  std::ofstream(conf_dir() / rel, std::ios::binary | std::ios::trunc)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (utils::log::configure("quorvane=error", false), true);
  (void)quiet;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (parts.size() < 5) {
    const std::size_t z = in.find('\0', pos);
    if (z == std::string_view::npos) break;
    parts.push_back(in.substr(pos, z - pos));
    pos = z + 1;
  }
  const std::string_view paths = pos <= in.size() ? in.substr(pos) : std::string_view();
  parts.resize(5);
  put("processed/ignored/av-admin.txt", parts[0]);
  put("processed/ignored/av-internal.txt", parts[1]);
  put("processed/ignored/av-admin-paths.txt", parts[2]);
  put("processed/basedirs-list.txt", parts[3]);
  put("admin/watched.txt", parts[4]);
  const filters::halvex::HalvexFilter f(conf_dir());
  std::size_t p = 0;
  while (p <= paths.size()) {
    std::size_t nl = paths.find('\n', p);
    if (nl == std::string_view::npos) nl = paths.size();
    (void)f.check(paths.substr(p, nl - p));
    p = nl + 1;
  }
  return 0;
}
