/*
 * Compiles glob patterns into a nondeterministic automaton, runs texts through it, and expands
 * patterns against the file system. The builder walks the decoded pattern once, adding states and
 * edges to the Glob, and also collects a literal text that a match must contain. Matching first
 * looks for that literal, then follows all reachable states in step, one character at a time, so
 * it never backtracks. Expansion splits a pattern at slashes and compiles just the components with
 * wildcards, then grows a list of paths component by component, reading directories where a
 * wildcard needs them.
 */
#include "utils/glob.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "utils/text.hpp"

namespace utils::glob {
namespace {

// Decodes UTF-8 into characters; an invalid byte becomes one character of its own, mapped
// above the Unicode range so that it only ever equals the same byte.
void decode_into(std::string_view s, std::vector<char32_t>& out) {
  // Clearing keeps the capacity, so the scratch vector in matches() stops allocating once it has
  // grown. A character takes at least one byte, so the byte count is enough room.
  out.clear();
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t next = i;
    const long cp = decode_utf8_at(s, next);
    if (cp < 0) {
      out.push_back(0x110000 + static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    out.push_back(static_cast<char32_t>(cp));
    i = next;
  }
}

std::vector<char32_t> decode(std::string_view s) {
  std::vector<char32_t> out;
  decode_into(s, out);
  return out;
}

// The reverse of the decoding: a mapped invalid byte goes back to its raw byte, because the
// required literal is searched for in the undecoded text.
void append_unit(std::string& out, char32_t c) {
  if (c >= 0x110000) {
    out += static_cast<char>(c - 0x110000);
  } else {
    utils::append_utf8(out, c);
  }
}

constexpr char32_t kSep = U'/';

}  // namespace

// Builds the automaton by recursive descent over the pattern; recursion is bounded by
// kMaxAlternativeDepth.
class Builder {
 public:
  Builder(Glob& g, std::vector<char32_t> p) : g_(g), p_(std::move(p)) {}

  // The end state is known only after the whole pattern is parsed. The last literal run is still
  // open then, as runs are otherwise closed by the next wildcard or brace, so it is flushed here.
  std::expected<void, utils::Error> run() {
    g_.start_ = new_state();
    auto end = sequence(g_.start_, 0);
    if (!end) return std::unexpected(end.error());
    if (pos_ < p_.size()) return fail("unmatched '}'");
    g_.accept_ = *end;
    flush_run();
    return {};
  }

 private:
  // States are named by index, not by reference: adding one may reallocate the vector.
  int new_state() {
    g_.states_.emplace_back();
    return static_cast<int>(g_.states_.size() - 1);
  }
  void edge(int from, Glob::Edge::Kind kind, int to, char32_t ch = 0, uint32_t cls = 0) {
    g_.states_[from].edges.push_back(Glob::Edge{kind, ch, cls, to});
  }
  void eps(int from, int to) { g_.states_[from].eps.push_back(to); }
  // The position counts decoded characters from 0, not bytes.
  std::unexpected<utils::Error> fail(std::string_view what) const {
    return std::unexpected(utils::Error{fmt::format("{} at {}", what, pos_)});
  }

  // The longest run of literal characters on the top-level path: every match contains it,
  // so matches() can reject most texts with one substring search.
  void flush_run() {
    if (run_.size() > g_.required_.size()) g_.required_ = run_;
    run_.clear();
  }

  bool at_component_start(size_t i) const { return i == 0 || p_[i - 1] == kSep; }

  Glob::Edge::Kind any_kind() const {
    return g_.options_.literal_separator ? Glob::Edge::Kind::Any : Glob::Edge::Kind::AnyInclSep;
  }

  // Parses until the end, or (inside alternatives) until ',' or '}', which stay unread.
  std::expected<int, utils::Error> sequence(int cur, int depth) {
    const bool alts = g_.options_.alternatives;
    while (pos_ < p_.size()) {
      const char32_t c = p_[pos_];
      if (alts && depth > 0 && (c == U',' || c == U'}')) return cur;
      if (alts && c == U'}' && depth == 0) return fail("unmatched '}'");
      const bool literal = !(c == U'*' || c == U'?' || c == U'[' || (alts && c == U'{'));
      // Text inside braces is optional from the whole pattern's view, so it must neither join nor
      // extend a required run. For "ab{c,d}ef" the runs are "ab" and "ef".
      if (!literal || depth > 0) flush_run();
      if (c == U'*') {
        cur = star(cur);
      } else if (c == U'?') {
        const int t = new_state();
        edge(cur, any_kind(), t);
        cur = t;
        ++pos_;
      } else if (c == U'[') {
        auto t = char_class(cur);
        if (!t) return std::unexpected(t.error());
        cur = *t;
      } else if (alts && c == U'{') {
        if (depth + 1 > kMaxAlternativeDepth) return fail("alternatives nested too deeply");
        ++pos_;
        // Each alternative gets its own start state reached from `cur` and an empty step from its
        // end to `join`. In "{a,b}" the first round stops at ',' and goes on, the second stops at
        // '}' and leaves the loop. An empty alternative, as in "{a,}", links its start straight to
        // `join` and so matches nothing or "a".
        const int join = new_state();
        for (;;) {
          const int alt = new_state();
          eps(cur, alt);
          auto end = sequence(alt, depth + 1);
          if (!end) return std::unexpected(end.error());
          eps(*end, join);
          if (pos_ >= p_.size()) return fail("unclosed '{'");
          if (p_[pos_++] == U'}') break;
        }
        cur = join;
      } else {
        char32_t lit = c;
        if (g_.options_.escapes && c == U'\\') {
          if (pos_ + 1 >= p_.size()) return fail("dangling '\\'");
          lit = p_[++pos_];
        }
        const int t = new_state();
        edge(cur, Glob::Edge::Kind::Char, t, lit);
        if (depth == 0) append_unit(run_, lit);
        cur = t;
        ++pos_;
      }
    }
    if (depth > 0) return fail("unclosed '{'");
    return cur;
  }

  int star(int cur) {
    const size_t begin = pos_;
    size_t n = 0;
    while (pos_ < p_.size() && p_[pos_] == U'*') {
      ++pos_;
      ++n;
    }
    // Exactly two stars at a component start are special; "***" or "a**" acts as a single star.
    const bool component = n == 2 && at_component_start(begin);
    if (component && pos_ < p_.size() && p_[pos_] == kSep) {
      // "**/": nothing, or any run ending in '/', i.e. zero or more whole components.
      ++pos_;
      const int end = new_state();
      const int loop = new_state();
      eps(cur, end);
      eps(cur, loop);
      edge(loop, Glob::Edge::Kind::AnyInclSep, loop);
      edge(loop, Glob::Edge::Kind::Char, end, kSep);
      return end;
    }
    const int s = new_state();
    eps(cur, s);
    const bool spans = component && pos_ == p_.size();
    edge(s, spans ? Glob::Edge::Kind::AnyInclSep : any_kind(), s);
    return s;
  }

  std::expected<int, utils::Error> char_class(int cur) {
    const size_t open = pos_;
    ++pos_;
    Glob::CharClass cls;
    if (pos_ < p_.size() && (p_[pos_] == U'!' || p_[pos_] == U'^')) {
      cls.negated = true;
      ++pos_;
    }
    // A ']' in first place, also after the negation sign, is a member and not the end: "[]a]"
    // holds ']' and 'a'.
    bool first = true;
    for (;;) {
      if (pos_ >= p_.size()) {
        // Goes back to the '[' so that the error names where the class began.
        pos_ = open;
        return fail("unclosed character class");
      }
      char32_t lo = p_[pos_];
      if (lo == U']' && !first) {
        ++pos_;
        break;
      }
      first = false;
      if (g_.options_.escapes && lo == U'\\' && pos_ + 1 < p_.size()) lo = p_[++pos_];
      ++pos_;
      char32_t hi = lo;
      // A '-' just before the closing ']' is a plain member, so "[a-]" holds 'a' and '-'. A single
      // character is stored as a range from itself to itself.
      if (pos_ + 1 < p_.size() && p_[pos_] == U'-' && p_[pos_ + 1] != U']') {
        hi = p_[pos_ + 1];
        pos_ += 2;
        if (g_.options_.escapes && hi == U'\\' && pos_ < p_.size()) hi = p_[pos_++];
        if (hi < lo) {
          pos_ = open;
          return fail("invalid range in character class");
        }
      }
      cls.ranges.emplace_back(lo, hi);
    }
    g_.classes_.push_back(std::move(cls));
    const int t = new_state();
    edge(cur, Glob::Edge::Kind::Class, t, 0, static_cast<uint32_t>(g_.classes_.size() - 1));
    return t;
  }

  Glob& g_;
  std::vector<char32_t> p_;
  size_t pos_ = 0;
  std::string run_;
};

std::expected<Glob, utils::Error> Glob::compile(std::string_view pattern, GlobOptions options) {
  // Checked before decoding, so an overlong pattern costs no parsing and the state count stays
  // bounded.
  if (pattern.size() > kMaxPatternLength) {
    return std::unexpected(
        utils::Error{fmt::format("pattern longer than {} bytes", kMaxPatternLength)});
  }
  Glob g;
  g.pattern_ = std::string(pattern);
  g.options_ = options;
  Builder b(g, decode(pattern));
  auto ok = b.run();
  if (!ok) return std::unexpected(ok.error());
  return g;
}

// Tracks the set of states reachable after each character. For "*.c" the states are 0 (start), 1
// (the star's loop), 2 (after '.') and 3 (after 'c', accepting). The text "a.c" gives {0,1}, {1},
// {1,2}, {1,3}, and 3 is in the last set, so it matches.
bool Glob::matches(std::string_view text) const {
  if (!required_.empty() && text.find(required_) == std::string_view::npos) return false;
  // Scratch reused across calls on this thread: the file filter matches every walked path.
  thread_local std::vector<char32_t> t;
  thread_local std::vector<char> in_cur, in_next;
  thread_local std::vector<int> cur, next, stack;
  decode_into(text, t);
  const size_t n = states_.size();
  in_cur.assign(n, 0);
  in_next.assign(n, 0);
  cur.clear();
  next.clear();
  stack.clear();
  // Adds a state and whatever its empty steps lead to. The marks keep a state from entering a set
  // twice, which also bounds the work for each character.
  auto add = [&](std::vector<int>& set, std::vector<char>& mark, int s) {
    stack.push_back(s);
    while (!stack.empty()) {
      const int x = stack.back();
      stack.pop_back();
      if (mark[x]) continue;
      mark[x] = 1;
      set.push_back(x);
      for (int e : states_[x].eps) stack.push_back(e);
    }
  };
  add(cur, in_cur, start_);
  for (const char32_t c : t) {
    for (int s : cur) {
      for (const Edge& e : states_[s].edges) {
        bool ok = false;
        switch (e.kind) {
          case Edge::Kind::Char:
            ok = c == e.ch;
            break;
          case Edge::Kind::Any:
            ok = c != kSep;
            break;
          case Edge::Kind::AnyInclSep:
            ok = true;
            break;
          case Edge::Kind::Class: {
            // Holds for negated classes too: "[!a]" does not match '/' when separators are
            // literal.
            if (options_.literal_separator && c == kSep) break;
            const CharClass& cls = classes_[e.class_id];
            bool in = false;
            for (const auto& [lo, hi] : cls.ranges) {
              if (c >= lo && c <= hi) {
                in = true;
                break;
              }
            }
            ok = in != cls.negated;
            break;
          }
        }
        if (ok) add(next, in_next, e.target);
      }
    }
    if (next.empty()) return false;
    // Unmarks only the states that were set, so after the swap `in_next` is all zero again without
    // clearing it whole.
    for (int s : cur) in_cur[s] = 0;
    cur.swap(next);
    in_cur.swap(in_next);
    next.clear();
  }
  return in_cur[accept_] != 0;
}

// An empty set matches nothing.
bool GlobSet::matches(std::string_view text) const {
  for (const Glob& g : globs_) {
    if (g.matches(text)) return true;
  }
  return false;
}

// Braces and backslashes do not count, so expand() takes a component with only those as a plain
// name.
bool has_wildcard(std::string_view text) noexcept {
  return text.find_first_of("*?[") != std::string_view::npos;
}

namespace {

// An empty `dir` stands for the current directory and adds no "./" to the result.
std::string join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// stat() follows symbolic links, so a link to a directory counts as one; a failed call counts as
// no directory.
bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.empty() ? "." : path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::expected<Expansion, utils::Error> expand(std::string_view pattern) {
  struct Component {
    std::string text;
    std::optional<Glob> glob;
  };
  std::vector<Component> components;
  const bool absolute = !pattern.empty() && pattern.front() == '/';
  const bool dirs_only = pattern.size() > 1 && pattern.back() == '/';
  size_t i = 0;
  while (i <= pattern.size()) {
    size_t j = pattern.find('/', i);
    if (j == std::string_view::npos) j = pattern.size();
    std::string_view part = pattern.substr(i, j - i);
    if (!part.empty()) {
      Component c{std::string(part), std::nullopt};
      if (has_wildcard(part)) {
        auto g = Glob::compile(part, kFileSystem);
        if (!g) return std::unexpected(g.error());
        c.glob = std::move(*g);
      }
      components.push_back(std::move(c));
    }
    i = j + 1;
  }

  Expansion out;
  std::vector<std::string> current{absolute ? std::string("/") : std::string()};
  for (const Component& c : components) {
    std::vector<std::string> next;
    if (!c.glob) {
      // Plain names are joined without a look at the disk; a missing one is dropped later, by the
      // directory check or the final lstat().
      for (const auto& p : current) next.push_back(join(p, c.text));
    } else {
      for (const auto& p : current) {
        if (!is_directory(p)) continue;
        const std::string dir = p.empty() ? "." : p;
        DIR* d = ::opendir(dir.c_str());
        if (d == nullptr) {
          out.errors.push_back(EntryError{
              p, fmt::format("cannot read directory {}: {}", quoted(dir), std::strerror(errno))});
          continue;
        }
        std::vector<std::string> names;
        for (;;) {
          // readdir() returns null both at the end and on failure, and only errno tells them
          // apart, so it must be zero beforehand. Names read before a failure are kept.
          errno = 0;
          const dirent* e = ::readdir(d);
          if (e == nullptr) {
            if (errno != 0) {
              out.errors.push_back(EntryError{p, fmt::format("cannot read directory {}: {}",
                                                             quoted(dir), std::strerror(errno))});
            }
            break;
          }
          std::string_view name(e->d_name);
          if (name == "." || name == "..") continue;
          if (c.glob->matches(name)) names.emplace_back(name);
        }
        ::closedir(d);
        // Directory order is unspecified; sorting by bytes makes the result repeatable.
        std::sort(names.begin(), names.end());
        for (const auto& name : names) next.push_back(join(p, name));
      }
    }
    current = std::move(next);
    if (current.empty()) break;
  }
  if (components.empty()) {
    // "/" (or an empty pattern) names the start directory itself.
    if (absolute) out.paths.push_back("/");
    return out;
  }
  for (auto& p : current) {
    struct stat st {};
    // lstat() does not follow links, so a dangling link is still listed, unless a trailing '/'
    // asks for directories.
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (dirs_only && !is_directory(p)) continue;
    out.paths.push_back(std::move(p));
  }
  return out;
}

}  // namespace utils::glob
