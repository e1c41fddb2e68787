/*
 * Shortens a list of regular expressions by factoring out leading syntax that neighbours share.
 * The list is sorted by lower-case text so that candidates sit side by side. It is then swept once
 * per configured prefix length, each sweep working on the previous one's output. A sweep cuts a
 * prefix off the current head, gathers the following entries that start with it and has the group
 * packed into size-limited alternations. Group counts taken from prefix and suffixes drive the
 * renumbering of back-references. A refused compile restarts the whole group with half the size
 * limit, down to a floor where the originals are returned.
 */
#include "signatures/pattern_merger.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "pcre2_utils/pcre2_utils.hpp"
#include "signatures/limits.hpp"
#include "signatures/text.hpp"
#include "utils/text.hpp"

namespace signatures::pattern_merger {
namespace {

// Byte length of the character starting at `i` (1 for ASCII and stray bytes).
size_t char_len(std::string_view s, size_t i) noexcept {
  const auto b = static_cast<uint8_t>(s[i]);
  size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  // A sequence cut off by the end of the text counts as a single byte, so a caller advancing by
  // the result never passes the end.
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

bool is_octal(char c) noexcept { return c >= '0' && c <= '7'; }

// Folding only ASCII letters keeps byte lengths equal, so the prefix's length is also the right
// place to cut a string that matches.
bool ascii_iequal_prefix(std::string_view s, std::string_view prefix) noexcept {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
    if (a != b) return false;
  }
  return true;
}

bool test_compiles(const std::string& pattern) {
  return pcre2_utils::Pcre2Code::create(pattern, true, true, true, false).has_value();
}

// Each key is computed once and carries its original index, so the strings themselves move only
// after sorting. Entries with equal keys keep their relative order.
void stable_sort_lower(std::vector<std::string>& list) {
  std::vector<std::pair<std::string, size_t>> keyed;
  keyed.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i)
    keyed.emplace_back(utils::to_lower_unicode(list[i], utils::LowerCase::kFull), i);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(list.size());
  for (auto& k : keyed) out.push_back(std::move(list[k.second]));
  list = std::move(out);
}

}  // namespace

// The text between the braces is not checked, and an opening brace without a closing one yields no
// quantifier. A trailing '?' or '+' belongs to the quantifier: at position 1 of "a{2,3}?" the
// length is 6.
std::pair<std::string, size_t> extract_quantifier(std::string_view text, size_t pos) {
  if (pos >= text.size()) return {"", 0};
  const char c = text[pos];
  if (c == '*' || c == '+' || c == '?') {
    if (pos + 1 < text.size() && (text[pos + 1] == '?' || text[pos + 1] == '+')) {
      return {std::string(text.substr(pos, 2)), 2};
    }
    return {std::string(1, c), 1};
  }
  if (c == '{') {
    const size_t close = text.find('}', pos + 1);
    if (close == std::string_view::npos) return {"", 0};
    size_t end = close + 1;
    if (end < text.size() && (text[end] == '?' || text[end] == '+')) ++end;
    return {std::string(text.substr(pos, end - pos)), end - pos};
  }
  return {"", 0};
}

// The result is an unchanged leading slice of the input, cut only between units: two units of
// "a+(b|c)d" give "a+(b|c)". Text with fewer units comes back whole.
std::string prefix_units(std::string_view s, size_t units) {
  size_t i = 0;
  size_t copied = 0;
  const size_t n = s.size();
  // Copies a backslash and the character after it (or the backslash alone at the end).
  auto escape_pair = [&](size_t& p) {
    ++p;
    if (p < n) p += char_len(s, p);
  };
  while (copied < units && i < n) {
    const char c = s[i];
    if (c == '(') {
      ++i;
      size_t depth = 1;
      while (i < n && depth > 0) {
        const char d = s[i];
        if (d == '(') {
          ++depth;
          ++i;
        } else if (d == ')') {
          --depth;
          ++i;
        } else if (d == '[') {
          // Parentheses inside a character class are literal, so the class is skipped here without
          // touching the depth.
          ++i;
          while (i < n) {
            if (s[i] == '\\') {
              escape_pair(i);
            } else if (s[i] == ']') {
              ++i;
              break;
            } else {
              i += char_len(s, i);
            }
          }
        } else if (d == '\\') {
          escape_pair(i);
        } else {
          i += char_len(s, i);
        }
      }
    } else if (c == '[') {
      ++i;
      if (i < n && s[i] == '^') ++i;
      // A ']' directly after '[' or '[^' is a literal member of the class, so "[]a]" is one unit.
      if (i < n && s[i] == ']') ++i;
      while (i < n) {
        if (s[i] == '\\') {
          escape_pair(i);
        } else if (s[i] == ']') {
          ++i;
          break;
        } else {
          i += char_len(s, i);
        }
      }
    } else if (c == '\\') {
      ++i;
      if (i < n) {
        const char e = s[i];
        i += char_len(s, i);
        if (is_octal(e)) {
          // Up to two further octal digits stay with the escape, so the first unit of "\101b" is
          // "\101".
          for (int k = 0; k < 2; ++k) {
            if (i + 1 < n && is_octal(s[i])) {
              ++i;
            } else {
              break;
            }
          }
        }
      }
    } else {
      i += char_len(s, i);
    }
    // The quantifier must stay with its atom. Otherwise the suffix would begin with a quantifier
    // that has nothing to repeat once it stands inside the alternation.
    if (i < n) i += extract_quantifier(s, i).second;
    ++copied;
  }
  return std::string(s.substr(0, i));
}

// Escaped parentheses and those inside classes are skipped. "(a)[(](?:b)\((?<n>c)" gives 2: the
// first group and the named one.
size_t count_groups(std::string_view s) {
  size_t count = 0;
  bool escaped = false;
  bool in_class = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (escaped) {
      escaped = false;
      continue;
    }
    if (c == '\\') {
      escaped = true;
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      continue;
    }
    if (c == '[') {
      in_class = true;
      continue;
    }
    if (c != '(') continue;
    if (i + 1 < s.size() && s[i + 1] == '?') {
      if (i + 2 < s.size()) {
        const char k = s[i + 2];
        if (k == '!' || k == '#' || k == ':' || k == '=' || k == '>') continue;
        // "(?<" opens a lookbehind when '!' or '=' follows and a named group otherwise, and the
        // named group does take a number.
        if (k == '<' && i + 3 < s.size() && (s[i + 3] == '!' || s[i + 3] == '=')) continue;
      }
    }
    ++count;
  }
  return count;
}

// Only references to the suffix's own groups move. With one prefix group and two groups already
// placed, "(c)\2" becomes "(c)\3", since 2 - 1 + 2 = 3. References into the prefix keep their
// number because the prefix still comes first.
std::string recalculate_backrefs(std::string_view s, size_t prefix_groups, size_t offset,
                                 size_t own_groups, bool keep) {
  if (keep) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\\') {
      out.push_back(s[i++]);
      continue;
    }
    if (i + 1 >= s.size()) {
      out.push_back('\\');
      ++i;
      continue;
    }
    const char d = s[i + 1];
    // Other escapes are copied as a pair, so the second backslash of an escaped backslash is not
    // taken for the start of a reference.
    if (d < '1' || d > '9') {
      out.push_back('\\');
      out.push_back(d);
      i += 2;
      continue;
    }
    size_t j = i + 1;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    const std::string_view digits = s.substr(i + 1, j - i - 1);
    uint64_t k = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), k);
    // A number too large for 64 bits fails to parse and is copied through as written.
    if (ec == std::errc() && k > prefix_groups && k <= prefix_groups + own_groups) {
      out += '\\';
      out += std::to_string(k - prefix_groups + offset);
    } else {
      out.append(s.substr(i, j - i));
    }
    i = j;
  }
  return out;
}

// "ab" with "c" and "d" gives "ab(?:c|d)". The wrapper does not capture, so it shifts no group
// numbers.
std::optional<std::string> build_merged_pattern(std::string_view prefix,
                                                const std::vector<std::string>& alternatives) {
  if (alternatives.empty()) return std::nullopt;
  std::string out(prefix);
  if (alternatives.size() == 1) return out + alternatives[0];
  out += "(?:";
  for (size_t i = 0; i < alternatives.size(); ++i) {
    if (i > 0) out += '|';
    out += alternatives[i];
  }
  out += ')';
  return out;
}

// Every member must start with as many bytes as the prefix has, because suffixes are cut by length
// alone.
std::vector<std::string> merge_group_with_limit(const std::vector<std::string>& patterns,
                                                const std::vector<size_t>& group,
                                                std::string_view prefix, size_t limit) {
  // Halving the limit on each refusal is a loop rather than recursion.
  while (true) {
    const size_t prefix_groups = count_groups(prefix);
    const size_t plen = prefix.size();
    std::vector<std::string> result;
    std::vector<std::string> bucket;
    // Counts the prefix once plus each suffix in the bucket: "abcde" and "abcf" under "abc" come
    // to 3 + 2 + 1 = 6.
    size_t bucket_len = plen;
    size_t offset = 0;
    bool first = true;
    bool refused = false;

    auto flush = [&]() {
      auto merged = build_merged_pattern(prefix, bucket);
      bucket.clear();
      if (!merged) return;
      if (test_compiles(*merged)) {
        result.push_back(std::move(*merged));
      } else {
        refused = true;
      }
    };

    for (size_t m : group) {
      const std::string& member = patterns[m];
      // An oversized member passes through untouched and leaves the bucket, the offset and the
      // first flag as they were.
      if (member.size() > limit) {
        result.push_back(member);
        continue;
      }
      const std::string_view suffix = std::string_view(member).substr(plen);
      // The first count includes the prefix's groups, so the offset afterwards covers every group
      // placed so far, which the renumbering relies on.
      const size_t g = first ? count_groups(member) : count_groups(suffix);
      const size_t new_len = bucket_len + suffix.size();
      std::string alt = (first || new_len > limit)
                            ? std::string(suffix)
                            : recalculate_backrefs(suffix, prefix_groups, offset, g, false);
      if (new_len > limit) {
        flush();
        if (refused) break;
        // The member that opens a new bucket keeps its own numbering, as it directly follows a
        // fresh copy of the prefix. The length and offset restart from it.
        bucket.push_back(std::move(alt));
        bucket_len = member.size();
        offset = prefix_groups + g;
      } else {
        bucket.push_back(std::move(alt));
        bucket_len = new_len;
        offset += g;
      }
      first = false;
    }
    if (!refused && !bucket.empty()) flush();
    if (!refused) return result;
    // Results gathered so far are dropped and the group is repacked into smaller buckets. The
    // limit shrinks each time, so the loop ends at the latest by returning the originals.
    if (limit > limits::kMergeMinLimit) {
      limit /= 2;
      continue;
    }
    std::vector<std::string> unmerged;
    unmerged.reserve(group.size());
    for (size_t m : group) unmerged.push_back(patterns[m]);
    return unmerged;
  }
}

void opt_merge_prefixes(std::vector<std::string>& patterns) {
  if (patterns.empty()) return;
  stable_sort_lower(patterns);
  // Merged expressions from one pass can be merged again in the next. The list is not sorted again
  // between passes.
  for (size_t units : limits::kMergePrefixLengths) {
    std::vector<std::string> next;
    next.reserve(patterns.size());
    size_t i = 0;
    while (i < patterns.size()) {
      const std::string& head = patterns[i];
      const std::string prefix = prefix_units(head, units);
      const size_t plen = prefix.size();
      // A head with nothing after the prefix would add an empty alternative, so it is kept as it
      // is.
      if (prefix.empty() || head.size() <= plen) {
        next.push_back(head);
        ++i;
        continue;
      }
      const std::string prefix_lower = utils::to_lower_unicode(prefix, utils::LowerCase::kFull);
      std::vector<size_t> group{i};
      std::vector<size_t> aside;
      size_t j = i + 1;
      for (; j < patterns.size(); ++j) {
        const std::string& cand = patterns[j];
        // The cut must also fall on a character boundary, hence the test for a UTF-8 continuation
        // byte.
        if (cand.size() > plen && ascii_iequal_prefix(cand, prefix) &&
            (static_cast<uint8_t>(cand[plen]) & 0xC0) != 0x80) {
          const char c = cand[plen];
          // A quantifier here would bind to the last atom of the prefix, so "abc*d" cannot share
          // "abc" and is set aside.
          if (c == '*' || c == '+' || c == '?' || c == '{') {
            aside.push_back(j);
          } else {
            group.push_back(j);
          }
        } else if (utils::to_lower_unicode(cand, utils::LowerCase::kFull)
                       .starts_with(prefix_lower)) {
          // Entries that match only under full Unicode lower-casing may differ in byte length, so
          // they are not cut. Setting them aside instead of stopping lets the run continue past
          // them.
          aside.push_back(j);
        } else {
          break;
        }
      }
      if (group.size() >= 2) {
        for (auto& merged :
             merge_group_with_limit(patterns, group, prefix, limits::kMergeStartLimit)) {
          next.push_back(std::move(merged));
        }
      } else {
        next.push_back(head);
      }
      // Set-aside entries follow the group's output and are not tried again as heads in this pass.
      for (size_t a : aside) next.push_back(patterns[a]);
      i = j;
    }
    patterns = std::move(next);
  }
}

}  // namespace signatures::pattern_merger
