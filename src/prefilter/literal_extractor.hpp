// Required literals of a signature expression, for the literal prefilter.
//
// The contract is one-sided: when extract_literals returns a non-empty list, every text the
// expression can match contains at least one of the listed strings (compared ASCII-caseless).
// Whatever the extractor cannot prove yields the empty list, and the prefilter then always
// tries the expression. Pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace prefilter::literal_extractor {

// Minimum literal length in bytes; every caller passes this.
inline constexpr size_t kMinLiteralLength = 4;

// Literals of an expression as stored for a signature ("~body~flags" with the delimiters the
// expression compiler accepts, or bare): ASCII lower-cased, without duplicates; empty when no
// literal set is provably required.
std::vector<std::string> extract_literals(std::string_view expression);

// The longest required literal (at least `min_len` bytes) of a body that has no alternative
// at its top level; empty otherwise.
std::vector<std::string> extract_literals_core_with_min(std::string_view body, size_t min_len);

// Top-level alternatives of a body, in order (always at least one).
std::vector<std::string_view> split_content_at_pipes(std::string_view body);

// One required literal set for a list of alternatives: the union of each alternative's set,
// or empty when any alternative has none or the union exceeds 50 literals. `depth` counts the
// groups already descended (nesting deeper than the extractor's limit gives nothing).
std::vector<std::string> extract_from_branches_recursive(
    const std::vector<std::string_view>& pieces, size_t depth);

// Moves `current` into `result` (lower-cased) when it has at least `min_len` bytes and was not
// returned before; always empties `current`.
void flush_literal_min(std::string& current, std::vector<std::string>& result,
                       std::unordered_set<std::string>& seen, size_t min_len);

}  // namespace prefilter::literal_extractor
