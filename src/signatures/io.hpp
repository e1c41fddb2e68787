// Whole-file reads with the operating system's error text.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace signatures::io {

[[nodiscard]] utils::Result<std::string> read_file(const std::filesystem::path& path);

enum class DeflateWrapping { Raw, Zlib };

// Inflates a whole DEFLATE stream (raw, or with the zlib header and checksum), refusing output
// beyond `max_out` bytes. The error is zlib's text or a short description.
[[nodiscard]] utils::Result<std::string> inflate_bounded(std::string_view in,
                                                         DeflateWrapping wrapping, size_t max_out);

}  // namespace signatures::io
