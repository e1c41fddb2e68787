/*
 * Decodes the ways a text can spell characters indirectly: backslash escapes, percent codes and
 * chr() calls, and joins string literals split by "." or "+". Each decoder is an expression plus a
 * rule that turns one match's captures into its replacement; a rule that cannot read its number
 * returns the match unchanged or a "?". Decoded values are taken as Latin-1 code points and
 * written as UTF-8. The owned forms take the text by value and return it as it is when a quick
 * search finds nothing to do.
 */
#include <string>
#include <string_view>

#include "pcre2_utils/quick.hpp"
#include "scanner_normalize/internal.hpp"
#include "scanner_normalize/limits.hpp"
#include "scanner_normalize/normalize.hpp"
#include "utils/hex.hpp"
#include "utils/text.hpp"

namespace scanner::normalize {
namespace {

using pcre2_utils::CaptureList;
namespace quick = pcre2_utils::quick;

constexpr std::string_view kUrlExpr = R"(%([0-9a-fA-F]{2}))";
constexpr std::string_view kConcatExpr = R"((?si)['"]\s*?[+.]+\s*?['"])";

// Gives nothing for empty text, for a digit outside the base and for a value above max, so a
// result is always in range.
std::optional<uint64_t> read_unsigned(std::string_view t, unsigned base, uint64_t max) {
  if (t.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char ch : t) {
    const int digit = utils::hex::digit_value(ch);
    if (digit < 0) return std::nullopt;
    const auto d = static_cast<unsigned>(digit);
    if (d >= base) return std::nullopt;
    // Tests before multiplying, so v cannot overflow. With base 16 and max 255, "FF" passes: v is
    // 15 and (255 - 15) / 16 is 15. A third digit would fail.
    if (v > (max - d) / base) return std::nullopt;
    v = v * base + d;
  }
  return v;
}

std::string quoted_latin1(int64_t v) {
  // Zero, negative and larger values have no character here and give a quoted question mark.
  // Values from 128 up take two bytes: 233 is written as C3 A9.
  if (v < 1 || v > 255) return "'?'";
  std::string out = "'";
  internal::append_latin1(out, static_cast<uint32_t>(v));
  out.push_back('\'');
  return out;
}

// Each code stands for one character of its own, so %C3%A9 gives two characters and is not joined
// into one UTF-8 sequence.
std::string url_rule(const CaptureList& caps) {
  const std::string* g = internal::cap(caps, 1);
  if (!g) return internal::whole(caps);
  auto v = read_unsigned(*g, 16, 0xFF);
  if (!v) return internal::whole(caps);
  std::string out;
  internal::append_latin1(out, static_cast<uint32_t>(*v));
  return out;
}

// Whether the concatenation expression matches anywhere: a quote, white space, a run of "." and
// "+", white space, a quote. The classes do not overlap, so trying each quote once is exact, and
// most texts with quotes, dots and plus signs hold no such joint at all.
bool has_concat_joint(std::string_view t) {
  const std::size_t n = t.size();
  // In 'a' . 'b' the quote at 0 fails, because a letter follows it; the quote at 2 is followed by
  // a blank, the dot, a blank and a quote, so the answer is yes.
  for (std::size_t q = utils::find_either(t, 0, '\'', '"'); q < n;
       q = utils::find_either(t, q + 1, '\'', '"')) {
    std::size_t i = q + 1;
    while (i < n && utils::is_ascii_space(t[i])) ++i;
    const std::size_t ops = i;
    while (i < n && (t[i] == '.' || t[i] == '+')) ++i;
    if (i == ops) continue;
    while (i < n && utils::is_ascii_space(t[i])) ++i;
    if (i < n && (t[i] == '\'' || t[i] == '"')) return true;
  }
  return false;
}

}  // namespace

namespace internal {

void append_latin1(std::string& out, uint32_t v) {
  utils::append_utf8(out, static_cast<char32_t>(v & 0xFF));
}

// Null stands both for a group number out of range and for a group that took no part in the match.
// The pointer leads into caps and must not outlive it.
const std::string* cap(const CaptureList& caps, std::size_t i) {
  if (i >= caps.size() || !caps[i]) return nullptr;
  return &*caps[i];
}

std::string whole(const CaptureList& caps) {
  const std::string* w = cap(caps, 0);
  return w ? *w : std::string();
}

std::string escape_rule(const CaptureList& caps) {
  std::string out;
  if (const std::string* hex = cap(caps, 1)) {
    auto v = read_unsigned(*hex, 16, 0xFF);
    if (!v) return whole(caps);
    append_latin1(out, static_cast<uint32_t>(*v));
    return out;
  }
  if (const std::string* oct = cap(caps, 2)) {
    // The higher limit lets three octal digits such as \777, which is 511, be read and then
    // replaced by "?" instead of being left as text. \101 is 65 and gives "A".
    auto v = read_unsigned(*oct, 8, 0xFFFF);
    if (!v) return whole(caps);
    if (*v > 255) return "?";
    append_latin1(out, static_cast<uint32_t>(*v));
    return out;
  }
  return whole(caps);
}

std::string odd_character_step(std::string text) {
  // The three sequences below start with E9, E5 and EF, so a text with no byte from E0 up cannot
  // hold them and is returned at once.
  if (utils::find_byte_at_least(text, 0, 0xE0) == text.size()) return text;
  if (text.find("\xE9\x85\x8D") != std::string::npos)
    utils::replace_all_in_place(text, "\xE9\x85\x8D", " ");
  if (text.find("\xE5\x86\x85") != std::string::npos)
    utils::replace_all_in_place(text, "\xE5\x86\x85", " ");
  // Three spaces for three bytes keep the positions of the text behind the marker; the two
  // replacements above shorten the text instead.
  if (text.find("\xEF\xBB\xBF") != std::string::npos)
    utils::replace_all_in_place(text, "\xEF\xBB\xBF", "   ");
  return text;
}

}  // namespace internal

std::string decode_escapes(std::string_view text) {
  if (text.find('\\') == std::string_view::npos) return std::string(text);
  return quick::replace_all(internal::kEscapeExpr, text, internal::escape_rule);
}

std::string url_decode_content(std::string_view text) {
  return internal::url_decode_owned(std::string(text));
}

std::string internal::url_decode_owned(std::string text) {
  if (text.find('%') == std::string::npos) return text;
  std::string once = quick::replace_all(kUrlExpr, text, url_rule);
  // Frees the input's buffer before the second round, so that three copies of a large text are not
  // held at once. That round catches doubly encoded codes: %2541 becomes %41 and then "A".
  std::string().swap(text);
  return quick::replace_all(kUrlExpr, once, url_rule);
}

// A 0x prefix means base 16 and any other leading zero base 8, so "010" is 8. A lone "0" is read
// as decimal. Text that cannot be read counts as 0.
int64_t parse_php_int(std::string_view text) noexcept {
  std::string_view t = utils::trim_ascii_whitespace(text);
  if (t.empty()) return 0;
  std::optional<int64_t> v;
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X'))
    v = utils::parse_i64(t.substr(2), 16);
  else if (t.size() >= 2 && t[0] == '0')
    v = utils::parse_i64(t, 8);
  else
    v = utils::parse_i64(t, 10);
  return v.value_or(0);
}

// An empty or unreadable operand counts as 0 and leaves the result alone: "65^1" gives 64 and
// "^65" gives 65.
int64_t compute_xor_expression(std::string_view text) noexcept {
  int64_t acc = 0;
  std::size_t pos = 0;
  while (true) {
    std::size_t hat = text.find('^', pos);
    acc ^= parse_php_int(text.substr(pos, hat == std::string_view::npos ? text.npos : hat - pos));
    if (hat == std::string_view::npos) break;
    pos = hat + 1;
  }
  return acc;
}

namespace {

std::string chr_call_rule(const CaptureList& caps) {
  const std::string* g = internal::cap(caps, 1);
  // A call without an argument is read as 0, which is outside the printable range of quoted_latin1
  // and gives '?'.
  std::string e = g ? *g : std::string("0");
  int64_t v = e.find('^') != std::string::npos ? compute_xor_expression(e) : parse_php_int(e);
  return quoted_latin1(v);
}

}  // namespace

std::string decode_chr_calls(std::string_view text) {
  if (utils::find_any_byte(text, "cC") == std::string_view::npos) return std::string(text);
  return quick::replace_all(internal::kChrExpr, text, chr_call_rule);
}

std::string internal::decode_chr_calls_owned(std::string text) {
  if (utils::find_any_byte(text, "cC") == std::string_view::npos) return text;
  return quick::replace_all_owned(internal::kChrExpr, std::move(text), chr_call_rule);
}

// Read without trimming.
std::string internal::first_operand_chr_rule(const CaptureList& caps) {
  const std::string* g = internal::cap(caps, 1);
  std::string_view e = g ? std::string_view(*g) : std::string_view("0");
  // Only the part before the first "^" counts, and the rest is ignored: "65^1" gives 'A' here but
  // '@' in chr_call_rule. A part that cannot be read gives '?' directly instead of passing through
  // 0.
  std::string_view part = e.substr(0, e.find('^'));
  std::optional<int64_t> v;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X'))
    v = utils::parse_i64(part.substr(2), 16);
  else if (part.size() >= 2 && part[0] == '0')
    v = utils::parse_i64(part, 8);
  else
    v = utils::parse_i64(part, 10);
  return v ? quoted_latin1(*v) : std::string("'?'");
}

std::string remove_string_concat(std::string_view text) {
  return internal::remove_string_concat_owned(std::string(text));
}

std::string internal::remove_string_concat_owned(std::string cur) {
  if (utils::find_any_byte(cur, ".+") == std::string_view::npos || !has_concat_joint(cur))
    return cur;
  // Removing one joint can form another: ''.'.' becomes '.' after the first pass and nothing after
  // the second. The loop stops once a pass changes nothing, or at the pass limit, which bounds the
  // work on hostile nesting.
  for (std::size_t pass = 0; pass < limits::kMaxConcatPasses; ++pass) {
    std::string next = quick::replace_all_str(kConcatExpr, cur, "");
    if (next == cur) break;
    cur = std::move(next);
  }
  return cur;
}

}  // namespace scanner::normalize
