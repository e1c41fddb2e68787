// The one-line wake-up the host agent gets on its sensor socket after a report is written.
#pragma once

#include <filesystem>
#include <string_view>

#include "utils/error.hpp"

namespace resident::socket {

inline constexpr std::string_view kNoopMessage = "{\"method\": \"NOOP\"}\n";

// Connects to the Unix stream socket at `path` and writes the message without waiting; a
// missing socket is success (nobody listens), a write that would block counts as sent.
[[nodiscard]] utils::Result<void> notify_sensor_socket(const std::filesystem::path& path);

}  // namespace resident::socket
