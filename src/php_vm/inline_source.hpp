// Rewriting an obfuscated file's own text when the run captured no payload: base64_decode
// calls over single-quoted literals become the decoded code, and references into global
// string tables ($GLOBALS['t'][0]) become the strings the run found in those tables. The
// table definitions are then dropped.
//
// Thread-safe; the compiled expressions are shared, the match context is per call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace php_vm {

// The string at `index` of the globals table `name`, when the run collected one.
using GlobalsTableLookup =
    std::function<std::optional<std::string_view>(std::string_view name, uint64_t index)>;

// The rewritten text (UTF-8; invalid input bytes become U+FFFD), or nothing when nothing was
// replaced. A match context that cannot be allocated leaves the text alone (nothing).
std::optional<std::string> resolve_inline_source(std::string_view content,
                                                 const GlobalsTableLookup& tables);

}  // namespace php_vm
