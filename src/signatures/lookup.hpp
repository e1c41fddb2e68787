// The inline-verify lookup on its own, so that the Hyperscan engine can name it without the
// whole database loader.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

namespace signatures::compiler {
struct CompiledSignature;
}

namespace signatures::loader {

// Inline-verify lookup: numeric signature id (from names like "A-B-123-x") -> unmerged
// compiled signature. An id with no signature (nullptr) is one of the database that this scan
// does not confirm: of a section the scan mode leaves out, or of an expression PCRE2 rejects.
// An id that is not in the map at all is none of the database's.
using UnmergedSignatureLookup =
    std::unordered_map<uint64_t, std::shared_ptr<const compiler::CompiledSignature>>;

// The entries that can confirm a hit.
inline size_t confirmable_count(const UnmergedSignatureLookup& lookup) {
  return static_cast<size_t>(std::count_if(
      lookup.begin(), lookup.end(), [](const auto& entry) { return entry.second != nullptr; }));
}

}  // namespace signatures::loader
