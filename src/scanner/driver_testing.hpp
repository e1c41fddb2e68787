// Configurations and file contents shared by the scan driver's tests (its temporary trees and
// log capture are test_support's).
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "scanner/scanner.hpp"
#include "scanner_config/config.hpp"
#include "scanner_finder/selected_file.hpp"

namespace scanner::testing {

// A configuration as the program builds it for `--path root` with option defaults.
inline config::ScanConfig default_config(const std::filesystem::path& root) {
  config::ScanConfig c;
  c.scan_path = root;
  c.scan_roots = {root};
  c.max_size = 1048576;
  c.cloudscan_size = 650 * 1024;
  c.cloudscan_max_elf_size = 100ull << 20;
  c.batch_size = 100;
  c.hyperscan_db = "/nonexistent/qv-test-hyperscan";
  return c;
}

// A 64-bit little-endian ELF executable header followed by `tail`.
inline std::string elf_executable(std::string_view tail = "payload") {
  std::string h(
      "\x7f"
      "ELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00",
      18);
  return h + std::string(tail);
}
// The 18-byte signature of a 64-bit little-endian core dump.
inline std::string elf_core(std::string_view tail = "core") {
  std::string h(
      "\x7f"
      "ELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x04\x00",
      18);
  return h + std::string(tail);
}

// The engine's own open of a file for the steps around its scan, for tests that hand it to
// them as a run does.
struct ScannerPeer {
  static finder::OpenForScan opener(const Scanner& s) { return s.opener(); }
  // The read ahead of a file already open and measured; the size of what it read, if anything.
  static std::optional<std::size_t> prepare_open_file(const Scanner& s, int fd,
                                                      const struct statx& st, std::string& path,
                                                      std::atomic<std::uint64_t>& charged,
                                                      std::uint64_t bound) {
    auto p = s.prepare_open_file(fd, st, path, charged, bound);
    if (!p) return std::nullopt;
    return p->content.size();
  }
};

}  // namespace scanner::testing
