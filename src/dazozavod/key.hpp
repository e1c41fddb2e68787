// The store key of a file: a hash of its path text joined with its inode number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dazozavod::key {

// `path` is the file's path as bytes; invalid UTF-8 is replaced by U+FFFD before hashing, so
// a path keeps its key whichever way it was spelt into the scan. Different files may share a
// key (the decimal forms are only concatenated); the later write wins.
std::int64_t compute_key(std::string_view path, std::uint64_t inode);

// The 8 little-endian bytes the store keeps the key under.
std::string key_bytes(std::int64_t key);

}  // namespace dazozavod::key
