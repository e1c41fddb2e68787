// The white-space folds of the normalisation passes read byte by byte, the way their rules are
// stated, for the tests that hold the passes' faster loops against the rule over random texts.
#pragma once

#include <string>
#include <string_view>

namespace test_support {

struct FoldRule {
  // A run leaves nothing after one of these bytes (the output's last byte)...
  std::string_view drop_after;
  // ...or before one of these (the byte right after the run).
  std::string_view drop_before;
  // A run is any mix of white space and at signs, not white space and then at signs.
  bool at_signs_mixed = false;
  // A run at the very first byte leaves nothing.
  bool drop_leading_run = false;
};

// At signs dropped; every run of ASCII white space (with its at signs) one space, or nothing
// where the rule says.
inline std::string fold_by_byte_rule(std::string_view s, const FoldRule& rule) {
  auto space = [](char c) { return (c >= 9 && c <= 13) || c == ' '; };
  auto in = [](std::string_view set, char c) { return set.find(c) != std::string_view::npos; };
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '@') {
      ++i;
    } else if (!space(s[i])) {
      out += s[i++];
    } else {
      std::size_t j = i;
      if (rule.at_signs_mixed) {
        while (j < s.size() && (space(s[j]) || s[j] == '@')) ++j;
      } else {
        while (j < s.size() && space(s[j])) ++j;
        while (j < s.size() && s[j] == '@') ++j;
      }
      const bool drop = (rule.drop_leading_run && i == 0) ||
                        (!out.empty() && in(rule.drop_after, out.back())) ||
                        (j < s.size() && in(rule.drop_before, s[j]));
      if (!drop) out += ' ';
      i = j;
    }
  }
  return out;
}

}  // namespace test_support
