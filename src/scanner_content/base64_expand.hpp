// Replaces eval() calls whose argument is a base64 literal (optionally gzinflate'd or
// gzuncompress'ed) by the decoded code, so signatures see the hidden code in place. Only
// three exact call shapes without blanks are recognised; nothing is run. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace scanner::base64_expand {

// The text with every recognised call (and one directly following ";") replaced by its
// payload, repeated over at most 20 passes so that nested payloads unwrap too; an unchanged
// copy when nothing expands. Never fails.
std::string expand_inline_base64_evals(std::string_view text);

}  // namespace scanner::base64_expand
