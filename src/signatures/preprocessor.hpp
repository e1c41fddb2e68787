// Rewrites of fixed constructs in database expressions written for the older engine, and the
// sort key that orders the scanned signature lists. Both are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace signatures::preprocessor {

using ReplacementTable = std::vector<std::pair<std::string, std::string>>;

// The replacement tables (built once, shared read-only).
const ReplacementTable& EXACT_REPLACEMENTS();
const ReplacementTable& STRING_REPLACEMENTS();
const ReplacementTable& REGEX_REPLACEMENTS();
const ReplacementTable& OPTSIG_STRING_REPLACEMENTS();
const ReplacementTable& OPTSIG_REGEX_REPLACEMENTS();
// Strips leading quote / "\s" / "@" noise for the sort key.
inline constexpr std::string_view kLeadingNoise = R"x(^((\['\"\]|\\s|@)(\{0,1\}\.?|[?*]))+)x";

std::string preprocess_pattern(std::string_view pattern);
std::string compute_sort_key(std::string_view pattern);

}  // namespace signatures::preprocessor
