// The result cache of one scan run: asks, per file, whether its cached verdict still holds,
// records the results of scanned files and carries the records of skipped ones into the next
// generation. Owned by the scan driver's thread; not thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "dazozavod/actions.hpp"
#include "dazozavod/config.hpp"
#include "dazozavod/record.hpp"
#include "dazozavod/storage.hpp"
#include "dazozavod/verdict.hpp"
#include "utils/error.hpp"

namespace dazozavod {

// The decision for one file. A Skip always carries the cached record.
struct FileCheck {
  bool scan = true;
  actions::Action action = actions::Action::Rescan;
  actions::ActionReason reason = actions::ActionReason::NoCachedRecord;
  std::optional<record::DazozAvodRecord> cached;
};

struct DazozAvodSummary {
  actions::ActionStats stats;
  std::uint64_t skipped = 0;
  std::uint64_t rescanned = 0;  // Rescan plus RecalcHash decisions
  std::uint64_t lookups = 0;
  std::uint64_t writes = 0;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
};

record::Sha256 compute_sha256(std::string_view bytes);

// SHA-256 of a file's content, read in fixed chunks (never whole into memory) and no further
// than the size it had when it was opened: a file that grows meanwhile is an error.
[[nodiscard]] utils::Result<record::Sha256> sha256_of_file(const std::filesystem::path& p);

class IncrementalScan {
 public:
  // Validates the directory and opens the storage; logs "DazozAvod initialized: ...".
  [[nodiscard]] static utils::Result<IncrementalScan> open(config::DazozAvodConfig config);

  // Fails when the file cannot be examined or, when it has a record, read.
  [[nodiscard]] utils::Result<FileCheck> check_file(const std::filesystem::path& path);

  // check_file in two halves, so that a caller can hash many files on other threads in
  // between: `lookup` finds the record (no file read), `decide` takes the file's digest (only
  // needed when there is a record; sha256_of_file is safe on any thread) and counts the
  // decision. lookup + sha256_of_file + decide is check_file.
  struct Lookup {
    std::int64_t key = 0;
    std::optional<record::DazozAvodRecord> cached;
  };
  [[nodiscard]] utils::Result<Lookup> lookup(const std::filesystem::path& path);
  FileCheck decide(const std::filesystem::path& path, Lookup found, const record::Sha256& digest);
  // Writes a fresh record stamped with the clock's time; `digest` is of the bytes scanned.
  [[nodiscard]] utils::Result<void> record_result(const std::filesystem::path& path,
                                                  verdict::Verdict v, const record::Sha256& digest,
                                                  std::string_view signature_name,
                                                  std::optional<record::Finding> finding = {});
  // Copies a skipped file's record unchanged (its scan time too) under its current key.
  [[nodiscard]] utils::Result<void> preserve_cached(const std::filesystem::path& path,
                                                    const record::DazozAvodRecord& r);
  [[nodiscard]] utils::Result<DazozAvodSummary> finish() &&;

  const actions::ActionStats& stats() const noexcept { return stats_; }
  storage::DazozAvodStorage& storage() noexcept { return storage_; }

 private:
  explicit IncrementalScan(storage::DazozAvodStorage s) noexcept : storage_(std::move(s)) {}
  // The key of the file at `path` now; fails when it cannot be examined.
  [[nodiscard]] utils::Result<std::int64_t> key_of(const std::filesystem::path& path) const;

  storage::DazozAvodStorage storage_;
  actions::ActionStats stats_;
};

}  // namespace dazozavod
