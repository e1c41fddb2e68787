// The regular-expression engine of the builtin library and of the interpreter's own
// preg_match / preg_match_all: an automaton engine (no back-references, no look-around)
// whose matching time is linear in the subject, with Perl-style syntax, Unicode classes and
// case folding, and leftmost-first semantics.
//
// Expressions and subjects are UTF-8 text: callers turn PHP byte strings into text with
// to_regex_text first (invalid sequences become U+FFFD), and every offset below is a byte
// offset into that text.
//
// Thread-safety: a compiled Regex is immutable and may be shared; matching allocates only
// the caller's group vector.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace re2 {
class RE2;
}

namespace php_vm::builtins {

// The bare expression of a PHP pattern such as "/abc/i" and whether modifier i was given.
// Delimiters: ! # % / @ _ ~ and the pairs () [] {}; the expression runs to the last closing
// delimiter. Without a known delimiter or a closing one, the whole pattern is the expression.
struct StrippedPattern {
  std::string expression;
  bool case_insensitive = false;
};
StrippedPattern strip_php_regex_delimiters(std::string_view pattern);

namespace regex {

// PHP bytes as matching text: valid UTF-8 unchanged, each invalid sequence as U+FFFD.
std::string to_regex_text(std::string_view bytes);

struct CompileOptions {
  bool case_insensitive = false;
  bool dot_matches_newline = true;
  // Match raw bytes instead of UTF-8 text: every byte of expression and subject is one
  // character (U+0000..U+00FF) and offsets are byte offsets into the raw strings. For
  // callers that match strings which are not UTF-8 without replacing their bytes.
  bool bytes = false;
};

// One group of a match: byte offsets [begin, end) into the subject, or absent when the
// group took no part in the match.
using Group = std::optional<std::pair<std::size_t, std::size_t>>;

class Regex {
 public:
  // Nothing when the expression does not compile: syntax the engine lacks (back-references,
  // look-around, ...), group nesting deeper than 250, more than 100 Unicode property
  // classes, or more than 10 MiB of compiled form.
  [[nodiscard]] static std::optional<Regex> compile(std::string_view expression,
                                                    CompileOptions options);

  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

  // Groups of the expression, the whole match (group 0) included.
  std::size_t group_count() const noexcept;

  // Whether matching over a subject of `subject_len` bytes could take longer than one call
  // may: where its automaton cache runs out, the engine walks every instruction of the
  // program for each byte, so the cost is their product and no deadline interrupts it.
  bool too_costly_for(std::size_t subject_len) const noexcept;

  // Length of the character at subject[i]: 1 in byte mode, else the UTF-8 sequence length
  // (1 for a stray byte). Requires: i < subject.size().
  std::size_t char_length_at(std::string_view subject, std::size_t i) const noexcept;

  // Number of the group called `name`, if the expression has one.
  [[nodiscard]] std::optional<std::size_t> named_group(std::string_view name) const;

  // The leftmost-first match that starts at or after byte `start` of `subject`; `groups`
  // receives group_count() entries. False when there is none (groups then unspecified).
  // Requires: start <= subject.size(), start on a character boundary.
  [[nodiscard]] bool find_at(std::string_view subject, std::size_t start,
                             std::vector<Group>& groups) const;

 private:
  Regex(std::unique_ptr<re2::RE2> re, bool bytes) noexcept;
  std::unique_ptr<re2::RE2> re_;
  bool bytes_ = false;
};

// Walks the successive non-overlapping matches of `re` in `subject` from left to right. An
// empty match right where the previous match ended is skipped (the walk moves on by one
// character), so the walk always ends. `on_match(groups)` returns false to stop early.
template <typename OnMatch>
void for_each_match(const Regex& re, std::string_view subject, OnMatch&& on_match);

template <typename OnMatch>
void for_each_match(const Regex& re, std::string_view subject, OnMatch&& on_match) {
  std::vector<Group> groups;
  std::size_t start = 0;
  std::optional<std::size_t> last_end;
  while (start <= subject.size()) {
    if (!re.find_at(subject, start, groups)) return;
    const auto [b, e] = *groups[0];
    if (b == e && last_end && *last_end == e) {
      if (start >= subject.size()) return;
      start += re.char_length_at(subject, start);
      continue;
    }
    if (!on_match(groups)) return;
    last_end = e;
    if (b == e) {
      if (e >= subject.size()) return;
      start = e + re.char_length_at(subject, e);
    } else {
      start = e;
    }
  }
}

}  // namespace regex
}  // namespace php_vm::builtins
