/*
 * Loads two kinds of known-hash list and answers membership queries on them. The binary whitelist
 * is read front to back through one descriptor, header first and then the buckets; a lookup picks
 * the bucket by the digest's first byte and binary searches it. The text list is read whole, split
 * into lines and kept in a hash set. Both load() functions hand errors to the caller, while
 * load_if_exists() and load_default() turn them into a DEBUG line and an empty value.
 */
#include "whitelist/whitelist.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <system_error>

#include "utils/hex.hpp"
#include "utils/log.hpp"
#include "utils/regular_file.hpp"
#include "utils/text.hpp"

namespace whitelist {
namespace {

constexpr const char* kTarget = "quorvane::whitelist";
// 256 bucket lengths of 4 bytes each.
constexpr std::size_t kHeaderBytes = 1024;
constexpr std::size_t kRecordBytes = 20;

}  // namespace

std::expected<WhitelistDb, utils::Error> WhitelistDb::load(const std::filesystem::path& path) {
  // Found by name beside the signature database: whatever is at the path, only a regular file
  // is read (a FIFO there would otherwise hold start-up).
  auto file = utils::open_regular_file(path);
  // A code of 0 means there is no errno to translate, so the helper's own message becomes the
  // cause.
  if (!file) {
    return std::unexpected(
        utils::Error{"Failed to open whitelist database: " + utils::debug_quoted(path.native()),
                     file.error().code != 0 ? utils::errno_text(static_cast<int>(file.error().code))
                                            : file.error().message});
  }
  const int fd = file->get();
  std::error_code ec;
  // This overload reports failure through ec and then returns the largest possible value, so both
  // uses below test ec first.
  const std::uint64_t file_size = std::filesystem::file_size(path, ec);

  unsigned char header[kHeaderBytes];
  if (!utils::read_exact(fd, reinterpret_cast<char*>(header), kHeaderBytes)) {
    return std::unexpected(
        utils::Error{"Failed to read whitelist header", "failed to fill whole buffer"});
  }
  WhitelistDb db;
  for (std::size_t i = 0; i < 256; ++i) {
    // Shifting the bytes together gives the same length on any host byte order, and the casts keep
    // a top byte of 0x80 or more out of signed int. Bytes 28 00 00 00 (hex) give 40, two records.
    const std::uint32_t len =
        std::uint32_t(header[i * 4]) | (std::uint32_t(header[i * 4 + 1]) << 8) |
        (std::uint32_t(header[i * 4 + 2]) << 16) | (std::uint32_t(header[i * 4 + 3]) << 24);
    if (len == 0) continue;
    // A corrupt length beyond the file must not make us allocate gigabytes.
    if (!ec && len > file_size) {
      return std::unexpected(utils::Error{fmt::format("Failed to read whitelist chunk {}", i),
                                          "failed to fill whole buffer"});
    }
    std::string& bucket = db.buckets_[i];
    bucket.resize(len);
    // Reads continue where the previous one stopped, so the buckets must be read in index order. A
    // length that passed the size check can still run past the end and fails here.
    if (!utils::read_exact(fd, bucket.data(), len)) {
      return std::unexpected(utils::Error{fmt::format("Failed to read whitelist chunk {}", i),
                                          "failed to fill whole buffer"});
    }
  }
  // The size test keeps the unsigned subtraction from wrapping. A file of 1084 bytes gives 60 / 20
  // = 3. Lookups do not use this count.
  db.record_count_ =
      (!ec && file_size >= kHeaderBytes) ? (file_size - kHeaderBytes) / kRecordBytes : 0;
  QV_INFO(kTarget, "Loaded {} known files from {}", db.record_count_,
          utils::debug_quoted(path.native()));
  return db;
}

bool WhitelistDb::contains(std::string_view sha1_hex) const {
  const auto digest = utils::hex::decode(sha1_hex);
  if (!digest || digest->size() != kRecordBytes) return false;
  const std::string& bucket = buckets_[(*digest)[0]];
  // Division drops a partial last record: 30 bytes give n = 1.
  const std::size_t n = bucket.size() / kRecordBytes;
  if (n == 0) return false;
  const auto* key = digest->data();
  // Lower-bound search: records before lo are smaller than the key, records from hi on are not. It
  // relies on the bucket being sorted by unsigned bytes, the order memcmp uses; load() does not
  // check that.
  std::size_t lo = 0, hi = n;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (std::memcmp(bucket.data() + mid * kRecordBytes, key, kRecordBytes) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // lo equals n when every record is smaller than the key, so the range test must come before the
  // comparison.
  return lo < n && std::memcmp(bucket.data() + lo * kRecordBytes, key, kRecordBytes) == 0;
}

OptionalWhitelist OptionalWhitelist::load_if_exists(const std::filesystem::path& path) {
  auto db = WhitelistDb::load(path);
  if (!db) {
    QV_DEBUG(kTarget, "Could not load whitelist from {}: {}", utils::debug_quoted(path.native()),
             db.error().chain());
    return OptionalWhitelist();
  }
  return OptionalWhitelist(std::move(*db));
}

std::expected<IgnoreHashList, utils::Error> IgnoreHashList::load(
    const std::filesystem::path& path) {
  auto file = utils::read_regular_file(path);
  if (!file) {
    return std::unexpected(
        utils::Error{"Failed to open ignore-hashes file: " + utils::debug_quoted(path.native()),
                     file.error().code != 0 ? utils::errno_text(static_cast<int>(file.error().code))
                                            : file.error().message});
  }
  IgnoreHashList list;
  std::istringstream in(std::move(*file));
  std::string line;
  while (std::getline(in, line)) {
    // Checked before comments are skipped, so one invalid line, even a comment, fails the whole
    // load.
    if (!utils::utf8_valid(line)) {
      return std::unexpected(
          utils::Error{"Failed to read line from " + utils::debug_quoted(path.native()),
                       "stream did not contain valid UTF-8"});
    }
    // Trimming also removes the '\r' that getline leaves on CRLF lines, and lets an indented '#'
    // count as a comment.
    const std::string_view t = utils::trim_unicode_whitespace(line);
    if (t.empty() || t.front() == '#') continue;
    list.hashes_.emplace(t);
  }
  if (in.bad()) {
    return std::unexpected(utils::Error{
        "Failed to read line from " + utils::debug_quoted(path.native()), "read error"});
  }
  QV_INFO(kTarget, "Loaded {} ignore hashes from {}", list.hashes_.size(),
          utils::debug_quoted(path.native()));
  return list;
}

IgnoreHashList IgnoreHashList::load_default() {
  const char* env = std::getenv("PATH_IGN_SUS");
  const std::filesystem::path path =
      env ? std::filesystem::path(env) : std::filesystem::path(kDefaultIgnoreHashPath);
  // Tested apart from load() so that an absent list gets its own log line. An empty PATH_IGN_SUS
  // ends here too, since stat fails on an empty path.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    QV_DEBUG(kTarget, "Ignore-hashes file not found at {}, skipping",
             utils::debug_quoted(path.native()));
    return IgnoreHashList();
  }
  auto list = load(path);
  if (!list) {
    QV_DEBUG(kTarget, "Could not load ignore-hashes from {}: {}",
             utils::debug_quoted(path.native()), list.error().chain());
    return IgnoreHashList();
  }
  return std::move(*list);
}

bool IgnoreHashList::contains(std::string_view sha256_hex) const {
  // The set is keyed by std::string without heterogeneous lookup, so the view is copied for the
  // search.
  return hashes_.find(std::string(sha256_hex)) != hashes_.end();
}

}  // namespace whitelist
