// Report and progress paths checked before a normal scan starts, so that a path that would fail,
// or would destroy what the scan is about, is refused before the scan rather than found after it.
#pragma once

#include <optional>
#include <string>

namespace cli {
struct Cli;
}

namespace program {

// The first problem of the command line's --json_report, --csv_report and --progress paths,
// as a message that names the option; nothing when all of them can be written. Refused: an
// empty report path, a report path that is a folder, below something that is no folder, or
// that is one of the scan targets (--path, --file, --listing); a --progress path that holds
// anything but an empty file or an earlier progress record.
[[nodiscard]] std::optional<std::string> check_output_paths(const cli::Cli& cli);

}  // namespace program
