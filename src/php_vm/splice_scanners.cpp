#include "php_vm/splice_scanners.hpp"

#include <array>

#include "utils/text.hpp"

namespace php_vm {
namespace {

constexpr size_t npos = std::string_view::npos;

// Tab, line feed, carriage return and space: the narrower set some of the scanners skip.
constexpr bool is_narrow_blank(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Offset just past the quoted string opening at `i` (a backslash takes the next byte), or
// nothing when it is not closed.
std::optional<size_t> closed_quoted_end(std::string_view s, size_t i) noexcept {
  const char q = s[i];
  ++i;
  while (i < s.size()) {
    if (s[i] == '\\') {
      // After a backslash in the last byte this lands past the end; the loop test then fails and
      // the string counts as unclosed.
      i += 2;
      continue;
    }
    if (s[i] == q) return i + 1;
    ++i;
  }
  return std::nullopt;
}

}  // namespace

bool starts_at(std::string_view s, size_t pos, std::string_view lit) noexcept {
  // The length test comes first because substr throws when the position lies past the end, and in
  // a noexcept function that would terminate the program. A position equal to the length is
  // allowed and compares against an empty tail.
  return pos <= s.size() && s.substr(pos).starts_with(lit);
}

size_t skip_quoted(std::string_view s, size_t i) noexcept {
  // An unclosed string swallows the rest of the text, so a scanner that resumes here simply ends.
  return closed_quoted_end(s, i).value_or(s.size());
}

size_t skip_block_comment(std::string_view s, size_t i) noexcept {
  const size_t end = s.find("*/", i + 2);
  return end == npos ? s.size() : end + 2;
}

namespace {

// Offset of the line feed that ends the line comment at `i`; the length when there is none.
size_t line_end(std::string_view s, size_t i) noexcept {
  const size_t lf = s.find('\n', i);
  return lf == npos ? s.size() : lf;
}

// Offset just past the quoted string or comment opening at `i` (a line comment up to its line
// feed), or `i` itself when none opens there.
size_t skip_literal_or_comment(std::string_view s, size_t i) noexcept {
  const char c = s[i];
  if (c == '\'' || c == '"') return skip_quoted(s, i);
  if (starts_at(s, i, "/*")) return skip_block_comment(s, i);
  if (starts_at(s, i, "//") || c == '#') return line_end(s, i);
  return i;
}

size_t skip_blanks(std::string_view s, size_t i) noexcept {
  while (i < s.size() && is_blank(s[i])) ++i;
  return i;
}

size_t skip_narrow_blanks(std::string_view s, size_t i) noexcept {
  while (i < s.size() && is_narrow_blank(s[i])) ++i;
  return i;
}

// Blanks, line comments and block comments.
size_t skip_blanks_and_comments(std::string_view s, size_t i) noexcept {
  while (i < s.size()) {
    if (is_blank(s[i])) {
      ++i;
    } else if (starts_at(s, i, "/*")) {
      i = skip_block_comment(s, i);
    } else if (starts_at(s, i, "//") || s[i] == '#') {
      i = line_end(s, i);
    } else {
      break;
    }
  }
  return i;
}

// A function definition at `i`: "function" (any case), or "$name=" with blanks and then
// "function"; its brace block must close. The offset after it, or nothing.
std::optional<size_t> function_definition_at(std::string_view s, size_t i) noexcept {
  size_t p = i;
  if (p < s.size() && s[p] == '$') {
    ++p;
    while (p < s.size() && is_ident_byte(s[p])) ++p;
    // The equals sign must touch the name: "$f=function" is accepted, "$f =function" is not.
    if (p >= s.size() || s[p] != '=') return std::nullopt;
    p = skip_blanks(s, p + 1);
  }
  if (!utils::ascii_caseless_at(s, p, "function")) return std::nullopt;
  // The scan starts at the keyword itself, so the name and parameter list are passed over on the
  // way to the first brace. The offset of a failed scan is discarded.
  auto [found, end] = skip_brace_block(s, p);
  if (!found) return std::nullopt;
  return end;
}

}  // namespace

std::string_view trim_blanks_start(std::string_view s) noexcept {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim_blanks_end(std::string_view s) noexcept {
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_blanks(std::string_view s) noexcept {
  return trim_blanks_end(trim_blanks_start(s));
}

size_t count_non_blank(std::string_view s) noexcept {
  size_t n = 0;
  for (char c : s) n += is_blank(c) ? 0 : 1;
  return n;
}

// The literal must already be lower case, since only the text's bytes are folded before the
// comparison. An empty literal matches at the starting offset if that lies within the text.
size_t find_caseless(std::string_view text, std::string_view lower_lit, size_t from) noexcept {
  if (lower_lit.empty()) return from <= text.size() ? from : npos;
  if (text.size() < lower_lit.size()) return npos;
  const char first = lower_lit[0];
  for (size_t i = from; i + lower_lit.size() <= text.size(); ++i) {
    // Comparing one folded byte first avoids a full comparison at most offsets.
    if (utils::ascii_lower(text[i]) == first && utils::ascii_caseless_at(text, i, lower_lit)) {
      return i;
    }
  }
  return npos;
}

// Plain substring tests without word boundaries, so "medieval" counts because it contains "eval".
// Callers should read true as a suspicion, not as proof of a call.
bool contains_obfuscation_pattern(std::string_view text) noexcept {
  static constexpr std::array<std::string_view, 11> kWords = {
      "eval", "base64_decode", "gzinflate",       "str_rot13",    "gzuncompress", "strrev",
      "chr(", "urldecode",     "create_function", "preg_replace", "$ooo0"};
  for (std::string_view w : kWords) {
    if (find_caseless(text, w) != npos) return true;
  }
  if (text.find("$_F=__FILE__") != npos) return true;
  if (find_caseless(text, "file(__file__)") != npos) return true;
  // A backslash followed by x in either case is enough; the digits after it are not examined.
  for (size_t i = text.find('\\'); i != npos; i = text.find('\\', i + 1)) {
    if (i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) return true;
  }
  return false;
}

// Returns the length of the leading clean code, or 0 when there is none worth keeping. With
// "$a=1;$b=2;$c=3;eval(" the call is at 15, the last semicolon before it at 14, and the 15
// non-blank bytes just reach the lower limit, so the result is 15 as long as min_semicolons is at
// most 3.
size_t find_clean_prefix_boundary_inner(std::string_view text, size_t min_semicolons) noexcept {
  static constexpr std::array<std::string_view, 8> kCalls = {
      "base64_decode(",   "gzinflate(",    "str_rot13(", "gzuncompress(",
      "create_function(", "preg_replace(", "assert(",    "eval("};
  size_t q = text.size();
  for (std::string_view call : kCalls) {
    const size_t at = find_caseless(text, call);
    // A missing call gives npos, which is never smaller than q, so q ends as the earliest hit or
    // stays at the text length.
    if (at < q) q = at;
  }
  // A long literal before the first call is most likely the encoded payload itself.
  for (size_t a = 0; a < q && a < text.size(); ++a) {
    const char c = text[a];
    if (c != '\'' && c != '"') continue;
    const size_t close = text.find(c, a + 1);
    if (close == npos) break;
    // The distance includes the opening quote, so this means 60 or more bytes between the quotes.
    // The cut then moves back to the quote, keeping the literal out of the prefix.
    if (close - a >= 61) {
      q = a;
      break;
    }
    a = close;
  }
  // q still at the length means neither a call nor a long literal was found, so there is nothing
  // to separate; q at 0 leaves no room for a prefix.
  if (q == 0 || q >= text.size()) return 0;
  const size_t semi = text.substr(0, q).rfind(';');
  if (semi == npos) return 0;
  // Cutting just behind a semicolon keeps the prefix from ending halfway through the statement
  // that holds the call or literal.
  const size_t n = semi + 1;
  const std::string_view prefix = text.substr(0, n);
  const size_t non_blank = count_non_blank(prefix);
  if (non_blank < 15 || non_blank > 299) return 0;
  size_t semicolons = 0;
  for (char c : prefix) semicolons += c == ';' ? 1 : 0;
  if (semicolons < min_semicolons) return 0;
  if (contains_obfuscation_pattern(prefix)) return 0;
  return n;
}

// Besides block comments, line comments go too, but only while inside PHP code; their line feeds
// stay. Outside PHP, quotes and "//" are ordinary characters, so an apostrophe or a web address in
// the markup is copied as it is.
std::string strip_block_comments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Text without any "<" is taken as bare PHP code, as a payload without an open tag would be.
  bool php = text.starts_with("?>") || text.starts_with("<?") || text.find('<') == npos;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    if (starts_at(text, i, "<?php")) {
      out.append("<?php");
      i += 5;
      php = true;
      continue;
    }
    if (starts_at(text, i, "<?")) {
      out.append("<?");
      i += 2;
      php = true;
      continue;
    }
    if (starts_at(text, i, "?>")) {
      out.append("?>");
      i += 2;
      php = false;
      continue;
    }
    const char c = text[i];
    if (php && (c == '\'' || c == '"')) {
      // Strings are copied whole, so a tag or comment marker inside one neither switches the mode
      // nor gets removed.
      const size_t j = skip_quoted(text, i);
      out.append(text.substr(i, j - i));
      i = j;
      continue;
    }
    if (starts_at(text, i, "/*")) {
      i = skip_block_comment(text, i);
      continue;
    }
    if (php && starts_at(text, i, "//")) {
      i = line_end(text, i);
      continue;
    }
    if (php && c == '#') {
      // The scan stops at a close tag as well, leaving the tag for the next round, which copies it
      // and leaves PHP mode.
      size_t j = i + 1;
      while (j < n && text[j] != '\n' && !starts_at(text, j, "?>")) ++j;
      i = j;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

// Gives the offset of the first listed word that follows a semicolon or closing brace, with blanks
// and comments allowed between. The words are matched in exact case.
std::optional<size_t> find_clean_code_suffix(std::string_view text) noexcept {
  static constexpr std::array<std::string_view, 7> kStarts = {
      "define(", "defined(", "require_once", "require(", "include_once", "include(", "global "};
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    if (const size_t past = skip_literal_or_comment(text, i); past != i) {
      i = past;
      continue;
    }
    const char c = text[i];
    if (c == ';' || c == '}') {
      const size_t p = skip_blanks_and_comments(text, i + 1);
      bool word = false;
      for (std::string_view w : kStarts) word = word || starts_at(text, p, w);
      if (word && p > 0 && !is_ident_byte(text[p - 1])) {
        size_t non_blank = 0;
        for (size_t k = p; k < n && non_blank <= 19; ++k) non_blank += is_blank(text[k]) ? 0 : 1;
        // At least 20 non-blank bytes must follow, counted from the word itself. "require_once
        // 'config.php';" has 25 and passes, while "define('A',1);" at the end of the text has 14
        // and does not.
        if (non_blank > 19) return p;
      }
    }
    ++i;
  }
  return std::nullopt;
}

// Looks for die or exit starting within the last 30 bytes and returns the whole statement around
// it, through the end of the text. For "$a=1;if(!$b)die();" the word is at 12 and the preceding
// semicolon at 4, so the result is "if(!$b)die();".
std::optional<std::string_view> find_pre_close_statement(std::string_view text) noexcept {
  const size_t len = text.size();
  if (len < 4) return std::nullopt;
  const size_t lo = len >= 30 ? len - 30 : 0;
  // Keeps room for four bytes at each tested offset. The length check above prevents this unsigned
  // subtraction from wrapping.
  const size_t hi = len - 4;
  for (size_t o = lo; o <= hi; ++o) {
    if (o > 0 && is_ident_byte(text[o - 1])) continue;
    if (!utils::ascii_caseless_at(text, o, "die") && !utils::ascii_caseless_at(text, o, "exit")) {
      continue;
    }
    const size_t last = text.substr(0, o).find_last_of(";}");
    const size_t start = last == npos ? 0 : last + 1;
    return text.substr(start);
  }
  return std::nullopt;
}

// Decides whether what follows a construct is worth keeping: at least 15 non-blank bytes must
// remain after leading punctuation, a final close tag and comments are left out. For ");echo $x;"
// only 7 remain, so the answer is false.
bool has_meaningful_suffix(std::string_view text) noexcept {
  std::string_view t = trim_blanks(text);
  if (t.empty() || t == "?>" || t.starts_with("}")) return false;
  while (!t.empty() && (t.front() == ';' || t.front() == ')' || t.front() == ',')) {
    t.remove_prefix(1);
  }
  t = trim_blanks_start(t);
  if (t.empty()) return false;
  if (t.ends_with("?>")) t.remove_suffix(2);
  size_t count = 0;
  size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    // A "#" directly after "$" is counted as an ordinary byte instead of starting a comment.
    if (c == '#' && !(i > 0 && t[i - 1] == '$')) {
      i = line_end(t, i);
      continue;
    }
    if (starts_at(t, i, "//")) {
      i = line_end(t, i);
      continue;
    }
    if (starts_at(t, i, "/*")) {
      i = skip_block_comment(t, i);
      continue;
    }
    if (!is_blank(c)) ++count;
    ++i;
  }
  return count >= 15;
}

std::optional<size_t> find_top_level_close_tag(std::string_view text) noexcept {
  size_t i = 0;
  if (text.starts_with("<?php")) {
    i = 5;
  } else if (text.starts_with("<?")) {
    i = 2;
  }
  const size_t n = text.size();
  while (i < n) {
    // Jumping over literals first is what makes the tag top-level: in "<?php echo '?>'; ?>" the
    // quoted tag at 12 is passed over and 17 is returned.
    if (const size_t past = skip_literal_or_comment(text, i); past != i) {
      i = past;
      continue;
    }
    if (starts_at(text, i, "?>")) return i;
    ++i;
  }
  return std::nullopt;
}

// Joins a leading close tag to the open tag after it, so "?> <?php echo 1;" becomes "<?php echo
// 1;". Blanks before the close tag are kept.
std::string strip_leading_close_open(std::string_view text) {
  const size_t lead = skip_blanks(text, 0);
  if (!starts_at(text, lead, "?>")) return std::string(text);
  size_t p = lead + 2;
  const size_t gap_start = p;
  while (p < text.size() && is_blank(text[p]) && text[p] != '\n' && text[p] != '\r') ++p;
  // At least one blank must separate the tags and no line break may; "?><?php" and "?>", line
  // feed, "<?php" are both returned unchanged.
  if (p == gap_start || !starts_at(text, p, "<?")) return std::string(text);
  std::string out(text.substr(0, lead));
  out.append(text.substr(p));
  return out;
}

// Removes three kinds of leading leftovers in a fixed order: initialisations, eval calls before a
// halt marker, then function definitions. "$a=0;$b='';function f(){return 1;} echo 2;" gives "echo
// 2;". If nothing was removed, the text comes back with its leading blanks intact.
std::string_view strip_obfuscation_cleanup(std::string_view text) noexcept {
  const size_t n = text.size();
  size_t pos = skip_blanks(text, 0);
  if (pos == n) return text;
  bool removed = false;

  // Initialisations such as $a=0; $b=''; $c=null;
  for (;;) {
    const size_t p = skip_narrow_blanks(text, pos);
    if (p >= n || text[p] != '$') {
      pos = p;
      break;
    }
    size_t q = p + 1;
    while (q < n && is_ident_byte(text[q])) ++q;
    if (q >= n || text[q] != '=') {
      pos = p;
      break;
    }
    ++q;
    size_t end = npos;
    if (q < n && text[q] == '0') {
      end = q + 1;
    } else if (utils::ascii_caseless_at(text, q, "null")) {
      end = q + 4;
    } else if (q < n && (text[q] == '\'' || text[q] == '"')) {
      // An unterminated string is not an initialisation.
      if (auto close = closed_quoted_end(text, q)) end = *close;
    }
    if (end == npos) {
      pos = p;
      break;
    }
    if (end < n && text[end] == ';') ++end;
    pos = end;
    removed = true;
  }
  // Remembered so that the eval scan below can be undone when no halt marker follows.
  const size_t after_inits = pos;

  // eval(...) calls that only lead up to __halt_compiler.
  {
    size_t p = pos;
    for (;;) {
      while (p < n && (is_narrow_blank(text[p]) || text[p] == ';')) ++p;
      if (!starts_at(text, p, "eval(")) break;
      size_t q = p + 5;
      int depth = 1;
      while (q < n && depth > 0) {
        const char c = text[q];
        if (c == '\'' || c == '"') {
          // Parentheses inside strings must not change the depth, or the call would end too early
          // or too late.
          q = skip_quoted(text, q);
          continue;
        }
        if (c == '(') ++depth;
        if (c == ')') --depth;
        ++q;
      }
      if (depth != 0) break;
      if (q < n && text[q] == ';') ++q;
      p = q;
    }
    const size_t next = skip_blanks(text, p);
    if (starts_at(text, next, "__halt_compiler")) {
      pos = p;
      removed = removed || p != after_inits;
    } else {
      // Without the marker the eval calls may be real code, so they stay.
      pos = after_inits;
    }
  }

  // Decoder function definitions.
  for (;;) {
    pos = skip_blanks(text, pos);
    auto end = function_definition_at(text, pos);
    if (!end) break;
    pos = *end;
    removed = true;
  }
  if (!removed) return text;
  return text.substr(pos);
}

// Reduces text that is only the tail of a decoder to nothing or to its close tag, and otherwise
// returns what the cleanup left. The empty results are taken at the end of r, so they still point
// into the caller's bytes.
std::string_view strip_obfuscation_wrapper(std::string_view text) noexcept {
  const std::string_view r = strip_obfuscation_cleanup(text);
  const size_t n = r.size();
  const size_t c = skip_blanks(r, 0);
  if (c == n) return r;

  // Data after a halt marker is not code.
  if (starts_at(r, c, "__halt_compiler") && n - c > 17) {
    size_t p = c + 15;
    if (starts_at(r, p, "()")) {
      p += 2;
    } else if (starts_at(r, p, "(")) {
      p += 1;
    }
    if (p < n && r[p] == ';') ++p;
    p = skip_blanks(r, p);
    if (n - p <= 1) return r.substr(n);
    static constexpr std::array<std::string_view, 9> kCode = {
        "echo", "$", "?>", "exit", "die", "return", "print", "if(", "<?"};
    bool code = false;
    for (std::string_view w : kCode) code = code || starts_at(r, p, w);
    // If the data begins like code, nothing is cut here and the marker stays in the result.
    if (!code) return r.substr(n);
  }

  if (r[c] == ')') return r.substr(n);

  // return '...'; } closing the decoder function, then only definitions and a close tag.
  {
    size_t p = c;
    if (p < n && r[p] == ';') ++p;
    p = skip_blanks(r, p);
    if (starts_at(r, p, "return")) {
      p = skip_blanks(r, p + 6);
      if (p < n && (r[p] == '\'' || r[p] == '"')) {
        const auto close = closed_quoted_end(r, p);
        // Subtracting the two quotes leaves the content length, at most 60 bytes; a longer
        // returned string is not treated as a decoder tail.
        if (close && *close - p - 2 <= 60) {
          size_t q = *close;
          while (q < n && (is_blank(r[q]) || r[q] == ';')) ++q;
          if (q < n && r[q] == '}') {
            ++q;
            for (;;) {
              const size_t f = skip_blanks(r, q);
              auto end = function_definition_at(r, f);
              if (!end) break;
              q = *end;
            }
            size_t rest = q;
            size_t k = q;
            while (k < n && (is_blank(r[k]) || r[k] == ';')) {
              // rest moves past semicolons but not past blanks, so "return 'x';} ?>" leaves " ?>"
              // with its space.
              if (r[k] == ';') rest = k + 1;
              ++k;
            }
            if (k == n) return r.substr(n);
            if (trim_blanks(r.substr(k)) == "?>") return r.substr(rest);
          }
        }
      }
    }
  }

  // A lone brace is dropped only if nothing or just a close tag follows; with other code behind
  // it, the text is kept whole.
  if (r[c] == '}') {
    const std::string_view after = r.substr(c + 1);
    const std::string_view t = trim_blanks(after);
    if (t.empty() || t == "?>") return after;
  }
  return r;
}

// The first value tells whether a block was found and closed; only then is the second the offset
// behind it. "function f(){$a='}';}; echo 1;" from 0 gives true and 22, since the quoted brace is
// not counted.
std::pair<bool, size_t> skip_brace_block(std::string_view text, size_t start) noexcept {
  const size_t n = text.size();
  size_t i = start;
  for (; i < n; ++i) {
    const char c = text[i];
    if (c == '{') break;
    // A semicolon or close tag before any brace means that the statement has no body, so a later,
    // unrelated block is not taken for it.
    if (c == ';') return {false, i};
    if (starts_at(text, i, "?>")) return {false, i + 1};
  }
  if (i >= n) return {false, n};
  int depth = 1;
  ++i;
  while (i < n && depth > 0) {
    const char c = text[i];
    if (c == '\'' || c == '"') {
      i = skip_quoted(text, i);
      continue;
    }
    if (c == '{') ++depth;
    if (c == '}') --depth;
    ++i;
  }
  if (depth != 0) return {false, n};
  i = skip_blanks(text, i);
  // One semicolon is taken along, so the end of "$f=function(){};" does not leave a stray one
  // behind.
  if (i < n && text[i] == ';') ++i;
  return {true, i};
}

// Returns a copy of the comment, marker included and line break excluded, if just blanks separate
// it from the last semicolon outside quotes: "f(); // done" gives "// done". Without such a
// semicolon there is no result.
std::optional<std::string> find_trailing_comment(std::string_view text) {
  size_t last_semi = npos;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '\'' || c == '"') {
      i = skip_quoted(text, i);
      continue;
    }
    if (c == ';') last_semi = i;
    ++i;
  }
  if (last_semi == npos) return std::nullopt;
  const size_t p = skip_blanks(text, last_semi + 1);
  if (!starts_at(text, p, "//") && !starts_at(text, p, "#")) return std::nullopt;
  size_t e = p;
  while (e < text.size() && text[e] != '\n' && text[e] != '\r') ++e;
  return std::string(text.substr(p, e - p));
}

}  // namespace php_vm
