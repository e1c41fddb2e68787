// Termination signals of a normal scan (SIGTERM, SIGINT, SIGHUP): the files being scanned are
// abandoned, the progress file and a shared-memory segment this process created are removed,
// detached mode gets its done marker, and the status is 128 + the signal, so the host product
// can tell the scan ended.
#pragma once

#include "scanner_config/config.hpp"

namespace cli {
struct Cli;
}

namespace program {

// Stores what the handler cleans up (--progress, and the segment of `shm` when
// --create-shared-mem made it), then installs the handler.
// Requires: called once, on the main thread, before the scan thread starts.
void install_termination_handlers(const cli::Cli& cli,
                                  const scanner::config::SharedShmProgress& shm);

}  // namespace program
