// Resident start-up: the daemon's settings, the one engine (loaded on its own thread), the
// memory budget, the statistics reporter, SIGINT and SIGTERM, then the daemon loop on the thread
// "resident-daemon". Called from the main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "program/scan_config.hpp"
#include "resident/config.hpp"

namespace cli {
struct Cli;
}

namespace program {

// The exit status: 0 after an orderly shutdown, 3 after any failure (a refused option among
// them, as in a normal scan).
int run_resident_mode_main(const cli::Cli& cli, const scan_config::Settings& settings);

// The daemon's settings from the options (the archive bounds as `settings` read them) and the
// host configuration's admin-tool value (`host_admin_tools`: the raw value, nothing when
// missing).
resident::config::ResidentConfig resident_config_from(
    const cli::Cli& cli, const scan_config::Settings& settings,
    const std::optional<std::string>& host_admin_tools);

// The memory limit and its source text: the host configuration's user_scan_ram (mebibytes)
// when it parses, else `cli_memory` (--memory, parsed).
struct MemoryLimit {
  std::uint64_t bytes;
  std::string source;
};
MemoryLimit resident_memory_limit(std::uint64_t cli_memory,
                                  const std::optional<std::string>& user_scan_ram);

}  // namespace program
