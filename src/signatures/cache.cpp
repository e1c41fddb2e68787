/*
 * Builds the text of the signature cache and puts it on disk, and computes the digests that go
 * with it. Data passes through a fixed chain: PHP serialization notation, zlib compression,
 * Base64, then an atomic replacement of the file. The serializers build on each other, from single
 * strings to keyed arrays to the whole record, and each returns a fragment that its caller
 * appends. Failures of compression or writing come back as errors, while a failed deletion is only
 * logged.
 */
#include "signatures/cache.hpp"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "signatures/limits.hpp"
#include "signatures/text.hpp"
#include "utils/atomic_write.hpp"
#include "utils/base64.hpp"
#include "utils/hash.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace signatures::cache {
namespace {
constexpr const char* kLog = "quorvane::signatures::cache";
}  // namespace

std::filesystem::path cache_path_for(const std::filesystem::path& db_path) {
  std::filesystem::path p = db_path;
  // Only the last extension is replaced, so "a.b.db" becomes "a.b.cache.db", and a name without an
  // extension simply gains one.
  p.replace_extension("cache.db");
  return p;
}

std::string compute_mnemo_hash_from_raw(std::string_view names_text, std::string_view crc_text) {
  const auto names = text::lines(names_text);
  const auto keys = text::lines(crc_text);
  // Names and keys are paired by line number; surplus lines of the longer text are ignored.
  const size_t n = std::min(names.size(), keys.size());
  std::string joined;
  size_t entries = 0;
  for (size_t i = 0; i < n; ++i) {
    const auto name = utils::trim_unicode_whitespace(names[i]);
    const auto key = utils::trim_unicode_whitespace(keys[i]);
    // A pair with a blank half is left out of the count too. Names 11 and 22 with keys "ab" and
    // blank give a:1:{i:11;s:2:"ab";}, and that text is hashed. Entries stay in line order, so
    // reordering lines changes the hash.
    if (name.empty() || key.empty()) continue;
    joined += fmt::format("i:{};s:{}:\"{}\";", name, key.size(), key);
    ++entries;
  }
  return utils::sha256_hex(fmt::format("a:{}:{{{}}}", entries, joined));
}

std::string compute_file_digest(std::string_view file_bytes) {
  return utils::sha256_hex(file_bytes);
}

std::string serialize_string(std::string_view s) {
  // The length counts bytes, and the content is not escaped, because a reader goes by the length:
  // a"b becomes s:3:"a"b";.
  std::string out = fmt::format("s:{}:\"", s.size());
  out.append(s);
  out += "\";";
  return out;
}

std::string serialize_string_array(std::string_view key, const std::vector<std::string>& list) {
  // The result is a key followed by its value, to be placed inside an outer array. Key "k" with
  // the list {"x"} gives s:1:"k";a:1:{i:0;s:1:"x";}.
  std::string out = serialize_string(key);
  out += fmt::format("a:{}:{{", list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    out += fmt::format("i:{};", i);
    out += serialize_string(list[i]);
  }
  out += '}';
  return out;
}

std::string serialize_cache_data(const CacheData& data) {
  // The 18 entries are the 13 lists plus _Mnemo, sig_db_meta_info, count, count_susp and hash. The
  // number must change along with any entry added or removed below.
  std::string out = "a:18:{";
  for (size_t i = 0; i < kListKeys.size(); ++i)
    out += serialize_string_array(kListKeys[i], data.lists[i]);
  std::vector<std::pair<uint64_t, const std::string*>> names;
  names.reserve(data.mnemo.size());
  for (const auto& [k, v] : data.mnemo) names.emplace_back(k, &v);
  // Sorting by ID makes the output independent of the container's iteration order. The pairs point
  // into `data`, so no name is copied.
  std::sort(names.begin(), names.end());
  out += serialize_string("_Mnemo");
  out += fmt::format("a:{}:{{", names.size());
  for (const auto& [k, v] : names) {
    out += fmt::format("i:{};", k);
    out += serialize_string(*v);
  }
  out += '}';
  out += serialize_string("sig_db_meta_info");
  out += "a:2:{";
  out += serialize_string("version") + serialize_string(data.meta.version);
  out += serialize_string("build_date") + serialize_string(data.meta.build_date);
  out += '}';
  out += serialize_string("count") + fmt::format("i:{};", data.count);
  out += serialize_string("count_susp") + fmt::format("i:{};", data.count_susp);
  out += serialize_string("hash") + serialize_string(data.hash);
  out += '}';
  return out;
}

namespace {

std::expected<std::string, utils::Error> zlib_compress(std::string_view in) {
  z_stream zs{};
  if (deflateInit(&zs, limits::kCacheCompressionLevel) != Z_OK) {
    return std::unexpected(utils::Error("Failed to compress cache data", "deflateInit failed"));
  }
  std::string out;
  // deflateBound gives the largest possible output, which lets a single deflate call with Z_FINISH
  // complete the stream.
  out.resize(deflateBound(&zs, static_cast<uLong>(in.size())) + 64);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // zlib's counters are 32 bits wide. This limit runs before deflate uses them, so a truncated
  // input length is never compressed, and it leaves headroom for the output buffer, which is
  // larger than the input.
  if (in.size() > UINT32_MAX / 2) {
    deflateEnd(&zs);
    return std::unexpected(utils::Error("Failed to compress cache data", "input too large"));
  }
  const int rc = deflate(&zs, Z_FINISH);
  // Any code but Z_STREAM_END means the stream is incomplete, even Z_OK.
  if (rc != Z_STREAM_END) {
    deflateEnd(&zs);
    return std::unexpected(utils::Error("Failed to finish compression",
                                        zs.msg ? zs.msg : fmt::format("zlib error {}", rc)));
  }
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

std::expected<void, utils::Error> write_cache_file(const std::filesystem::path& path,
                                                   const CacheData& data) {
  const std::string serialized = serialize_cache_data(data);
  // List 2 is _FlexDBShe; its size serves only the log line.
  const size_t flex = data.lists[2].size();
  QV_DEBUG(kLog, "Serialized cache data: {} bytes, {} patterns", serialized.size(), flex);
  auto compressed = zlib_compress(serialized);
  if (!compressed) return std::unexpected(compressed.error());
  QV_DEBUG(kLog, "Compressed cache: {} bytes", compressed->size());
  const std::string encoded = utils::base64::encode(*compressed);
  // Replaced by rename so that a concurrent reader never sees half a cache.
  if (auto w = utils::atomic_write(path, encoded); !w) {
    return std::unexpected(utils::Error("Failed to write cache file", w.error().message()));
  }
  // The new cache is already in place at this point, so an error here does not mean that the old
  // file was kept.
  if (::chmod(path.c_str(), 0644) != 0) {
    return std::unexpected(
        utils::Error("Failed to set cache file permissions", std::strerror(errno)));
  }
  QV_INFO(kLog, "Cache written to {}: {} bytes", text::quoted(path), encoded.size());
  return {};
}

void delete_cache_silently(const std::filesystem::path& path) {
  std::error_code ec;
  // remove also returns false when there was no file, but then sets no error, so a missing cache
  // is not logged.
  if (!std::filesystem::remove(path, ec) && ec) {
    QV_DEBUG(kLog, "Failed to delete cache file {}: {}", text::quoted(path), ec.message());
  }
}

}  // namespace signatures::cache
