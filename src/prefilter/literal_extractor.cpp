#include "prefilter/literal_extractor.hpp"

#include <algorithm>
#include <optional>

#include "prefilter/limits.hpp"
#include "signatures/compiler.hpp"
#include "utils/hex.hpp"
#include "utils/text.hpp"

namespace prefilter::literal_extractor {
namespace {

using utils::ascii_lower;
using utils::is_digit;
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Index just past the character class opening at `i` ("["), or nothing when the class cannot
// be delimited with certainty.
std::optional<size_t> class_end(std::string_view s, size_t i) {
  ++i;
  if (i < s.size() && s[i] == '^') ++i;
  if (i < s.size() && s[i] == ']') ++i;  // a leading "]" is a member
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\\') {
      // Quoted text inside a class may hold "]"; too rare to be worth following.
      if (i + 1 >= s.size() || s[i + 1] == 'Q') return std::nullopt;
      i += 2;
      continue;
    }
    if (c == '[' && i + 1 < s.size() && (s[i + 1] == ':' || s[i + 1] == '.' || s[i + 1] == '=')) {
      const size_t close = s.find(std::string{s[i + 1], ']'}, i + 2);
      const size_t bracket = s.find(']', i + 2);
      if (close != std::string_view::npos && close < bracket) {
        i = close + 2;
        continue;
      }
      ++i;
      continue;
    }
    if (c == ']') return i + 1;
    ++i;
  }
  return std::nullopt;
}

// A literal set proven necessary for a match (`ok`), or no requirement known.
struct Req {
  bool ok = false;
  std::vector<std::string> lits;  // lower-cased, distinct
};

size_t min_len_of(const Req& r) {
  size_t m = SIZE_MAX;
  for (const auto& l : r.lits) m = std::min(m, l.size());
  return m;
}

// The better of two proven sets: longer shortest literal, then fewer literals.
bool better(const Req& a, const Req& b) {
  if (!b.ok) return a.ok;
  if (!a.ok) return false;
  const size_t ma = min_len_of(a), mb = min_len_of(b);
  if (ma != mb) return ma > mb;
  return a.lits.size() < b.lits.size();
}

Req union_of(std::vector<Req>& branches) {
  Req out;
  std::unordered_set<std::string> seen;
  for (auto& b : branches) {
    if (!b.ok) return Req{};
    for (auto& l : b.lits) {
      if (seen.insert(l).second) out.lits.push_back(std::move(l));
    }
    if (out.lits.size() > limits::kMaxAlternatives) return Req{};
  }
  out.ok = !out.lits.empty();
  return out;
}

// One pass over an expression body. Anything it does not understand sets `bail`, and the
// caller then takes no literal at all.
class Parser {
 public:
  Parser(std::string_view s, size_t min_len) : s_(s), min_len_(min_len) {}

  // Alternatives up to ")" or the end.
  Req alternation(size_t depth) {
    std::vector<Req> branches;
    branches.push_back(sequence(depth));
    while (!bail_ && i_ < s_.size() && s_[i_] == '|') {
      ++i_;
      branches.push_back(sequence(depth));
    }
    if (bail_) return Req{};
    if (branches.size() == 1) return std::move(branches[0]);
    return union_of(branches);
  }

  bool done() const { return !bail_ && i_ == s_.size(); }
  size_t branches_at_top() const { return top_branches_; }

 private:
  enum class Quant { None, Optional, Repeat };

  // A quantifier at the cursor (with its lazy or possessive suffix), consumed.
  Quant quantifier() {
    if (i_ >= s_.size()) return Quant::None;
    Quant q = Quant::None;
    const char c = s_[i_];
    if (c == '*' || c == '?') {
      q = Quant::Optional;
      ++i_;
    } else if (c == '+') {
      q = Quant::Repeat;
      ++i_;
    } else if (c == '{') {
      size_t j = i_ + 1;
      size_t n_digits = 0;
      bool zero_min = true;
      while (j < s_.size() && is_digit(s_[j])) {
        if (s_[j] != '0') zero_min = false;
        ++j;
        ++n_digits;
      }
      bool comma = false;
      if (j < s_.size() && s_[j] == ',') {
        comma = true;
        ++j;
        while (j < s_.size() && is_digit(s_[j])) ++j;
      }
      if (j < s_.size() && s_[j] == '}' && (n_digits > 0 || comma)) {
        // "{,n}" reads as text in some library versions and as "{0,n}" in others; taking it
        // as optional is right for both.
        q = (n_digits == 0 || zero_min) ? Quant::Optional : Quant::Repeat;
        i_ = j + 1;
      } else {
        return Quant::None;
      }
    } else {
      return Quant::None;
    }
    if (i_ < s_.size() && (s_[i_] == '?' || s_[i_] == '+')) ++i_;
    return q;
  }

  // Literal byte of the escape at the cursor (after the backslash), -1 for an escape that
  // matches something other than one known byte, -2 for one the extractor does not follow.
  int escape() {
    if (i_ >= s_.size()) return -2;
    const char c = s_[i_++];
    switch (c) {
      case 'n':
        return '\n';
      case 'r':
        return '\r';
      case 't':
        return '\t';
      case 'f':
        return '\f';
      case 'e':
        return 0x1B;
      case 'a':
        return 0x07;
      case 'x': {
        if (i_ < s_.size() && s_[i_] == '{') {
          const size_t close = s_.find('}', i_);
          if (close == std::string_view::npos) return -2;
          int v = 0;
          bool good = close > i_ + 1;
          for (size_t k = i_ + 1; k < close; ++k) {
            if (!utils::hex::is_digit(s_[k]) || v > 0xFF) {
              good = false;
              break;
            }
            v = v * 16 + utils::hex::digit_value(s_[k]);
          }
          i_ = close + 1;
          return good && v <= 0xFF ? v : -1;
        }
        int v = 0, n = 0;
        while (n < 2 && i_ < s_.size() && utils::hex::is_digit(s_[i_])) {
          v = v * 16 + utils::hex::digit_value(s_[i_++]);
          ++n;
        }
        return n > 0 ? v : -1;
      }
      case 'c':
        if (i_ >= s_.size()) return -2;
        ++i_;
        return -1;
      case 'p':
      case 'P':
      case 'o':
      case 'g':
      case 'k': {
        if (i_ < s_.size() && (s_[i_] == '{' || s_[i_] == '<' || s_[i_] == '\'')) {
          const char closer = s_[i_] == '{' ? '}' : (s_[i_] == '<' ? '>' : '\'');
          const size_t close = s_.find(closer, i_ + 1);
          if (close == std::string_view::npos) return -2;
          i_ = close + 1;
          return -1;
        }
        if (c == 'p' || c == 'P') {
          if (i_ >= s_.size()) return -2;
          ++i_;
          return -1;
        }
        if (c == 'g') {
          if (i_ < s_.size() && (s_[i_] == '-' || s_[i_] == '+')) ++i_;
          while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
          return -1;
        }
        return -2;
      }
      case 'N':
        return (i_ < s_.size() && s_[i_] == '{') ? -2 : -1;
      case 'Q':
        return -2;
      case 'E':
        return -1;
      case 'd':
      case 'D':
      case 's':
      case 'S':
      case 'w':
      case 'W':
      case 'h':
      case 'H':
      case 'v':
      case 'V':
      case 'R':
      case 'X':
      case 'C':
      case 'b':
      case 'B':
      case 'A':
      case 'z':
      case 'Z':
      case 'G':
      case 'K':
        return -1;
      default:
        break;
    }
    if (is_digit(c)) {
      // Back-reference or octal code: either way not followed.
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
      return -1;
    }
    if (is_alnum(c)) return -2;
    return static_cast<unsigned char>(c);
  }

  // The group opening at the cursor ("("): its requirement, or none for look-arounds,
  // conditions, references, comments and option settings.
  Req group(size_t depth) {
    ++i_;
    bool keep = true;
    if (i_ < s_.size() && s_[i_] == '*') {
      bail_ = true;  // verbs such as (*UTF) change how the whole expression reads
      return Req{};
    }
    if (i_ < s_.size() && s_[i_] == '?') {
      ++i_;
      if (i_ >= s_.size()) {
        bail_ = true;
        return Req{};
      }
      const char k = s_[i_];
      auto skip_to_close = [&]() -> Req {
        const size_t close = s_.find(')', i_);
        if (close == std::string_view::npos)
          bail_ = true;
        else
          i_ = close + 1;
        return Req{};
      };
      auto skip_name = [&](char closer) {
        const size_t close = s_.find(closer, i_);
        if (close == std::string_view::npos)
          bail_ = true;
        else
          i_ = close + 1;
      };
      if (k == ':' || k == '|' || k == '>') {
        ++i_;
      } else if (k == '=' || k == '!') {
        ++i_;
        keep = false;
      } else if (k == '<') {
        if (i_ + 1 < s_.size() && (s_[i_ + 1] == '=' || s_[i_ + 1] == '!')) {
          i_ += 2;
          keep = false;
        } else {
          skip_name('>');
        }
      } else if (k == '\'') {
        ++i_;
        skip_name('\'');
      } else if (k == 'P') {
        if (i_ + 1 < s_.size() && s_[i_ + 1] == '<') {
          i_ += 2;
          skip_name('>');
        } else if (i_ + 1 < s_.size() && (s_[i_ + 1] == '=' || s_[i_ + 1] == '>')) {
          return skip_to_close();
        } else {
          bail_ = true;
        }
      } else if (k == '#') {
        return skip_to_close();
      } else if (k == '(') {
        keep = false;  // a condition: neither branch is certain
      } else if (k == 'R' || k == '&' || k == 'C' || is_digit(k) || k == '+' ||
                 (k == '-' && i_ + 1 < s_.size() && is_digit(s_[i_ + 1]))) {
        return skip_to_close();
      } else {
        // Option letters: "(?i)", "(?-s:...)", "(?^m)".
        size_t j = i_;
        while (j < s_.size() && s_[j] != ')' && s_[j] != ':') {
          const char f = s_[j];
          if (f == 'x' || !(is_alnum(f) || f == '-' || f == '^')) {
            bail_ = true;
            return Req{};
          }
          ++j;
        }
        if (j >= s_.size()) {
          bail_ = true;
          return Req{};
        }
        i_ = j + 1;
        if (s_[j] == ')') return Req{};
      }
      if (bail_) return Req{};
    }
    if (depth + 1 > limits::kMaxGroupDepth) {
      bail_ = true;
      return Req{};
    }
    Req r = alternation(depth + 1);
    if (bail_) return Req{};
    if (i_ >= s_.size() || s_[i_] != ')') {
      bail_ = true;
      return Req{};
    }
    ++i_;
    return keep ? r : Req{};
  }

  Req sequence(size_t depth) {
    if (depth == 0) ++top_branches_;
    std::string run;
    Req best;
    auto flush = [&]() {
      if (run.size() >= min_len_) {
        Req r{true, {ascii_lower(run)}};
        if (better(r, best)) best = std::move(r);
      }
      run.clear();
    };
    // After an atom: an optional quantifier takes the atom's byte back out of the run.
    auto after_atom = [&](bool in_run) {
      const Quant q = quantifier();
      if (q == Quant::None) return;
      if (in_run && q == Quant::Optional && !run.empty()) run.pop_back();
      flush();
    };
    while (!bail_ && i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '|' || c == ')') break;
      if (c == '(') {
        flush();
        Req g = group(depth);
        if (bail_) break;
        const Quant q = quantifier();
        if (q != Quant::Optional && better(g, best)) best = std::move(g);
        continue;
      }
      if (c == '[') {
        flush();
        auto end = class_end(s_, i_);
        if (!end) {
          bail_ = true;
          break;
        }
        i_ = *end;
        after_atom(false);
        continue;
      }
      if (c == '\\') {
        ++i_;
        const int v = escape();
        if (v == -2) {
          bail_ = true;
          break;
        }
        if (v == -1) {
          flush();
          after_atom(false);
          continue;
        }
        run.push_back(static_cast<char>(v));
        after_atom(true);
        continue;
      }
      if (c == '.' || c == '^' || c == '$') {
        flush();
        ++i_;
        after_atom(false);
        continue;
      }
      if (c == '*' || c == '+' || c == '?' || c == '{') {
        // A quantifier without an atom of the run before it, or a "{" read as text: neither
        // adds a byte.
        flush();
        if (quantifier() == Quant::None) ++i_;
        continue;
      }
      run.push_back(c);
      ++i_;
      after_atom(true);
    }
    flush();
    return best;
  }

  std::string_view s_;
  size_t min_len_;
  size_t i_ = 0;
  bool bail_ = false;
  size_t top_branches_ = 0;
};

void sort_longest_first(std::vector<std::string>& v) {
  std::stable_sort(v.begin(), v.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

}  // namespace

std::vector<std::string> extract_literals(std::string_view expression) {
  // Split exactly as the expression compiler does, so that delimiters and option letters
  // never count as literal text.
  const auto s = signatures::compiler::split_expression(expression);
  if (s.options.find('x') != std::string_view::npos) return {};
  Parser p(s.body, kMinLiteralLength);
  Req r = p.alternation(0);
  if (!p.done() || !r.ok) return {};
  sort_longest_first(r.lits);
  return r.lits;
}

std::vector<std::string> extract_literals_core_with_min(std::string_view body, size_t min_len) {
  Parser p(body, min_len);
  Req r = p.alternation(0);
  if (!p.done() || !r.ok || p.branches_at_top() != 1 || r.lits.size() != 1) return {};
  return r.lits;
}

std::vector<std::string_view> split_content_at_pipes(std::string_view body) {
  std::vector<std::string_view> out;
  size_t depth = 0, start = 0, i = 0;
  while (i < body.size()) {
    const char c = body[i];
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == '[') {
      auto end = class_end(body, i);
      if (!end) break;  // the rest is one piece
      i = *end;
      continue;
    }
    if (c == '(')
      ++depth;
    else if (c == ')' && depth > 0)
      --depth;
    else if (c == '|' && depth == 0) {
      out.push_back(body.substr(start, i - start));
      start = i + 1;
    }
    ++i;
  }
  out.push_back(body.substr(start));
  return out;
}

std::vector<std::string> extract_from_branches_recursive(
    const std::vector<std::string_view>& pieces, size_t depth) {
  if (depth >= limits::kMaxGroupDepth) return {};
  std::vector<Req> branches;
  for (auto piece : pieces) {
    Parser p(piece, kMinLiteralLength);
    Req r = p.alternation(depth);
    if (!p.done() || !r.ok) return {};
    branches.push_back(std::move(r));
  }
  Req u = union_of(branches);
  if (!u.ok) return {};
  sort_longest_first(u.lits);
  return u.lits;
}

void flush_literal_min(std::string& current, std::vector<std::string>& result,
                       std::unordered_set<std::string>& seen, size_t min_len) {
  if (current.size() >= min_len) {
    std::string l = ascii_lower(current);
    if (seen.insert(l).second) result.push_back(std::move(l));
  }
  current.clear();
}

}  // namespace prefilter::literal_extractor
