// Replace-by-rename write for files that other processes read while the scanner runs.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace utils {

// Writes `bytes` to a temporary ".tmpXXXXXX" (mode 0600) beside `path` and renames it over
// `path`, so readers see the old or the new whole content. When any of that fails, the temporary
// file is removed and the bytes are written directly to `path` (mode 0666 less umask); only the
// direct write's error is returned. No fsync. Thread-safe.
[[nodiscard]] std::expected<void, std::error_code> atomic_write(const std::filesystem::path& path,
                                                                std::string_view bytes);

}  // namespace utils
