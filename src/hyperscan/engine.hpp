// The folder of precompiled Hyperscan databases: loading (an in-place image or a serialized
// database), per-database scratch pools, the plain first-match scan, the category precheck
// and the inline-verify driver. The system only loads databases; it never compiles them.
//
// Thread safety: a loaded HyperscanEngine and its HsDb objects are immutable and shared by
// every scan thread (std::shared_ptr<const ...>). Each scan takes a scratch space of its own
// from the database's pool, whose mutex is held only to take or return one entry.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hyperscan/inline_verify.hpp"
#include "hyperscan/precheck.hpp"
#include "signatures/lookup.hpp"
#include "utils/error.hpp"
#include "utils/mutex.hpp"

// Hyperscan's opaque handles; the library header stays out of ours.
struct hs_database;
struct hs_scratch;

namespace pcre2_utils {
class Pcre2MatchContext;
}

namespace hyperscan::engine {

// Same shape as Hyperscan's match_event_handler.
using MatchHandler = int (*)(unsigned int id, unsigned long long from, unsigned long long to,
                             unsigned int flags, void* context);

// One Hyperscan scratch space; frees it when destroyed. Move-only.
class ScratchWrapper {
 public:
  explicit ScratchWrapper(hs_scratch* s) noexcept : scratch_(s) {}
  ScratchWrapper(ScratchWrapper&& o) noexcept : scratch_(o.scratch_) { o.scratch_ = nullptr; }
  ScratchWrapper& operator=(ScratchWrapper&& o) noexcept;
  ScratchWrapper(const ScratchWrapper&) = delete;
  ScratchWrapper& operator=(const ScratchWrapper&) = delete;
  ~ScratchWrapper();
  hs_scratch* get() const noexcept { return scratch_; }

 private:
  hs_scratch* scratch_ = nullptr;
};

class HsDb;
struct ThreadScratch;

// One scratch space taken from a database's pool for the scans of one thread; it goes back to
// that pool when the lease ends. Move-only. Requires: the database outlives the lease.
class ScratchLease {
 public:
  ScratchLease(ScratchLease&& o) noexcept : db_(o.db_), scratch_(std::move(o.scratch_)) {
    o.db_ = nullptr;
  }
  ScratchLease& operator=(ScratchLease&&) = delete;
  ~ScratchLease();
  hs_scratch* get() const noexcept { return scratch_.get(); }

 private:
  friend class HsDb;
  friend struct ThreadScratch;
  ScratchLease(const HsDb* db, ScratchWrapper scratch) noexcept
      : db_(db), scratch_(std::move(scratch)) {}

  const HsDb* db_;
  ScratchWrapper scratch_;
};

enum class DbStorage : uint8_t {
  // An in-place image held in memory of our own (read from the file, so a file rewritten
  // while we run cannot fault a scan).
  Mapped,
  // The database that hs_deserialize_database allocated.
  Deserialized,
};

// What one scan did.
struct ScanStatus {
  bool ran = false;  // hs_scan completed or was stopped by the callback
  std::optional<uint32_t> first_id;
};

// Shared by reference count between the scan threads; every scan thread keeps one scratch space
// of its own per database between scans (handed back to the pool when the thread ends), so a
// scan takes no lock.
class HsDb : public std::enable_shared_from_this<HsDb> {
 public:
  // nullptr when the file is missing, empty or holds no usable database (logged); an error
  // when it cannot be opened, stat'ed or read.
  [[nodiscard]] static std::expected<std::shared_ptr<const HsDb>, utils::Error> load_from_file(
      const std::filesystem::path& path);

  HsDb(const HsDb&) = delete;
  HsDb& operator=(const HsDb&) = delete;
  ~HsDb();

  // A pooled scratch (last returned first) or a new one, back in the pool when the lease
  // ends; nothing when allocation fails.
  std::optional<ScratchLease> lease_scratch() const;

  // Pattern id of the first match on `text`, or nothing (no match, no scratch, an error, or a
  // text longer than hs_scan takes).
  std::optional<uint32_t> scan(std::string_view text) const;
  // Like scan, telling a scan that did not run apart from one without a match.
  ScanStatus scan_status(std::string_view text) const;
  // Runs the inline-verify callback over `text` with `ctx`; true when the scan ran to its end
  // or was stopped by the callback.
  bool scan_with_inline_verify(std::string_view text,
                               inline_verify::InlineVerifyContext& ctx) const;
  // Block-mode scan with any handler; Hyperscan's return code (0, -3 stopped, other errors).
  // Texts longer than hs_scan takes give HS_INVALID (-2) without scanning.
  int scan_with(std::string_view text, MatchHandler handler, void* context) const;

  // The pattern ids the database reports, read from its bytecode; nothing when its layout is
  // not one this reader knows. Ids of report programs it cannot read are missing.
  std::optional<std::vector<uint32_t>> pattern_ids() const;
  // hs_database_info's text, or nothing when that call fails.
  std::optional<std::string> info() const;
  DbStorage storage() const noexcept { return storage_; }
  size_t pooled_scratch_count() const;

 private:
  HsDb();
  friend class ScratchLease;
  friend struct ThreadScratch;
  std::optional<ScratchWrapper> alloc_scratch() const;
  void return_scratch(ScratchWrapper scratch) const;

  const uint64_t serial_;  // unique for the process's life: no two databases share one
  DbStorage storage_ = DbStorage::Deserialized;
  hs_database* database_ = nullptr;
  void* image_ = nullptr;  // the in-place image's memory (Mapped)
  size_t image_bytes_ = 0;
  // The pool is split in shards, each thread using its own first, so that many scan threads
  // do not queue on one lock for every scan.
  static constexpr size_t kScratchShards = 16;
  struct alignas(64) ScratchShard {
    utils::Mutex mu;
    std::vector<ScratchWrapper> pool QV_GUARDED_BY(mu);
  };
  mutable std::array<ScratchShard, kScratchShards> scratch_shards_;
};

class HyperscanEngine {
 public:
  // nullptr when the folder does not exist; an error when none of the PHP, JS, suspicious and
  // cron databases loaded. A file that cannot be read is skipped with a warning.
  [[nodiscard]] static std::expected<std::shared_ptr<const HyperscanEngine>, utils::Error> load(
      const std::filesystem::path& folder);

  // Categories whose database matched the normalized or the raw text (absent database: true;
  // suspicious only with `with_suspicious`). A scan that could not run counts as a match, so
  // the category still gets PCRE2.
  PrecheckResult precheck(std::string_view raw_content, std::string_view normalized_content,
                          bool with_suspicious) const;

  // Hyperscan hits confirmed by the unmerged PCRE2 expression of the same id; stops at the
  // first confirmed hit. `crontab_path` adds the cron database. Never fails.
  // Requires: `ctx` belongs to the calling thread.
  inline_verify::InlineVerifyOutcome scan_inline_verify(
      std::string_view raw, std::string_view normalized,
      const signatures::loader::UnmergedSignatureLookup& lookup,
      pcre2_utils::Pcre2MatchContext& ctx, bool crontab_path, bool with_suspicious) const;

  std::string version;
  std::shared_ptr<const HsDb> php;
  std::shared_ptr<const HsDb> js;
  std::shared_ptr<const HsDb> sus;
  std::shared_ptr<const HsDb> cron;
  std::shared_ptr<const HsDb> combined;
  std::shared_ptr<const HsDb> susext;
  std::shared_ptr<const HsDb> early_filter;
};

}  // namespace hyperscan::engine
