// The per-file gate's reads of an open file (gate.cpp), visible to their tests; nothing outside
// the scanner calls them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "scanner_finder/finder.hpp"
#include "utils/error.hpp"

namespace scanner {

// At most `limit` bytes of the file behind `fd` from its current offset, and no more than a
// read chunk past the larger of the sizes measured (its entry's, and `current`, its size now,
// taken from the descriptor when not given), so that a file grown meanwhile is not read to its
// new end. A file whose size says 0 (a kernel file) is still read whole when it is short. A
// size changed since the entry was made is warned about.
[[nodiscard]] utils::Result<std::string> read_open_file(
    int fd, const finder::FileEntry& entry, std::uint64_t limit,
    std::optional<std::uint64_t> current = std::nullopt);

// The bytes read_open_file returns, handed to `take` in pieces of at most a read chunk and
// none of them kept, for a caller that needs only their digests; the number of bytes.
[[nodiscard]] utils::Result<std::uint64_t> stream_open_file(
    int fd, const finder::FileEntry& entry, std::uint64_t limit,
    const std::function<void(std::string_view)>& take);

}  // namespace scanner
