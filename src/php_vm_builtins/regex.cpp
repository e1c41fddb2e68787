#include "php_vm_builtins/regex.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "php_vm_builtins/limits.hpp"
#include "utils/text.hpp"

namespace php_vm::builtins {

namespace {

// Closing delimiter for each opening one; 0 when the character is no delimiter.
char closing_delimiter(char open) noexcept {
  switch (open) {
    case '!':
    case '#':
    case '%':
    case '/':
    case '@':
    case '_':
    case '~':
      return open;
    case '(':
      return ')';
    case '[':
      return ']';
    case '{':
      return '}';
    default:
      return 0;
  }
}

}  // namespace

StrippedPattern strip_php_regex_delimiters(std::string_view pattern) {
  if (pattern.empty()) return {};
  const char close = closing_delimiter(pattern.front());
  if (close == 0) return {std::string(pattern), false};
  const std::size_t last = pattern.rfind(close);
  if (last == std::string_view::npos || last == 0) return {std::string(pattern), false};
  const std::string_view modifiers = pattern.substr(last + 1);
  return {std::string(pattern.substr(1, last - 1)), modifiers.find('i') != std::string_view::npos};
}

namespace regex {

std::string to_regex_text(std::string_view bytes) {
  if (utils::utf8_valid(bytes)) return std::string(bytes);
  return utils::utf8_lossy(bytes);
}

namespace {

// What the pre-scan of an expression finds: its deepest group nesting, how many Unicode
// property classes (\p, \P) it names, and roughly how large it becomes once its counted
// repetitions are written out (each atom weighs its text length; a{n,m} weighs m times a).
// Escaped parentheses, those inside a character class and those inside \Q...\E do not count
// as groups. Errs on the side of counting: the engine itself rejects whatever this scan
// misreads.
struct ExpressionShape {
  std::size_t nesting = 0;
  std::size_t unicode_classes = 0;
  std::size_t expanded = 0;
};

// The repetition count of a counted repetition {n}, {n,} or {n,m} starting at e[i] == '{'
// (the larger bound, n + 1 for an open one) and the index after it; nothing when the brace
// is a literal.
std::optional<std::pair<std::size_t, std::size_t>> counted_repetition(std::string_view e,
                                                                      std::size_t i) {
  std::size_t j = i + 1;
  auto number = [&](std::size_t& out) {
    const std::size_t from = j;
    out = 0;
    while (j < e.size() && e[j] >= '0' && e[j] <= '9') {
      out = std::min<std::size_t>(out * 10 + static_cast<std::size_t>(e[j] - '0'), 1'000'000);
      ++j;
    }
    return j > from;
  };
  std::size_t low = 0;
  std::size_t high = 0;
  if (!number(low)) return std::nullopt;
  high = low;
  if (j < e.size() && e[j] == ',') {
    ++j;
    if (!number(high)) high = low + 1;
  }
  if (j >= e.size() || e[j] != '}') return std::nullopt;
  return std::pair{std::max(low, high), j + 1};
}

ExpressionShape scan_expression(std::string_view e) noexcept {
  ExpressionShape shape;
  // Per open group: the written-out weight of its content so far and of its last atom.
  struct Level {
    std::size_t sum = 0;
    std::size_t last = 0;
  };
  std::vector<Level> levels(1);
  auto saturate = [](std::size_t a, std::size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; };
  auto atom = [&](std::size_t weight) {
    levels.back().sum = saturate(levels.back().sum, weight);
    levels.back().last = weight;
  };
  std::size_t i = 0;
  auto escape_at = [&](std::size_t at) {
    if (at + 1 < e.size() && (e[at + 1] == 'p' || e[at + 1] == 'P')) ++shape.unicode_classes;
  };
  try {
    while (i < e.size()) {
      const char c = e[i];
      if (c == '\\') {
        const std::size_t from = i;
        if (i + 1 < e.size() && e[i + 1] == 'Q') {
          const std::size_t end = e.find("\\E", i + 2);
          i = end == std::string_view::npos ? e.size() : end + 2;
        } else {
          escape_at(i);
          i += 2;
        }
        atom(std::min(i, e.size()) - from);
        continue;
      }
      if (c == '[') {
        // A class: an optional ^, a leading ] is literal, escapes skip a byte, [:name:] is
        // one item.
        const std::size_t from = i;
        ++i;
        if (i < e.size() && e[i] == '^') ++i;
        if (i < e.size() && e[i] == ']') ++i;
        while (i < e.size() && e[i] != ']') {
          if (e[i] == '\\') {
            escape_at(i);
            i += 2;
          } else if (e[i] == '[' && i + 1 < e.size() && e[i + 1] == ':') {
            const std::size_t end = e.find(":]", i + 2);
            i = end == std::string_view::npos ? i + 1 : end + 2;
          } else {
            ++i;
          }
        }
        ++i;
        atom(std::min(i, e.size()) - from);
        continue;
      }
      if (c == '{') {
        if (const auto rep = counted_repetition(e, i)) {
          Level& l = levels.back();
          const std::size_t extra = l.last > SIZE_MAX / rep->first
                                        ? SIZE_MAX
                                        : l.last * (rep->first > 0 ? rep->first - 1 : 0);
          l.sum = saturate(l.sum, extra);
          l.last = saturate(l.last, extra);
          i = rep->second;
          continue;
        }
      }
      if (c == '(') {
        levels.emplace_back();
        if (levels.size() - 1 > shape.nesting) shape.nesting = levels.size() - 1;
      } else if (c == ')' && levels.size() > 1) {
        const std::size_t group = saturate(levels.back().sum, 2);
        levels.pop_back();
        atom(group);
      } else {
        atom(1);
      }
      ++i;
    }
  } catch (...) {
    shape.expanded = SIZE_MAX;
    return shape;
  }
  while (levels.size() > 1) {
    const std::size_t group = levels.back().sum;
    levels.pop_back();
    atom(group);
  }
  shape.expanded = levels.back().sum;
  return shape;
}

}  // namespace

Regex::Regex(std::unique_ptr<re2::RE2> re, bool bytes) noexcept
    : re_(std::move(re)), bytes_(bytes) {}

std::size_t Regex::char_length_at(std::string_view subject, std::size_t i) const noexcept {
  if (bytes_) return 1;
  const std::size_t n = utils::utf8_sequence_length(subject, i);
  return n == 0 ? 1 : n;
}
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

std::optional<Regex> Regex::compile(std::string_view expression, CompileOptions options) {
  const ExpressionShape shape = scan_expression(expression);
  if (shape.nesting > limits::kRegexMaxNesting) return std::nullopt;
  // The engine builds each Unicode property class from its tables anew, about a
  // millisecond apiece: a pattern of thousands of them would take minutes to refuse.
  if (shape.unicode_classes > limits::kRegexMaxUnicodeClasses) return std::nullopt;
  // The engine writes counted repetitions out before it compiles and before its memory bound
  // applies: a thousand [a-z]{1,1000} cost it a second and hundreds of MiB to refuse.
  if (shape.expanded > limits::kRegexMaxExpandedSize) return std::nullopt;
  re2::RE2::Options opts;
  opts.set_encoding(options.bytes ? re2::RE2::Options::EncodingLatin1
                                  : re2::RE2::Options::EncodingUTF8);
  opts.set_posix_syntax(false);
  opts.set_longest_match(false);
  opts.set_log_errors(false);
  opts.set_max_mem(limits::kRegexMaxMemory);
  opts.set_case_sensitive(!options.case_insensitive);
  opts.set_dot_nl(options.dot_matches_newline);
  opts.set_never_nl(false);
  auto re =
      std::make_unique<re2::RE2>(re2::StringPiece(expression.data(), expression.size()), opts);
  if (!re->ok()) return std::nullopt;
  return Regex(std::move(re), options.bytes);
}

std::size_t Regex::group_count() const noexcept {
  return static_cast<std::size_t>(re_->NumberOfCapturingGroups()) + 1;
}

bool Regex::too_costly_for(std::size_t subject_len) const noexcept {
  const auto program = static_cast<std::uint64_t>(std::max(re_->ProgramSize(), 1));
  return subject_len > limits::kRegexMaxMatchWork / program;
}

std::optional<std::size_t> Regex::named_group(std::string_view name) const {
  const auto& names = re_->NamedCapturingGroups();
  const auto it = names.find(std::string(name));
  if (it == names.end()) return std::nullopt;
  return static_cast<std::size_t>(it->second);
}

bool Regex::find_at(std::string_view subject, std::size_t start, std::vector<Group>& groups) const {
  // An empty view may carry no address, and a group with no address reads as "took no
  // part"; give the engine a real one.
  static constexpr char kEmpty[] = "";
  if (subject.data() == nullptr) subject = std::string_view(kEmpty, 0);
  const std::size_t n = group_count();
  std::vector<re2::StringPiece> pieces(n);
  if (!re_->Match(re2::StringPiece(subject.data(), subject.size()), start, subject.size(),
                  re2::RE2::UNANCHORED, pieces.data(), static_cast<int>(n))) {
    return false;
  }
  groups.assign(n, std::nullopt);
  for (std::size_t k = 0; k < n; ++k) {
    if (pieces[k].data() == nullptr) continue;
    const std::size_t b = static_cast<std::size_t>(pieces[k].data() - subject.data());
    groups[k] = std::make_pair(b, b + pieces[k].size());
  }
  return true;
}

}  // namespace regex
}  // namespace php_vm::builtins
