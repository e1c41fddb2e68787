// The persistent side of the result cache: the cache directory and its checks, and two
// generations of records, `current` (read during a run) and `new` (written during a run and
// made current by `finish`). One run owns one storage and calls it from one thread. Runs that
// share one directory are kept apart by an exclusive lock on its `lock` file, held from `open`
// to the end of `finish` (the kernel drops it when the process dies): the open of a second run
// fails while the first holds it, and so never touches the first run's stores.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "dazozavod/config.hpp"
#include "dazozavod/record.hpp"
#include "utils/error.hpp"

namespace dazozavod::storage {

struct StorageStats {
  std::uint64_t lookups = 0;
  std::uint64_t writes = 0;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
};

// Checks the directory before the store is opened. Fails when its parent is missing, or
// when it exists and could let someone else forge records: a symbolic link, not a directory,
// owned by neither root nor the running user, or writable by group or others. A directory
// that does not exist yet passes (open creates it with mode 700).
[[nodiscard]] utils::Result<void> validate_db_path(const std::filesystem::path& dir);

// Points of the generation commit, for tests that stop the process there.
enum class CommitStep { StoresClosed, Swapped, OldRemoved };

class DazozAvodStorage {
 public:
  // Creates the directory (mode 700) and `version.txt` when absent, takes the directory's
  // lock (fails when another run holds it), opens `current` when it is a usable store made
  // under the configuration's detection settings, removes a leftover `new` and opens a fresh
  // one that records those settings.
  [[nodiscard]] static utils::Result<DazozAvodStorage> open(config::DazozAvodConfig config);

  DazozAvodStorage(DazozAvodStorage&&) noexcept;
  DazozAvodStorage& operator=(DazozAvodStorage&&) noexcept;
  ~DazozAvodStorage();

  // The record under `key` in `current`; absent without a current store, for a missing key
  // or an undecodable value (never fails).
  [[nodiscard]] std::optional<record::DazozAvodRecord> get_old(std::int64_t key);
  // Writes the record into `new`; a later put of the same key replaces it.
  [[nodiscard]] utils::Result<void> put(std::int64_t key, const record::DazozAvodRecord& r);
  // Closes both stores, makes `new` durable and swaps it in as `current` in one rename, so a
  // process stopped at any point leaves the old or the new generation in place. Consumes the
  // storage.
  [[nodiscard]] utils::Result<StorageStats> finish() &&;

  bool has_current() const noexcept;
  const StorageStats& stats() const noexcept;
  const config::DazozAvodConfig& config() const noexcept;

 private:
  friend struct StorageTesting;
  struct Impl;
  explicit DazozAvodStorage(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
  // Set by tests only (storage_testing.hpp): called at each commit step; `exchange_` off takes
  // the rename-aside path that serves file systems without an atomic exchange.
  std::function<void(CommitStep)> commit_hook_;
  bool exchange_ = true;
};

}  // namespace dazozavod::storage
