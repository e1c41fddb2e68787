// Prefix merging: runs of expressions sharing a leading piece of syntax become one
// expression "prefix(?:rest1|rest2|...)", with numbered back-references renumbered and every
// merged expression test-compiled. Stateless; runs on the thread that prepares the database.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace signatures::pattern_merger {

// Replaces `patterns` in place by the merged list (sorted in lower-case order first).
void opt_merge_prefixes(std::vector<std::string>& patterns);

// Merges one group (positions into `patterns`, in list order) sharing `prefix`, within
// `limit` bytes per merged expression; returns what replaces the group.
std::vector<std::string> merge_group_with_limit(const std::vector<std::string>& patterns,
                                                const std::vector<size_t>& group,
                                                std::string_view prefix, size_t limit);

std::optional<std::string> build_merged_pattern(std::string_view prefix,
                                                const std::vector<std::string>& alternatives);

// The quantifier starting at byte `pos` of `text` and its length in bytes (0 when none).
std::pair<std::string, size_t> extract_quantifier(std::string_view text, size_t pos);

// The first `units` syntax units (atom plus quantifier) of `text`.
std::string prefix_units(std::string_view text, size_t units);

size_t count_groups(std::string_view text);

std::string recalculate_backrefs(std::string_view text, size_t prefix_groups, size_t offset,
                                 size_t own_groups, bool keep);

}  // namespace signatures::pattern_merger
