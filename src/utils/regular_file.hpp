// Whole-file reads of files that the operator or the host product places by name (feature
// flags, filter lists, the whitelist, configuration, signature databases): only a regular file
// is read. The file is opened without blocking and checked before the first read, so a FIFO
// without a writer, a device that never ends or a directory at the path can neither hold nor
// fault start-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "utils/error.hpp"
#include "utils/fd.hpp"

namespace utils {

// The file's bytes. Errors: the system's text when it cannot be opened or read (with the errno
// value as `code`, and kind NotFound when nothing is at the path), "Is a directory", "not a regular
// file", or "larger than N bytes" when it holds more than `max_bytes`.
[[nodiscard]] Result<std::string> read_regular_file(const std::filesystem::path& path,
                                                    uint64_t max_bytes = UINT64_MAX);

// The open file, for a caller that reads it in pieces; the same checks and errors, without the
// size bound. The descriptor is blocking again once the file proved regular.
[[nodiscard]] Result<UniqueFd> open_regular_file(const std::filesystem::path& path);

// Reads exactly `n` bytes from the file's current position; false at an early end or an error.
bool read_exact(int fd, char* dst, size_t n);

}  // namespace utils
