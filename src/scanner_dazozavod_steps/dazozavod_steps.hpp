// The scan run's side of the incremental result cache: opening it for a run, the per-batch
// skip decision that replays a skipped file's findings, the recording of what the batch
// scanned, and the commit at the end. Everything here runs on the scan's driver thread,
// except ScanNote, which each scan worker uses for its own file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dazozavod/incremental.hpp"
#include "scanner_config/config.hpp"
#include "scanner_finder/finder.hpp"
#include "scanner_finder/selected_file.hpp"
#include "scanner_result/detection.hpp"
#include "scanner_result/findings.hpp"
#include "utils/error.hpp"

namespace signatures::loader {
struct SignatureDatabase;
}

namespace scanner::dazozavod_steps {

// The settings of `cfg` that a cached verdict depends on besides the signatures: the scan mode,
// deobfuscation, the suspicious and heuristics switches, the smart filter and the archive size
// limit (0 without archive scanning).
// A cache made under other settings is not reused.
std::string detection_settings(const config::ScanConfig& cfg);

// A file the gate really scanned: the digest of the bytes it saw and the file's first finding.
struct ScannedFile {
  std::filesystem::path path;
  dazozavod::record::Sha256 digest{};
  std::optional<detection::Detection> first;
};

// Called by the per-file gate with the bytes it hands to the content pipeline; keeps their
// digest for the ScanNote armed on this thread, if any.
void witness_scanned_content(std::string_view content);
// The same for a file the gate hashed as it read it: the SHA-256 of those bytes.
void witness_scanned_digest(const dazozavod::record::Sha256& digest);

// Arms the calling thread for one file's scan; `keep` then adds the file to `out` when the
// gate scanned it (a skipped file, one that failed or could not be read is not added).
class ScanNote {
 public:
  explicit ScanNote(bool armed) noexcept;
  ~ScanNote();
  ScanNote(const ScanNote&) = delete;
  ScanNote& operator=(const ScanNote&) = delete;
  void keep(const finder::FileEntry& entry, const FileScanResult& r, std::vector<ScannedFile>& out);

 private:
  friend void witness_scanned_content(std::string_view content);
  friend void witness_scanned_digest(const dazozavod::record::Sha256& digest);

  bool armed_;
  std::optional<dazozavod::record::Sha256> digest_;
  // The note this one nests in, should a worker take up another file while it waits inside a
  // scan; restored when this one ends, so each file keeps its own digest.
  ScanNote* outer_ = nullptr;
};

class CacheRun {
 public:
  // The run's cache, or nothing (no directory configured, no cloud token, or it could not be
  // opened: each logged).
  // What a replayed finding needs of the engine: the path written into detections and the
  // file's bytes (at most the configured size limit); and the scan's own open of a file, which
  // every file hashed here goes through (it must still be the file its entry measured).
  struct EngineAccess {
    std::function<std::string(const std::filesystem::path&)> report_path;
    std::function<utils::Result<std::string>(const finder::FileEntry&)> read_file;
    finder::OpenForScan open;
  };
  static std::optional<CacheRun> open(const config::ScanConfig& cfg,
                                      const signatures::loader::SignatureDatabase& db,
                                      EngineAccess engine);

  // Runs f(0) .. f(n - 1), possibly on several threads at once.
  using ForEachIndex =
      std::function<void(std::size_t n, const std::function<void(std::size_t)>& f)>;

  // Passes to `out` every entry of `in` that must be scanned; for each skipped one appends the
  // replayed finding (if any) to `replayed`, carries its record forward and calls `skipped`.
  // The files that have a record are hashed through `for_each` (in turn when it is empty);
  // the cache itself is used from the calling thread only.
  void decide(std::vector<finder::FileEntry>& in, std::vector<finder::FileEntry>& out,
              Detections& replayed, const std::function<void(const finder::FileEntry&)>& skipped,
              const ForEachIndex& for_each = {});
  void record_dazozavod_results(const std::vector<ScannedFile>& files);
  // Commits the new generation and logs the run's counts. Consumes the cache.
  void finish() &&;

  std::uint64_t hits() const noexcept { return hits_; }

 private:
  CacheRun(EngineAccess engine, dazozavod::IncrementalScan inc) noexcept
      : engine_(std::move(engine)), inc_(std::move(inc)) {}
  std::optional<detection::Detection> replay(const finder::FileEntry& entry,
                                             const dazozavod::record::DazozAvodRecord& r) const;
  // The SHA-256 of the file as its entry measured it: through the engine's open, no more than
  // its size. Safe on any thread.
  [[nodiscard]] utils::Result<dazozavod::record::Sha256> digest_of(
      const finder::FileEntry& entry) const;

  EngineAccess engine_;
  dazozavod::IncrementalScan inc_;
  std::uint64_t hits_ = 0;
};

}  // namespace scanner::dazozavod_steps
