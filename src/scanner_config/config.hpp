// Every scan option the scan engine needs, derived once from the parsed command line (by the
// program, which knows the options). Built on the start-up thread; afterwards owned by the engine
// behind a shared handle and read by all scan threads without locking (only the shared-memory
// writer has its own mutex).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dazozavod/config.hpp"
#include "signatures/scan_mode.hpp"
#include "utils/error.hpp"
#include "utils/mutex.hpp"

namespace shm_progress {
class ShmProgress;
}

namespace scanner::config {

enum class ElfHeuristicsMode : uint8_t { Off = 0, Malicious = 1, Suspicious = 2, Ignore = 3 };

// The shared-memory progress writer, shared and behind its mutex. Create it where
// shm_progress::ShmProgress is complete (the writer's deleter is fixed there).
struct ShmProgressSlot {
  utils::Mutex mutex;
  std::shared_ptr<shm_progress::ShmProgress> writer QV_GUARDED_BY(mutex);
  // Steady-clock time (ns) from which the next per-file update rewrites the segment.
  std::atomic<std::int64_t> next_file_update{0};
};
using SharedShmProgress = std::shared_ptr<ShmProgressSlot>;

struct ScanConfig {
  std::optional<size_t> threads;                  // --jobs
  std::filesystem::path scan_path;                // target as written; "/" for listing/resident
  std::vector<std::filesystem::path> scan_roots;  // never empty once built from the options
  // No root of the target exists (a missing path or a glob that matched nothing): the run
  // scans nothing and must not end as clean.
  bool no_root_exists = false;
  // Every root exists but none can be read (permissions): the walk reports each as an error,
  // and the run must not end as clean either.
  bool no_root_readable = false;
  // The one target is a FIFO, a socket or a device: nothing is scanned, and the run must not
  // end as clean.
  bool no_root_scannable = false;
  std::vector<std::string> skip_extensions;
  std::vector<std::string> ignore_filenames;  // glob patterns, case kept
  std::vector<std::string> only_filepaths;    // glob patterns, case kept
  std::optional<std::vector<std::string>> scan_extensions;
  std::optional<std::filesystem::path> avdb_path;     // --avdb, else --signatures
  std::optional<std::filesystem::path> hyperscan_db;  // --hs
  std::optional<std::string> cloud_token;
  std::optional<std::string> cloud_instant_scan;
  std::optional<std::string> detached_scan_id;
  std::optional<std::filesystem::path> progress_file;
  std::optional<std::filesystem::path> dazozavod;
  std::optional<std::filesystem::path> listing;  // normal scans only
  std::optional<uint32_t> dazozavod_rescan_frequency;
  uint64_t max_size = 0;                // bytes
  uint64_t archive_max_size = 0;        // bytes, with --scan-archive; 0 without it
  uint64_t cloudscan_size = 0;          // bytes, non-ELF hash-check limit
  uint64_t cloudscan_max_elf_size = 0;  // bytes, ELF hash-check limit
  uint64_t cloud_timeout_secs = 0;      // hash-check request time-out; 0: the client's default
  SharedShmProgress shm_progress;
  size_t batch_size = 100;
  bool deobfuscate = false;
  bool with_suspicious = false;
  bool fast = false;
  bool smart = false;  // --smart or --use-filters
  bool use_filters = false;
  bool detect_admin_tools = false;
  bool follow_symlinks = false;
  bool canonical_report_paths = false;  // --detached given; always true when resident
  bool parallel = false;
  bool quiet = false;
  bool disable_prefilter = false;
  bool listing_base64 = false;  // normal scans only
  dazozavod::config::RescanMode rescan_mode = dazozavod::config::RescanMode::SUSPICIOUS;
  ElfHeuristicsMode elf_mode = ElfHeuristicsMode::Off;
  signatures::ScanMode mode = signatures::ScanMode::Paranoid;  // --mode

  static ScanConfig with_shm_progress(ScanConfig config, SharedShmProgress progress);

  // Expands a glob target into canonical, sorted directory roots (possibly none).
  [[nodiscard]] static utils::Result<std::vector<std::filesystem::path>> resolve_scan_paths(
      std::string_view pattern);
};

// Component-wise path order and equality: "/a/b" < "/a-b", "/a//b" == "/a/b".
int compare_paths(const std::filesystem::path& a, const std::filesystem::path& b) noexcept;

}  // namespace scanner::config
