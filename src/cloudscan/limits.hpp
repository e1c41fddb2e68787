// Bounds of the hash-check client over answers from a service that may be hostile or broken.
// The body cap of the HTTP client (http/limits.hpp) bounds the bytes of an answer; these bound
// what reading those bytes may cost, which a document model would make about a hundred times
// the body. The bounds of one answer follow from those of one file, so that every answer that
// keeps within the per-file bounds for a full request is read.
#pragma once

#include <cstddef>

namespace cloudscan::limits {

// Hashes in one request, so files an answer can name. The client never sends more.
inline constexpr std::size_t kMaxHashesPerRequest = 1000;

// Arrays and objects open at once in one answer. A valid answer nests four deep (the envelope,
// the result, the identifier lists and each file's identifiers); keys nobody reads may nest a
// little deeper.
inline constexpr std::size_t kMaxAnswerDepth = 64;

// Bytes of one verdict name, and of one file's vulnerability identifiers together, and the
// count of those identifiers. A finding keeps them for the whole scan, and every answer may
// name a thousand files: a service's names and identifiers are short codes (an advisory id is
// some 5 to 20 bytes), and these bounds keep what a finding holds of an answer near what it
// holds of its path, where the body cap alone would let each file carry kilobytes. The count
// keeps identifiers of a byte or none, each of which costs a text of its own, from multiplying
// what a file holds.
inline constexpr std::size_t kMaxNameBytes = 256;
inline constexpr std::size_t kMaxFileIdBytes = 1024;
inline constexpr std::size_t kMaxFileIds = 128;

// Entries of one list that is kept (positions, names, identifier lists): an answer names each
// file of its request once in a list.
inline constexpr std::size_t kMaxListEntries = kMaxHashesPerRequest;

// JSON values (every scalar, array and object, also under keys nobody reads) an answer may
// spend on one file: its place in the five position lists, its names in the two name lists,
// its identifier list with its identifiers and its entry of the path lists; and as many again
// for its paths there and for keys nobody reads.
inline constexpr std::size_t kMaxValuesPerFile = 2 * (5 + 2 + 1 + kMaxFileIds + 1);

// JSON values in one answer: a full request at the per-file bound, and the envelope.
inline constexpr std::size_t kMaxAnswerValues = kMaxHashesPerRequest * kMaxValuesPerFile + 64;

// Largest license file read (bytes): a small JSON record.
inline constexpr std::size_t kMaxLicenseFileBytes = std::size_t{1} << 20;

}  // namespace cloudscan::limits
