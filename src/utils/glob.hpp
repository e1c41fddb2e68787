// One small glob matcher serving three dialects, chosen by GlobOptions:
//  - file-system expansion of scan targets: one path component at a time, '*', '?' and
//    '[...]' never match '/', wildcards match names that begin with '.';
//  - whole-path glob sets of the file filter: '*' matches across '/', "**" spans whole
//    components, '{a,b}' alternatives, backslash escapes;
//  - the host filter lists' watched patterns: '*' and '?' match '/', no alternatives and no
//    escapes.
// All dialects are case-sensitive and support negated classes ("[!...]" or "[^...]").
// Matching is an NFA simulation over the text's characters (UTF-8 sequences count as one
// character, invalid bytes as one each), so its cost is bounded by pattern size times text
// length whatever the input. A compiled Glob is immutable and safe to share between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace utils::glob {

// Bounds on hostile patterns: characters of a pattern, nesting of '{...}'.
inline constexpr size_t kMaxPatternLength = 4096;
inline constexpr int kMaxAlternativeDepth = 8;

struct GlobOptions {
  bool literal_separator = false;  // '*', '?' and classes never match '/'
  bool alternatives = false;       // '{a,b}'
  bool escapes = false;            // '\' takes the next character literally
};

inline constexpr GlobOptions kFileSystem{true, false, false};
inline constexpr GlobOptions kWholePath{false, true, true};
inline constexpr GlobOptions kHostList{false, false, false};

// A pattern that does not compile; the message reads e.g. "unclosed character class at 3".
class Glob {
 public:
  [[nodiscard]] static std::expected<Glob, utils::Error> compile(std::string_view pattern,
                                                                 GlobOptions options);

  bool matches(std::string_view text) const;
  const std::string& pattern() const noexcept { return pattern_; }

  // One transition of the automaton (public for the implementation's helpers only).
  struct Edge {
    enum class Kind : uint8_t { Char, Any, AnyInclSep, Class } kind;
    char32_t ch = 0;        // Kind::Char
    uint32_t class_id = 0;  // Kind::Class: index into classes_
    int target = 0;
  };
  struct State {
    std::vector<Edge> edges;
    std::vector<int> eps;
  };
  struct CharClass {
    std::vector<std::pair<char32_t, char32_t>> ranges;
    bool negated = false;
  };

 private:
  friend class Builder;
  Glob() = default;

  std::string pattern_;
  GlobOptions options_;
  std::vector<State> states_;
  std::vector<CharClass> classes_;
  int start_ = 0;
  int accept_ = 0;
  std::string required_;  // literal text every match contains (may be empty)
};

// Patterns tried in order; matches when any does.
class GlobSet {
 public:
  void add(Glob glob) { globs_.push_back(std::move(glob)); }
  bool matches(std::string_view text) const;
  bool empty() const noexcept { return globs_.empty(); }
  size_t size() const noexcept { return globs_.size(); }

 private:
  std::vector<Glob> globs_;
};

// True when `text` holds '*', '?' or '[' (the file-system dialect's pattern characters).
bool has_wildcard(std::string_view text) noexcept;

// A directory that could not be read during expansion.
struct EntryError {
  std::string path;
  std::string message;  // e.g. "cannot read directory \"/x\": Permission denied"
};

struct Expansion {
  std::vector<std::string> paths;  // existing paths matching the pattern, per directory sorted
  std::vector<EntryError> errors;
};

// Expands a file-system pattern (kFileSystem dialect). Absolute patterns give absolute paths,
// relative ones paths relative to the working directory. Fails only when a component does not
// compile.
[[nodiscard]] std::expected<Expansion, utils::Error> expand(std::string_view pattern);

}  // namespace utils::glob
