// Bounds of the hash-check client over answers from a service that may be hostile or broken.
// The body cap of the HTTP client (http/limits.hpp) bounds the bytes of an answer; these bound
// what reading those bytes may cost, which a document model would make about a hundred times
// the body.
#pragma once

#include <cstddef>

namespace cloudscan::limits {

// Arrays and objects open at once in one answer. A valid answer nests four deep (the envelope,
// the result, the identifier lists and each file's identifiers); keys nobody reads may nest a
// little deeper.
inline constexpr std::size_t kMaxAnswerDepth = 64;

// JSON values (every scalar, array and object, also under keys nobody reads) in one answer.
// An answer covers at most 1000 hashes: this leaves room for each to stand in every list with
// its name and a few dozen identifiers, while what the reader keeps of it stays a few MiB.
inline constexpr std::size_t kMaxAnswerValues = 50'000;

// Bytes of one verdict name, and of one file's vulnerability identifiers together. A finding
// keeps them for the whole scan, and every answer may name a thousand files: a service's names
// and identifiers are short codes, and these bounds keep what a finding holds of an answer near
// what it holds of its path, where the body cap alone would let each file carry kilobytes.
inline constexpr std::size_t kMaxNameBytes = 256;
inline constexpr std::size_t kMaxFileIdBytes = 1024;

// Largest license file read (bytes): a small JSON record.
inline constexpr std::size_t kMaxLicenseFileBytes = std::size_t{1} << 20;

}  // namespace cloudscan::limits
