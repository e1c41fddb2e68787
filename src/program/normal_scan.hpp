// One normal scan, in order: detached mode, shared-memory progress, the memory budget, the
// configuration, the output-path checks and termination handlers, the start-up lines, the scan
// on the thread "scanner", the reports, the completion message or the summary, and the exit
// status. Called from the main thread, once per process.
#pragma once

#include "program/scan_config.hpp"

namespace cli {
struct Cli;
}

namespace program {

// The exit status: 0 clean, 1 suspicious, 2 malware, 3 failure (detached set-up, configuration,
// scanner, reports, or nothing there to scan).
int run_normal_scan(cli::Cli cli, const scan_config::Settings& settings);

}  // namespace program
