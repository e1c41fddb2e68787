// Named on/off switches that the host product keeps in a small JSON file. The file is parsed
// again only when its path or modification time changes; a process-wide cache holds the last
// parse. Thread-safe: all calls are serialised by one mutex, the file read included.
#pragma once

#include <filesystem>
#include <string_view>

namespace feature_flags {

// The host product's flag file.
inline constexpr const char* kDefaultPath = "/var/halvexia/feature_flags.json";

// The flag `key` of the JSON object in `path` as a boolean. Booleans are taken as they are,
// numbers are true when not zero, the strings "1"/"true"/"yes"/"on" (any case) are true and
// "0"/"false"/"no"/"off"/"" false. Everything else (a missing, unreadable or malformed file, a
// missing key, another string, null, an array or object) gives `default_value`. Never fails.
bool read_flag_from(const std::filesystem::path& path, std::string_view key, bool default_value);

}  // namespace feature_flags
