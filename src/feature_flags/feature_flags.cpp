#include "feature_flags/feature_flags.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "feature_flags/limits.hpp"
#include "utils/log.hpp"
#include "utils/mutex.hpp"
#include "utils/regular_file.hpp"
#include "utils/text.hpp"

namespace feature_flags {
namespace {

constexpr const char* kLog = "quorvane::feature_flags";

struct Mtime {
  long long sec;
  long nsec;
  bool operator==(const Mtime&) const = default;
};

struct Cache {
  std::filesystem::path path;
  std::optional<Mtime> mtime;
  nlohmann::ordered_json flags = nlohmann::ordered_json::object();
};

// A mutex cannot be left poisoned: a throwing holder unlocks it on unwinding, and the cache is
// only replaced whole, so a later caller always finds it consistent.
utils::Mutex CACHE_MUTEX;
std::optional<Cache> CACHE QV_GUARDED_BY(CACHE_MUTEX);

std::optional<Mtime> current_mtime(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Mtime{static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec};
}

nlohmann::ordered_json parse_flags(const std::filesystem::path& path) {
  // The host product's file, but anyone may have put something else at its path: a FIFO
  // without a writer would hold the scan for good.
  auto bytes = utils::read_regular_file(path, limits::kMaxFlagFileBytes);
  if (!bytes) {
    if (bytes.error().kind != utils::ErrorKind::NotFound) {
      QV_WARN(kLog, "Feature-flag file {} not read ({}), using the defaults",
              utils::debug_quoted(path.native()), bytes.error().chain());
    }
    return nlohmann::ordered_json::object();
  }
  if (bytes->empty()) return nlohmann::ordered_json::object();
  auto doc = nlohmann::ordered_json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return nlohmann::ordered_json::object();
  return doc;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

bool flag_value(const nlohmann::ordered_json& v, bool default_value) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) {
      return static_cast<char>(c < 0x80 ? std::tolower(c) : c);
    });
    if (s == "1" || s == "true" || s == "yes" || s == "on") return true;
    if (s.empty() || s == "0" || s == "false" || s == "no" || s == "off") return false;
    return default_value;
  }
  return default_value;
}

}  // namespace

bool read_flag_from(const std::filesystem::path& path, std::string_view key, bool default_value) {
  try {
    utils::MutexLock lock(CACHE_MUTEX);
    const auto mtime = current_mtime(path);
    if (!CACHE || !same_path(CACHE->path, path) || CACHE->mtime != mtime) {
      CACHE = Cache{path, mtime, parse_flags(path)};
    }
    const auto it = CACHE->flags.find(std::string(key));
    if (it == CACHE->flags.end()) return default_value;
    return flag_value(*it, default_value);
  } catch (...) {
    // Allocation or path conversion failures leave the answer at its default.
    return default_value;
  }
}

}  // namespace feature_flags
