/*
 * Splits a PHP pattern into body and modifiers, fills replacement templates, and runs the loop
 * that rewrites a subject match by match. The loop knows nothing of templates: it passes the group
 * texts to a callback, which appends to the output, and asks a tick callback whether to go on.
 * Sizes are checked as the output is built. Some endings keep the text produced so far and add the
 * untouched rest, while a refused callback or an oversized result discards it.
 */
#include "php_vm_evaluator_intrinsics/preg_replace.hpp"

#include "php_vm_evaluator_intrinsics/limits.hpp"

namespace php_vm::evaluator::intrinsics {

std::optional<PhpRegex> strip_php_regex(std::string_view pattern) noexcept {
  if (pattern.empty()) return std::nullopt;
  char closer = 0;
  switch (pattern[0]) {
    case '!':
    case '#':
    case '%':
    case '/':
    case '_':
    case '~':
    case '@':
      closer = pattern[0];
      break;
    case '(':
      closer = ')';
      break;
    case '[':
      closer = ']';
      break;
    case '{':
      closer = '}';
      break;
    default:
      return std::nullopt;
  }
  const size_t end = pattern.rfind(closer);
  // For a pattern such as "/" the search finds the opener itself at 0, which means there is no
  // closer. In "/a/b/e" the last slash is at 4, so the body is "a/b" and the modifiers are "e".
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  return PhpRegex{pattern.substr(1, end - 1), pattern.substr(end + 1)};
}

RegexModifiers read_modifiers(std::string_view modifiers) noexcept {
  RegexModifiers m;
  for (char c : modifiers) {
    if (c == 'i') m.caseless = true;
    if (c == 'm') m.multiline = true;
    if (c == 's') m.dotall = true;
    if (c == 'e') m.eval = true;
  }
  return m;
}

namespace {

// Replaces every occurrence of `needle` (two bytes) by `with`; false when too large.
bool replace_all_checked(std::string& text, std::string_view needle, std::string_view with,
                         size_t max_size) {
  size_t pos = text.find(needle);
  // The text is returned unchanged without a size check, so the caller must have checked its
  // length beforehand.
  if (pos == std::string::npos) return true;
  std::string out;
  size_t copied = 0;
  while (pos != std::string::npos) {
    const size_t grow = (pos - copied) + with.size();
    // The size is tested before anything is appended. For "$1$1" with a three-byte group and a
    // limit of 5, the first step reaches 3 and the second would reach 6, so the call fails with
    // the text still unchanged.
    if (out.size() + grow > max_size) return false;
    out.append(text, copied, pos - copied);
    out.append(with);
    copied = pos + needle.size();
    // The search goes on in the old text after the needle, so inserted bytes are not scanned again
    // within this pass.
    pos = text.find(needle, copied);
  }
  if (out.size() + (text.size() - copied) > max_size) return false;
  out.append(text, copied, std::string::npos);
  text.swap(out);
  return true;
}

}  // namespace

std::optional<std::string> expand_backreferences(std::string_view replacement,
                                                 const GroupBytes& groups, size_t max_size) {
  std::string text(replacement);
  if (text.size() > max_size) return std::nullopt;
  // Only single digits are references: "$10" with group 1 "a" becomes "a0". The descending order
  // matters, because a reference brought in by a group's text is still expanded when its number is
  // lower.
  for (int n = 9; n >= 0; --n) {
    std::string_view group;
    if (static_cast<size_t>(n) < groups.size() && groups[n]) group = *groups[n];
    const char digit = static_cast<char>('0' + n);
    const char dollar[2] = {'$', digit};
    const char backslash[2] = {'\\', digit};
    if (!replace_all_checked(text, std::string_view(dollar, 2), group, max_size)) {
      return std::nullopt;
    }
    if (!replace_all_checked(text, std::string_view(backslash, 2), group, max_size)) {
      return std::nullopt;
    }
  }
  return text;
}

std::expected<std::string, PregStop> preg_replace_loop(const pcre2_utils::Pcre2Code& code,
                                                       pcre2_utils::Pcre2MatchContext& ctx,
                                                       std::string_view subject,
                                                       const PregLoopConfig& config,
                                                       const PregTickFn& tick,
                                                       const PregReplaceFn& replace) {
  const size_t len = subject.size();
  size_t pos = 0;
  size_t count = 0;
  std::string out;
  // Reads the output size at the moment of the call, so the reported size covers what has been
  // appended so far plus the piece that did not fit.
  auto too_large = [&](size_t extra) {
    return std::unexpected(PregStop{PregStop::Kind::kTooLarge, out.size() + extra});
  };
  GroupBytes groups;
  while (true) {
    auto found = config.deadline
                     ? code.captures_with_offsets_until(subject, pos, ctx, *config.deadline)
                     : code.captures_with_offsets_at(subject, pos, ctx);
    // A failed search may mean that the deadline ended it, so the tick decides between stopping
    // with an error and the quiet end below.
    if (!found && config.deadline && !tick()) {
      return std::unexpected(PregStop{PregStop::Kind::kHook, 0});
    }
    if (!found || !*found) break;
    // The cap is tested after a match is found but before its tick, so the match beyond the cap
    // costs no tick and stays in the copied rest.
    if (count == config.max_replacements) break;
    if (!tick()) return std::unexpected(PregStop{PregStop::Kind::kHook, 0});
    const auto& offsets = (*found)->offsets;
    if (offsets.empty() || !offsets[0]) break;
    const auto [start, end] = *offsets[0];
    // A match that begins before the search position (possible with \K) cannot be spliced.
    if (start < pos || end < start) break;
    groups.clear();
    for (const auto& o : offsets) {
      if (o) {
        groups.emplace_back(subject.substr(o->first, o->second - o->first));
      } else {
        groups.emplace_back(std::nullopt);
      }
    }
    if (out.size() + (start - pos) > config.max_size) return too_large(start - pos);
    out.append(subject.substr(pos, start - pos));
    if (!replace(groups, out)) return std::unexpected(PregStop{PregStop::Kind::kHook, 0});
    // The callback appends directly to the output, so its share can only be measured afterwards.
    if (out.size() > config.max_size) return too_large(0);
    pos = end;
    // Searching again from the same position would find the same empty match forever. For "x*" on
    // "ab" with "R", each empty match is followed by one copied byte, giving "RaRb".
    if (start == end) {
      if (end >= len) break;
      if (out.size() + 1 > config.max_size) return too_large(1);
      out.push_back(subject[end]);
      pos = end + 1;
    }
    if (pos >= len) break;
    if (config.tick_twice && !tick()) return std::unexpected(PregStop{PregStop::Kind::kHook, 0});
    ++count;
  }
  // Reached by each quiet ending, so a cap, a failed search or no match leaves the remaining bytes
  // as they were.
  if (pos < len) {
    if (out.size() + (len - pos) > config.max_size) return too_large(len - pos);
    out.append(subject.substr(pos));
  }
  return out;
}

std::optional<pcre2_utils::Pcre2MatchContext> make_preg_context() {
  // With these limits a runaway pattern ends in a matching error, which the loop treats as the end
  // of the matches.
  auto ctx =
      pcre2_utils::Pcre2MatchContext::try_new(limits::kPregMatchLimit, limits::kPregDepthLimit);
  if (!ctx) return std::nullopt;
  return std::move(*ctx);
}

}  // namespace php_vm::evaluator::intrinsics
