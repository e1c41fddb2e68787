// Lists of known files that end the content pipeline early: the whitelist database of
// SHA-1 digests of known-good files, and the host's ignore-hash list of SHA-256 digests.
// Both are loaded once by the engine and then read concurrently without locks.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "utils/error.hpp"

namespace whitelist {

// The binary whitelist: 256 little-endian u32 bucket lengths, then the buckets; bucket i
// holds the sorted 20-byte digests whose first byte is i.
class WhitelistDb {
 public:
  [[nodiscard]] static std::expected<WhitelistDb, utils::Error> load(
      const std::filesystem::path& path);

  // `sha1_hex` in either case; anything that is not 40 hex digits is simply absent.
  bool contains(std::string_view sha1_hex) const;

  // (file size - 1024) / 20, taken from the file size as the host tools report it.
  std::uint64_t record_count() const { return record_count_; }

 private:
  std::array<std::string, 256> buckets_;
  std::uint64_t record_count_ = 0;
};

// The whitelist when one could be loaded.
class OptionalWhitelist {
 public:
  OptionalWhitelist() = default;
  explicit OptionalWhitelist(WhitelistDb db) : db_(std::move(db)) {}

  // Never fails: a load error is logged at DEBUG and gives an empty value.
  static OptionalWhitelist load_if_exists(const std::filesystem::path& path);

  bool has_value() const { return db_.has_value(); }
  const WhitelistDb* get() const { return db_ ? &*db_ : nullptr; }
  bool contains(std::string_view sha1_hex) const { return db_ && db_->contains(sha1_hex); }

 private:
  std::optional<WhitelistDb> db_;
};

inline constexpr std::string_view kDefaultIgnoreHashPath =
    "/etc/halvexia/malware-ignore-hashes.txt";

// The host's ignore-hash list: every trimmed, non-comment line, stored verbatim.
class IgnoreHashList {
 public:
  [[nodiscard]] static std::expected<IgnoreHashList, utils::Error> load(
      const std::filesystem::path& path);
  // PATH_IGN_SUS when set (even empty), else the default path; never fails.
  static IgnoreHashList load_default();

  bool contains(std::string_view sha256_hex) const;
  bool empty() const { return hashes_.empty(); }
  std::size_t size() const { return hashes_.size(); }

 private:
  std::unordered_set<std::string> hashes_;
};

}  // namespace whitelist
