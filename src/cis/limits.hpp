// Bounds of the instant-scan client over replies from a service that may be hostile or broken.
// The body cap of the HTTP client (http/limits.hpp) bounds the bytes of a reply; these bound
// what reading those bytes may cost, which a document model and the duplicate-key check would
// make many times the body.
#pragma once

#include <cstddef>

namespace cis::limits {

// Arrays and objects open at once in one reply. A valid reply nests three deep (the reply, its
// result and a name list); keys nobody reads may nest a little deeper.
inline constexpr std::size_t kMaxReplyDepth = 64;

// JSON values (every scalar, array and object, also under keys nobody reads) in one reply. A
// reply judges one file with a few flags and names; this is room for a thousand times that,
// while what reading holds of it (mostly the keys of the duplicate check) stays about a MiB
// beyond the bytes of those keys.
inline constexpr std::size_t kMaxReplyValues = 10'000;

// Bytes of one verdict name. The name a reply gives a file is kept in its finding for the
// whole scan: a service's names are short codes, and this keeps each reply's share of the heap
// near that of the file's path, where the body cap alone would let every upload keep megabytes.
inline constexpr std::size_t kMaxNameBytes = 256;

}  // namespace cis::limits
