// The scan configuration built from the parsed command line: the program knows the options,
// the engine only the configuration. Called on the start-up thread, before any scan thread.
//
// Errors name the option ("Invalid max size format", ...) and carry the size parser's or the
// file system's message as their cause.
#pragma once

#include <cstdint>
#include <filesystem>

#include "scanner_config/config.hpp"
#include "utils/error.hpp"

namespace cli {
struct Cli;
}

namespace program::scan_config {

// The normal-scan configuration: the listing checks, or the target with its glob expansion.
[[nodiscard]] utils::Result<scanner::config::ScanConfig> from_cli(const cli::Cli& cli);
// Every field for one scan path; scan_roots = [path].
[[nodiscard]] utils::Result<scanner::config::ScanConfig> from_cli_with_path(
    const cli::Cli& cli, std::filesystem::path path);
// Scan path "/" and canonical report paths.
[[nodiscard]] utils::Result<scanner::config::ScanConfig> from_cli_for_resident(const cli::Cli& cli);

// The --memory budget in bytes, the one reading of that option. Error: "Invalid memory limit
// format".
[[nodiscard]] utils::Result<std::uint64_t> memory_limit(const cli::Cli& cli);

}  // namespace program::scan_config
