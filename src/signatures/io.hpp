// Whole-file reads with the operating system's error text.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace signatures::io {

std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

}  // namespace signatures::io
