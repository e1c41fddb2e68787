/*
 * Applies search and replacement pairs to a subject one after another, each pair working on the
 * result of the one before, so text put in by an early pair can be changed by a later one. Within
 * one pair the scan steps over what it replaced and does not read the inserted text. A tick that
 * returns false, or a result above max_size, ends the work with a ReplaceStop instead of a string.
 */
#include "php_vm/evaluator/intrinsics/str_replace.hpp"

namespace php_vm::evaluator::intrinsics {

std::string_view ReplacePairs::replacement_for(size_t i) const noexcept {
  // A single replacement serves every index; otherwise a search with no partner gets empty text,
  // which deletes its matches.
  if (one_replacement) return replacements.empty() ? std::string_view() : replacements.front();
  return i < replacements.size() ? std::string_view(replacements[i]) : std::string_view();
}

namespace {

unsigned char fold(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Needs pos + needle.size() <= s.size(), because the folding loop indexes s unchecked; the scan
// condition in replace_pairs ensures it.
bool matches_at(std::string_view s, size_t pos, std::string_view needle, CaseMode mode) noexcept {
  if (mode == CaseMode::kExact) return s.compare(pos, needle.size(), needle) == 0;
  for (size_t k = 0; k < needle.size(); ++k) {
    if (fold(static_cast<unsigned char>(s[pos + k])) !=
        fold(static_cast<unsigned char>(needle[k]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::expected<std::string, ReplaceStop> replace_pairs(std::string_view subject,
                                                      const ReplacePairs& pairs, CaseMode mode,
                                                      size_t max_size, const TickFn& tick) {
  std::string current(subject);
  std::string out;
  for (size_t i = 0; i < pairs.searches.size(); ++i) {
    if (!tick()) return std::unexpected(ReplaceStop{ReplaceStop::Kind::kTick, 0});
    const std::string& needle = pairs.searches[i];
    // An empty needle would match without moving pos and so loop on the spot.
    if (needle.empty() || needle.size() > current.size()) continue;
    const std::string_view repl = pairs.replacement_for(i);
    out.clear();
    size_t pos = 0;
    size_t copied = 0;  // start of the bytes not yet appended
    bool changed = false;
    // Appends are checked before they happen, so a growing replacement never allocates past
    // the limit.
    auto append = [&](std::string_view piece) -> bool {
      if (out.size() + piece.size() > max_size) return false;
      out.append(piece);
      return true;
    };
    while (pos + needle.size() <= current.size()) {
      if (matches_at(current, pos, needle, mode)) {
        if (!append(std::string_view(current).substr(copied, pos - copied)) || !append(repl)) {
          return std::unexpected(
              ReplaceStop{ReplaceStop::Kind::kTooLarge, out.size() + (pos - copied) + repl.size()});
        }
        // Matches do not overlap: replacing "aa" by "b" in "aaa" matches at 0, moves pos to 2 and
        // stops, and the rest "a" gives "ba".
        pos += needle.size();
        copied = pos;
        changed = true;
      } else {
        ++pos;
      }
    }
    if (!changed) continue;
    const std::string_view rest = std::string_view(current).substr(copied);
    if (!append(rest)) {
      return std::unexpected(ReplaceStop{ReplaceStop::Kind::kTooLarge, out.size() + rest.size()});
    }
    current.swap(out);
  }
  // A subject that no pair changed never went through append, so its size is checked only here.
  if (current.size() > max_size) {
    return std::unexpected(ReplaceStop{ReplaceStop::Kind::kTooLarge, current.size()});
  }
  return current;
}

}  // namespace php_vm::evaluator::intrinsics
