// The inline-verify lookup on its own, so that the Hyperscan engine can name it without the
// whole database loader.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

namespace signatures::compiler {
struct CompiledSignature;
}

namespace signatures::loader {

// Inline-verify lookup: numeric signature id (from names like "A-B-123-x") -> unmerged
// compiled signature.
using UnmergedSignatureLookup =
    std::unordered_map<uint64_t, std::shared_ptr<const compiler::CompiledSignature>>;

}  // namespace signatures::loader
