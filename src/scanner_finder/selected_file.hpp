// Reads of a file a run has selected (its FileEntry) by the steps around its scan: the hash
// check, the result cache and the re-reads of their findings. Each goes through a descriptor
// from the scan's own open of the path, checked to be the file that was measured (a regular
// file with the entry's device and inode), and reads no more than the entry's size, so that a
// file grown, shrunk or replaced since it was selected is an error of that read, never a read
// without end or of another file. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "scanner_finder/finder.hpp"
#include "utils/error.hpp"
#include "utils/fd.hpp"

namespace scanner::finder {

// The scan's own open of a path for reading (beneath the scan roots, or following links where
// the run follows them): the descriptor, or why it was refused.
using OpenForScan = std::function<utils::Result<utils::UniqueFd>(const std::string& path)>;

// The message of a file that is no longer what was selected.
inline constexpr const char* kChangedDuringScan = "File changed during scan";

// open(entry.path), checked to be the entry's file.
[[nodiscard]] utils::Result<utils::UniqueFd> open_selected(const OpenForScan& open,
                                                           const FileEntry& entry);

// Whether the descriptor holds the entry's file: a regular file of its device and inode.
[[nodiscard]] utils::Result<void> check_selected(int fd, const FileEntry& entry);

// Hands the file's bytes from offset 0 to `take`, in chunks: exactly min(entry.size, limit)
// of them. A file that ends sooner, or holds more when all of it was due, has changed since
// it was selected: an error, after which `take` may have seen part of it.
[[nodiscard]] utils::Result<void> read_selected(int fd, const FileEntry& entry, std::uint64_t limit,
                                                const std::function<void(std::string_view)>& take);

// The same bytes as one text.
[[nodiscard]] utils::Result<std::string> read_selected(int fd, const FileEntry& entry,
                                                       std::uint64_t limit);

}  // namespace scanner::finder
