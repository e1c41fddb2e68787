// The scan engine: everything all files of a scan share (configuration, roots, signature
// database, whitelist and ignore list, filters, statistics), built once by `create` and then
// read-only. `scan` runs a normal scan of the configured target; `scan_files_with_interrupt_
// cloud_mode` scans an explicit list (resident jobs). Both may run on any thread while other
// threads use the same engine; the per-thread stage timings make one scan per thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filters/file_filter.hpp"
#include "filters/halvex.hpp"
#include "filters/smart_filter.hpp"
#include "scanner/limits.hpp"
#include "scanner_config/config.hpp"
#include "scanner_content/inline_verify_stats.hpp"
#include "scanner_finder/finder.hpp"
#include "scanner_finder/selected_file.hpp"
#include "scanner_result/findings.hpp"
#include "scanner_result/result.hpp"
#include "utils/error.hpp"
#include "utils/fd.hpp"

// Fast-path stages of the content pipeline (scanner/content.hpp).
namespace scanner::content {
class HyperscanStage;
class CandidateFinder;
}  // namespace scanner::content

namespace utils::log {
class HeldLines;
}
namespace signatures::loader {
struct SignatureDatabase;
}
namespace whitelist {
class OptionalWhitelist;
class IgnoreHashList;
}  // namespace whitelist

namespace scanner {

class ContentScanner;
namespace cloud_steps {
struct SharedCloudScanner;
}
namespace testing {
struct ScannerPeer;
}

using detection::DetectionContext;

// The outcome a file has without an archive hook: its own bytes through the plain road.
using ScanBytes = std::function<FileScanResult()>;

// Lets a layer above open container files during a normal scan. Called with the file's open
// descriptor (already held to the scan roots), its entry and `scan_bytes`; nothing sends the
// file down the plain road. A container's outcome holds that of its own bytes as well (a file
// can be an archive and a page at once), so a hook that takes the file calls `scan_bytes` once
// and never returns nothing after it; the call takes the descriptor, so it comes after the
// hook's own reads. Must be safe to call from every scan worker at once.
using ArchiveHook = std::function<std::optional<FileScanResult>(
    int fd, const finder::FileEntry& entry, const ScanBytes& scan_bytes)>;

class Scanner;
class ScanRun;
struct EarlyWork;

// How one run starts its work. The defaults are what every real run uses; tests choose others
// to reach paths a host rarely takes.
struct RunOptions {
  // The most files a streamed run reads before its engine is ready.
  std::size_t prepared_file_limit = limits::kPreparedFileLimit;
  // Asked before each scan thread is started: 0 lets thread `index` start, any other value is
  // taken as the errno of a failed start (WorkerPool::StartHook). Null starts every thread.
  int (*thread_start_hook)(std::size_t index) = nullptr;
};

// A normal scan begun before its engine is built. A streamed run (a walk on two or more scan
// threads with no cloud step, no listing and no host exclusion list) starts its threads, its
// walk and the reads of the first files at once, so that they go on while the engine is
// built; its lines are held and written after the engine's. Any other run starts at scan().
class StartedScan {
 public:
  StartedScan(StartedScan&&) noexcept;
  StartedScan& operator=(StartedScan&&) noexcept;
  // A run neither scanned nor abandoned is abandoned.
  ~StartedScan();

  // The engine is built (and its archive hook set): the whole scan, as Scanner::scan.
  [[nodiscard]] utils::Result<result::ScanResult> scan();
  // The engine could not be built: whatever was begun is stopped and dropped, and none of
  // its lines is written.
  void abandon() noexcept;

 private:
  friend class Scanner;
  friend EarlyWork wait_for_early_work(StartedScan& started);
  StartedScan(const Scanner& scanner, std::unique_ptr<ScanRun> run, RunOptions options) noexcept;

  const Scanner* scanner_;
  std::unique_ptr<ScanRun> run_;
  RunOptions options_;
};

class Scanner {
 public:
  // Builds the engine from the configuration (taken over). Fails only when a named
  // signature database cannot be loaded.
  [[nodiscard]] static utils::Result<Scanner> create(config::ScanConfig cfg);

  // create() in two steps, for a run that starts before its engine: the targets (roots,
  // containment folders, file filters) and then the rest. Between them the scanner must not
  // move, and only start_scan may be called; after a failed build_engine, nothing but
  // destruction.
  [[nodiscard]] static Scanner create_targets(config::ScanConfig cfg);
  [[nodiscard]] utils::Result<void> build_engine();
  // Begins the normal scan of the configured target (see StartedScan); `prepare`: files may be
  // read before the engine is ready (false when an archive hook will be set).
  [[nodiscard]] StartedScan start_scan(bool prepare, const RunOptions& options = {}) const;

  Scanner(Scanner&&) noexcept;
  Scanner& operator=(Scanner&&) noexcept;
  ~Scanner();

  // Runs the whole scan of the configured target. Fails only when the listing file cannot
  // be read.
  [[nodiscard]] utils::Result<result::ScanResult> scan(const RunOptions& options = {}) const;

  // Scans `paths` in order without discovery or batching; `interrupt` is asked before the
  // cloud stage and before each file and stops the scan when it answers true. Per-file
  // failures are recorded in the result's errors.
  [[nodiscard]] utils::Result<result::ScanResult> scan_files_with_interrupt_cloud_mode(
      const std::vector<std::filesystem::path>& paths, const std::function<bool()>& interrupt,
      bool cloud) const;

  // The per-file gate: containment, ELF heuristics, size, host lists, read, smart filter,
  // then the content pipeline.
  [[nodiscard]] FileScanResult scan_file(const finder::FileEntry& entry) const;

  // The path written into detections: canonical with --follow-symlinks or canonical report
  // paths, else unchanged.
  std::filesystem::path resolve_report_path(const std::filesystem::path& path) const;

  // One path per line (base64 with `base64`); missing paths are skipped. Errors: "Cannot
  // open listing file: {:?}", "Error reading listing file at line {}".
  [[nodiscard]] static utils::Result<std::vector<std::filesystem::path>> read_listing_file(
      const std::filesystem::path& listing, bool base64);

  // The content pipeline for one file read from disk.
  [[nodiscard]] FileScanResult scan_content_core(std::string_view content,
                                                 const std::filesystem::path& path,
                                                 std::string_view ext,
                                                 const DetectionContext& ctx) const;

  const config::ScanConfig& config() const noexcept { return *config_; }
  std::shared_ptr<const config::ScanConfig> shared_config() const noexcept { return config_; }
  const filters::FileFilter& file_filter() const noexcept { return file_filter_; }
  const filters::FileFilter& walk_filter() const noexcept { return walk_filter_; }
  const filters::SmartFilter& smart_filter() const noexcept { return smart_filter_; }
  const filters::halvex::HalvexFilter* halvex_filter() const noexcept {
    return halvex_filter_ ? &*halvex_filter_ : nullptr;
  }
  const std::vector<std::filesystem::path>& scan_roots() const noexcept { return scan_roots_; }
  const std::vector<std::filesystem::path>& canonical_roots() const noexcept {
    return canonical_roots_;
  }
  const std::shared_ptr<const signatures::loader::SignatureDatabase>& signature_db()
      const noexcept {
    return signature_db_;
  }
  const std::shared_ptr<const whitelist::OptionalWhitelist>& whitelist() const noexcept {
    return whitelist_;
  }
  const std::shared_ptr<const whitelist::IgnoreHashList>& ignore_hashes() const noexcept {
    return ignore_hashes_;
  }
  const std::shared_ptr<InlineVerifyAggregateStats>& inline_verify_stats() const noexcept {
    return inline_verify_stats_;
  }
  // Installed before scanning starts; the engine is read-only from then on.
  void set_archive_hook(ArchiveHook hook) { archive_hook_ = std::move(hook); }

  // Whether the inline-verify lookup is loaded (it needs the Hyperscan engine).
  bool has_unmerged_lookup() const noexcept { return has_unmerged_lookup_; }

  // The engine's read-only tables (signature database, compiled expressions, Hyperscan and
  // prefilter stages), shared: whoever holds this keeps them alive past the Scanner. They own
  // memory and mappings only, nothing whose release has an effect outside the process.
  std::shared_ptr<const void> tables() const;

 private:
  // The steps of one scan() (scan_run.cpp).
  friend class ScanRun;
  // The tests' view of the engine's private steps (driver_testing.hpp).
  friend struct testing::ScannerPeer;
  friend class StreamScheduler;
  friend class StartedScan;

  // A streamed file read before the engine was ready: its entry from the descriptor it was
  // read through, and its content.
  struct PreparedFile {
    finder::FileEntry entry;
    std::string content;
  };
  // The open, metadata and read scan_file_impl would make of `path`, made ahead of the engine
  // (the configuration and targets suffice). Nothing for a file the gate would treat in any
  // other way than a plain read (the open fails, not a regular file, over the size limit, an
  // ELF header with ELF heuristics on, a read error, too large to read without a memory
  // reservation) or when the memory it takes (content and entry) would take `charged` past
  // `bound`; that memory is added to `charged`. `path` moves into the entry when the file is
  // prepared and is left as it was when not.
  [[nodiscard]] std::optional<PreparedFile> prepare_file(std::string& path,
                                                         std::atomic<std::uint64_t>& charged,
                                                         std::uint64_t bound) const;
  // prepare_file's part after the open: `st` is the metadata of the open file `fd`.
  [[nodiscard]] std::optional<PreparedFile> prepare_open_file(int fd, const struct statx& st,
                                                              std::string& path,
                                                              std::atomic<std::uint64_t>& charged,
                                                              std::uint64_t bound) const;
  // The gate for a prepared file: its content step, an exception turned into its error.
  [[nodiscard]] FileScanResult scan_prepared_guarded(const finder::FileEntry& entry,
                                                     std::string_view content) const;

  Scanner() = default;

  // `traced`: the run-state trace records this file.
  // `opened`: the file already opened by open_for_scan, else empty.
  [[nodiscard]] FileScanResult scan_file_impl(const finder::FileEntry& entry, bool traced,
                                              utils::UniqueFd opened) const;
  // The steps of scan_file_impl. The gate's open: `fd` (a descriptor from open_for_scan, or
  // empty) ends up holding the file, or stays empty with `open_errno` when the open failed for
  // another reason than a vanished file. False when the file ends here without a finding: it
  // vanished, or it lies outside the scan roots (logged).
  [[nodiscard]] bool open_contained(const finder::FileEntry& entry, utils::UniqueFd& fd,
                                    int& open_errno) const;
  // The gate's open of a path for reading, without its log lines: the descriptor; or none,
  // with `err` (a vanished file: ENOENT or ENOTDIR), or with `outside` when the path leads out
  // of the scan roots.
  struct GateOpen {
    utils::UniqueFd fd;
    int err = 0;
    bool outside = false;
  };
  [[nodiscard]] GateOpen gate_open(const std::string& path) const;
  // gate_open as the one open of a scanned file for the steps around the scan (hash check,
  // cache, re-reads, uploads): what it refuses is not read.
  [[nodiscard]] utils::Result<utils::UniqueFd> open_for_read(const std::string& path) const;
  // open_for_read for those steps, which lie below the engine. The engine must outlive it.
  [[nodiscard]] finder::OpenForScan opener() const;
  // ELF heuristics on the open file's first bytes: its outcome when it is an ELF file they
  // judge (a finding, or skipped), nothing for any other file or with the heuristics off.
  [[nodiscard]] std::optional<FileScanResult> elf_heuristics(const finder::FileEntry& entry,
                                                             int fd) const;
  // Whether the size limit or the host lists leave the file out (logged).
  [[nodiscard]] bool left_out(const finder::FileEntry& entry) const;
  // The plain road once the file is open (or failed to open with `open_errno`): the ELF
  // heuristics, the size limit and host lists, then read_and_scan.
  [[nodiscard]] FileScanResult scan_own_bytes(const finder::FileEntry& entry, utils::UniqueFd fd,
                                              bool traced, int open_errno) const;
  // The memory budget's check (or reservation), the read, then scan_read_content.
  [[nodiscard]] FileScanResult read_and_scan(const finder::FileEntry& entry, utils::UniqueFd fd,
                                             bool traced) const;
  // What scan_file_impl does once the file is read: the smart filter, then the content
  // pipeline.
  [[nodiscard]] FileScanResult scan_read_content(const finder::FileEntry& entry,
                                                 std::string_view content) const;
  // scan_file with an exception turned into the file's error (logged), for the scan loops;
  // `opened` as for scan_file_impl.
  [[nodiscard]] FileScanResult scan_file_guarded(const finder::FileEntry& entry,
                                                 utils::UniqueFd opened = utils::UniqueFd()) const;
  // Opens `path` the way the gate opens a file when that open alone settles containment
  // (beneath a root folder without link following, or following links): the caller may then
  // take the file's metadata from the descriptor and hand it to scan_file_guarded. -1 when
  // that open fails for any reason; the gate's own open and checks then decide.
  int open_for_scan(const std::string& path) const noexcept;
  // resolve_report_path(path).native(), for the gate's per-file context.
  std::string report_path_text(const std::filesystem::path& path) const;
  // Builds the content pipeline over the loaded components (last step of create).
  void init_content_scanner();

  std::shared_ptr<const config::ScanConfig> config_;
  filters::FileFilter file_filter_;
  filters::FileFilter walk_filter_;
  std::vector<std::filesystem::path> scan_roots_;
  std::vector<std::filesystem::path> canonical_roots_;
  // The canonical roots' folders, for opening files below them (gate).
  finder::RootDirs root_dirs_;
  std::optional<filters::halvex::HalvexFilter> halvex_filter_;
  std::shared_ptr<const signatures::loader::SignatureDatabase> signature_db_;
  std::shared_ptr<const whitelist::OptionalWhitelist> whitelist_;
  std::shared_ptr<const whitelist::IgnoreHashList> ignore_hashes_;
  filters::SmartFilter smart_filter_;
  std::shared_ptr<InlineVerifyAggregateStats> inline_verify_stats_;
  bool has_unmerged_lookup_ = false;
  std::shared_ptr<const ContentScanner> content_;
  // Fast path, installed into the content pipeline; null when off.
  std::shared_ptr<const content::HyperscanStage> hyperscan_stage_;
  std::shared_ptr<const content::CandidateFinder> prefilter_stage_;
  // The hash-check front end shared by every scan of this engine; null without a token.
  std::shared_ptr<cloud_steps::SharedCloudScanner> cloud_scanner_;
  ArchiveHook archive_hook_;
  // Lines of create_targets that come after the signature database's (build_engine).
  std::unique_ptr<utils::log::HeldLines> target_lines_;
};

}  // namespace scanner
