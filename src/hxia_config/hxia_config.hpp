// Reads single values from the host security product's merged configuration file. Not a parser
// of that file's format: it only looks for a section header and a key and skips everything else.
// Pure functions of the file's content; thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hxia_config {

// Written and owned by the host product; the scanner only reads it.
inline constexpr const char* kMergedConfigPath = "/etc/sysconfig/halvexia/halvexia-merged.config";

// The value of the first entry `key` inside a section `section` of the merged configuration
// file, or nothing (also when the file is missing, unreadable or not UTF-8). Never logs.
std::optional<std::string> read_hxia_config(std::string_view section, std::string_view key);

// The same lookup in the file `path`.
std::optional<std::string> read_hxia_config_from(const std::filesystem::path& path,
                                                 std::string_view section, std::string_view key);

// The same lookup over the file's text.
std::optional<std::string> find_hxia_value(std::string_view text, std::string_view section,
                                           std::string_view key);

}  // namespace hxia_config
