// The PHP regular-expression functions over the automaton engine of regex.hpp. Patterns and
// subjects are read as UTF-8 (invalid sequences as U+FFFD); matched text comes back as the
// UTF-8 bytes of that reading. Every call compiles its pattern afresh.

#include <variant>

#include "php_vm_builtins/args.hpp"
#include "php_vm_builtins/bytes.hpp"
#include "php_vm_builtins/families.hpp"
#include "php_vm_builtins/limits.hpp"
#include "php_vm_builtins/regex.hpp"
#include "php_vm_builtins_hooks/deadline.hpp"
#include "utils/text.hpp"

namespace php_vm::builtins {
namespace {

using namespace detail;
using regex::Group;
using regex::Regex;

// True once the running call's time is used up. Callers then return an empty Result, which is a
// different answer from PHP false, the value given for failed or oversized work.
bool deadline_passed() { return !check_vm_deadline(); }

// The compiled PHP pattern of the first argument (delimiters stripped, dot matches a line
// feed), or nothing when it does not compile.
std::optional<Regex> compile_php_pattern(const PhpValue& pattern) {
  // The conversion to UTF-8 text comes before the delimiters are stripped, so the expression
  // handed to the engine is already valid text.
  const StrippedPattern p =
      strip_php_regex_delimiters(regex::to_regex_text(str_of(pattern).view()));
  // Modifier i alone is carried over; the other modifier letters leave no trace in StrippedPattern
  // and so change nothing here.
  return Regex::compile(p.expression,
                        {.case_insensitive = p.case_insensitive, .dot_matches_newline = true});
}

// What preg_match, preg_match_all and preg_split share before they walk the subject: the
// compiled pattern and the subject as the engine reads it, or the call's answer when it ends
// before that (too few arguments, the deadline, a pattern that does not compile, or a match
// too costly for the subject, which the engine could not interrupt).
struct PreparedMatch {
  // Matching through this object yields offsets into `subject` below, not into the bytes of the
  // PHP argument, which can differ in length.
  Regex re;
  std::string subject;
};

// The argument count is tested first because a[0] and a[1] are read without further checks. The
// clock is read before compiling, so a call that is already late does no work.
std::variant<PreparedMatch, Result> prepare_match(Args a) {
  if (a.size() < 2) return Result(bool_value(false));
  if (deadline_passed()) return Result(std::nullopt);
  auto re = compile_php_pattern(a[0]);
  if (!re) return Result(bool_value(false));
  std::string subject = regex::to_regex_text(str_of(a[1]).view());
  // The cost is judged on the converted length: a stray byte turned into U+FFFD takes three bytes
  // instead of one.
  if (re->too_costly_for(subject.size())) return Result(bool_value(false));
  return PreparedMatch{std::move(*re), std::move(subject)};
}

// An absent group and a group that matched nothing both give an empty view. The view borrows from
// `subject`, which has to outlive it.
std::string_view group_text(std::string_view subject, const Group& g) {
  if (!g) return {};
  return subject.substr(g->first, g->second - g->first);
}

// Serves ereg and eregi alike, and does not use the engine: both texts are lowered and the pattern
// is searched for as a plain substring. "A+" is therefore found in "xa+y", while "a+" is not found
// in "aaa". An empty pattern gives 1.
Result ereg(Args a) {
  if (a.size() < 2) return std::nullopt;
  const std::string pattern = utils::to_lower_unicode(regex::to_regex_text(str_of(a[0]).view()));
  const std::string subject = utils::to_lower_unicode(regex::to_regex_text(str_of(a[1]).view()));
  if (find_bytes(subject, pattern) == std::string_view::npos) return bool_value(false);
  return int_value(1);
}

Result preg_quote(Args a) {
  if (a.empty()) return std::nullopt;
  const PhpString s = str_of(a[0]);
  const PhpString delim_s = a.size() > 1 ? str_of(a[1]) : PhpString();
  constexpr std::string_view kSpecial = ".\\+*?[^$(){}=!<>|:-#";
  // One flag for each byte value, so the loop below decides by a single lookup. Every byte of the
  // second argument is flagged, not just the first: "zy" escapes both z and y. The slash is not in
  // kSpecial and is escaped only when passed that way.
  bool escape[256] = {};
  for (unsigned char c : kSpecial) escape[c] = true;
  if (a.size() > 1)
    for (unsigned char c : delim_s.view()) escape[c] = true;
  std::string out;
  out.reserve(s.size());
  // The unsigned type matters: bytes from 0x80 up would be negative indexes into `escape` where
  // char is signed.
  for (unsigned char c : s.view()) {
    // Makes room for the larger case, a backslash plus the byte, before either is written, so the
    // result cannot pass the limit.
    if (out.size() + 2 > MAX_STRING_RESULT_LEN) return bool_value(false);
    if (escape[c]) out.push_back('\\');
    out.push_back(static_cast<char>(c));
  }
  return str_value(std::move(out));
}

Result ereg_replace(Args a) { return builtin_ereg_replace("ereg_replace", a); }
Result eregi_replace(Args a) { return builtin_ereg_replace("eregi_replace", a); }

// The registry joins this table with the other families' tables and sorts the whole by name, so
// the order here carries no meaning. preg_last_error answers 0 whatever earlier calls did.
constexpr BuiltinEntry kRegex[] = {
    {"ereg", ereg},
    {"ereg_replace", ereg_replace},
    {"eregi", ereg},
    {"eregi_replace", eregi_replace},
    {"preg_last_error", [](Args) -> Result { return int_value(0); }},
    {"preg_match", builtin_preg_match},
    {"preg_match_all", builtin_preg_match_all},
    {"preg_quote", preg_quote},
    {"preg_split", builtin_preg_split},
};

bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The text of the group a replacement reference names: a number, or a group name.
std::string_view named_text(const Regex& re, std::string_view subject,
                            const std::vector<Group>& groups, std::string_view name) {
  std::size_t index = 0;
  // An empty name, as in ${}, must not count as a number, or it would select group 0, the whole
  // match.
  bool numeric = !name.empty();
  for (char c : name) {
    if (c < '0' || c > '9') {
      // One non-digit makes the whole name a group name: "1a" does not mean group 1 followed by an
      // a.
      numeric = false;
      break;
    }
    // Accumulation stops once the index is out of range, so a long run of digits cannot overflow.
    // With two groups, "999" stays at 9, which is already rejected below.
    if (index < groups.size()) index = index * 10 + static_cast<std::size_t>(c - '0');
  }
  if (numeric) return index < groups.size() ? group_text(subject, groups[index]) : "";
  const auto named = re.named_group(name);
  if (named && *named < groups.size()) return group_text(subject, groups[*named]);
  return "";
}

// Appends the replacement for one match: $$ is a dollar sign, $name and ${name} the text of
// that group (nothing when it took no part or does not exist); any other $ is literal.
// False, with `out` left unspecified, once `out` would pass the result limit.
bool expand(const Regex& re, std::string_view subject, const std::vector<Group>& groups,
            std::string_view repl, std::string& out) {
  std::size_t i = 0;
  auto append = [&](std::string_view text) {
    // The minimum keeps the unsigned subtraction from wrapping: the caller appends subject text to
    // `out` without a check, so `out` may already be past the limit here.
    if (text.size() > MAX_STRING_RESULT_LEN - std::min(out.size(), MAX_STRING_RESULT_LEN))
      return false;
    out.append(text);
    return true;
  };
  while (i < repl.size()) {
    // Covers the single characters pushed below, which do not go through `append`.
    if (out.size() >= MAX_STRING_RESULT_LEN) return false;
    const char c = repl[i];
    // Handling a final $ here also guarantees that repl[i + 1] exists in the rest of the loop.
    if (c != '$' || i + 1 == repl.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    if (repl[i + 1] == '$') {
      out.push_back('$');
      i += 2;
      continue;
    }
    if (repl[i + 1] == '{') {
      // For "${w}" at i = 0 the brace closes at 3, the name is the one byte at 2, and the scan
      // goes on at 4.
      const std::size_t close = repl.find('}', i + 2);
      if (close == std::string_view::npos) {
        // Without a closing brace only the $ is written; the brace and what follows are copied as
        // ordinary text by later passes.
        out.push_back('$');
        ++i;
        continue;
      }
      if (!append(named_text(re, subject, groups, repl.substr(i + 2, close - i - 2)))) return false;
      i = close + 1;
      continue;
    }
    // Takes the longest run of name bytes, so "$1a" asks for a group called "1a".
    std::size_t j = i + 1;
    while (j < repl.size() && is_name_byte(repl[j])) ++j;
    if (j == i + 1) {
      out.push_back('$');
      ++i;
      continue;
    }
    if (!append(named_text(re, subject, groups, repl.substr(i + 1, j - i - 1)))) return false;
    i = j;
  }
  return true;
}

}  // namespace

// A match answers with the array of group texts, not with a count; no match answers int 0.
Result builtin_preg_match(Args a) {
  auto prepared = prepare_match(a);
  if (auto* early = std::get_if<Result>(&prepared)) return std::move(*early);
  // Both references point into `prepared`, and the group texts are views of its subject, so
  // `prepared` must stay in place until the result is built.
  const Regex& re = std::get<PreparedMatch>(prepared).re;
  const std::string& subject = std::get<PreparedMatch>(prepared).subject;
  std::vector<Group> groups;
  if (!re.find_at(subject, 0, groups)) return int_value(0);
  std::size_t total = 0;
  // Summed before any string is built. Text held by several groups counts once for each: "/(a)/"
  // on "a" adds up to 2.
  for (const Group& g : groups) total += g ? g->second - g->first : 0;
  if (total > limits::kMaxMatchResultBytes) return bool_value(false);
  ArrayBuilder out;
  for (const Group& g : groups) out.push(str_value(group_text(subject, g)));
  return std::move(out).finish();
}

Result builtin_preg_match_all(Args a) {
  auto prepared = prepare_match(a);
  if (auto* early = std::get_if<Result>(&prepared)) return std::move(*early);
  const Regex& re = std::get<PreparedMatch>(prepared).re;
  const std::string& subject = std::get<PreparedMatch>(prepared).subject;
  const std::size_t max_entries = value::run_budget().max_array_size;
  // One list per group, made before the walk, so a pattern that never matches still gives an empty
  // list for each group.
  std::vector<std::vector<std::string_view>> lists(re.group_count());
  std::size_t matches = 0;
  std::size_t total = 0;
  bool timed_out = false;
  bool too_many = false;
  regex::for_each_match(re, subject, [&](const std::vector<Group>& groups) {
    // A single search cannot be interrupted, so the clock is read between matches, before the
    // found one is recorded.
    if (deadline_passed()) {
      timed_out = true;
      return false;
    }
    if (matches >= max_entries) {
      too_many = true;
      return false;
    }
    for (const Group& g : groups) total += g ? g->second - g->first : 0;
    if (total > limits::kMaxMatchResultBytes) {
      too_many = true;
      return false;
    }
    // Absent groups are pushed as empty text, which keeps the lists equally long: entry n of each
    // list belongs to match n.
    for (std::size_t k = 0; k < groups.size(); ++k)
      lists[k].push_back(group_text(subject, groups[k]));
    ++matches;
    return true;
  });
  if (timed_out) return std::nullopt;
  if (too_many) return bool_value(false);
  ArrayBuilder out;
  for (const auto& list : lists) out.push(string_list(list));
  return std::move(out).finish();
}

Result builtin_preg_split(Args a) {
  auto prepared = prepare_match(a);
  if (auto* early = std::get_if<Result>(&prepared)) return std::move(*early);
  const Regex& re = std::get<PreparedMatch>(prepared).re;
  const std::string& subject = std::get<PreparedMatch>(prepared).subject;
  const std::int64_t limit = a.size() > 2 ? int_of(a[2]) : -1;
  const std::size_t max_entries = value::run_budget().max_array_size;
  std::vector<std::string_view> pieces;
  std::size_t last = 0;
  bool too_many = false;
  bool timed_out = false;
  regex::for_each_match(re, subject, [&](const std::vector<Group>& groups) {
    if (deadline_passed()) {
      timed_out = true;
      return false;
    }
    if (pieces.size() >= max_entries) {
      too_many = true;
      return false;
    }
    // A piece is the text between the previous match and this one, possibly empty. For ",a," the
    // first piece is "", then "a".
    pieces.push_back(std::string_view(subject).substr(last, groups[0]->first - last));
    last = groups[0]->second;
    return true;
  });
  if (timed_out) return std::nullopt;
  if (too_many) return bool_value(false);
  // The text after the last match is added even when empty; with no match at all it is the whole
  // subject.
  pieces.push_back(std::string_view(subject).substr(last));
  // The cast is sound because limits of zero or less, the default -1 included, are settled first.
  // Four pieces with limit 4 or 9 come back whole.
  if (limit <= 0 || static_cast<std::uint64_t>(limit) >= pieces.size()) return string_list(pieces);
  // The pieces past the limit are joined with nothing between them.
  const auto keep = static_cast<std::size_t>(limit);
  // `keep` is below pieces.size() here, so something remains to join: "a,b,c,d" with limit 2 gives
  // "a", "b" and "cd".
  std::vector<std::string> out(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(keep));
  std::string rest;
  for (std::size_t i = keep; i < pieces.size(); ++i) rest.append(pieces[i]);
  out.push_back(std::move(rest));
  return string_list(std::move(out));
}

// Unlike the preg functions, this takes the pattern as a bare expression without delimiters, and
// its dot does not match a line feed. Case is ignored only for the exact name "eregi_replace".
Result builtin_ereg_replace(std::string_view lowered_name, Args a) {
  if (a.size() < 3) return bool_value(false);
  if (deadline_passed()) return std::nullopt;
  const std::string pattern = regex::to_regex_text(str_of(a[0]).view());
  const auto re = Regex::compile(
      pattern, {.case_insensitive = lowered_name == "eregi_replace", .dot_matches_newline = false});
  if (!re) return bool_value(false);
  const std::string repl = regex::to_regex_text(str_of(a[1]).view());
  const std::string subject = regex::to_regex_text(str_of(a[2]).view());
  if (re->too_costly_for(subject.size())) return bool_value(false);
  // Without a $ the replacement is the same for each match and need not be expanded. References
  // written with a backslash are not recognised and stay as text.
  const bool literal = repl.find('$') == std::string::npos;
  std::string out;
  std::size_t last = 0;
  bool too_long = false;
  bool timed_out = false;
  regex::for_each_match(*re, subject, [&](const std::vector<Group>& groups) {
    if (deadline_passed()) {
      timed_out = true;
      return false;
    }
    out.append(std::string_view(subject).substr(last, groups[0]->first - last));
    const bool fits = literal ? out.size() + repl.size() <= MAX_STRING_RESULT_LEN
                              : expand(*re, subject, groups, repl, out);
    // `expand` has already written its text, while the literal branch above only measured; hence
    // the append here.
    if (literal && fits) out.append(repl);
    last = groups[0]->second;
    if (!fits || out.size() > MAX_STRING_RESULT_LEN) {
      too_long = true;
      return false;
    }
    return true;
  });
  if (timed_out) return std::nullopt;
  // `last` is the end of a match or 0, so the subtraction cannot wrap. The tail is counted before
  // it is copied. Replacing "x*" by "-" in "ab" leaves "-a-" after the walk's second match, and
  // ends as "-a-b-".
  if (too_long || out.size() + (subject.size() - last) > MAX_STRING_RESULT_LEN)
    return bool_value(false);
  out.append(std::string_view(subject).substr(last));
  return str_value(std::move(out));
}

std::span<const BuiltinEntry> regex_builtins() { return kRegex; }

}  // namespace php_vm::builtins
