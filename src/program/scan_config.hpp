// The settings of a run, read once from the parsed command line, and the scan configuration
// built from them: the program knows the options, the engine only the configuration. Called on
// the start-up thread, before any scan thread.
//
// Errors name the option ("Invalid max size format", ...) and carry the size parser's or the
// file system's message as their cause.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "scanner_config/config.hpp"
#include "utils/error.hpp"

namespace cli {
struct Cli;
}

namespace program::scan_config {

// Bounds of one ZIP archive opened by a scan (--scan-archive).
struct ArchiveLimits {
  std::uint64_t max_size = 0;  // bytes
  std::uint64_t max_files = 0;
  std::uint64_t max_folders = 0;
};

// Every option a run takes, read once: the normal scan and the resident start-up both take
// their configuration, memory budget and archive bounds from here. Reading logs nothing and
// looks at no file; the scan target and the cloud token (which do) are resolved when the
// configuration is built.
struct Settings {
  // The configuration's fields that come from options, for the scan path "/" and without a
  // cloud token.
  scanner::config::ScanConfig config;
  // --memory in bytes; nothing when the text is no size.
  std::optional<std::uint64_t> memory;
  // With --scan-archive.
  std::optional<ArchiveLimits> archives;
  // The first option refused, in the order of the options; building a configuration from
  // these settings fails with it.
  std::optional<utils::Error> refused;
  // That option comes before the cloud token in that order (--size, --memory).
  bool refused_before_token = false;
};

[[nodiscard]] Settings read_settings(const cli::Cli& cli);

// The normal-scan configuration: the listing checks, or the target with its glob expansion.
[[nodiscard]] utils::Result<scanner::config::ScanConfig> from_cli(const cli::Cli& cli,
                                                                  const Settings& settings);
// Every field for one scan path; scan_roots = [path].
[[nodiscard]] utils::Result<scanner::config::ScanConfig> from_cli_with_path(
    const cli::Cli& cli, const Settings& settings, std::filesystem::path path);
// Scan path "/" and canonical report paths.
[[nodiscard]] utils::Result<scanner::config::ScanConfig> from_cli_for_resident(
    const cli::Cli& cli, const Settings& settings);

}  // namespace program::scan_config
