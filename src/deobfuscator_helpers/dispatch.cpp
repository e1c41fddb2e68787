/*
 * Computes a fixed set of PHP string functions directly on texts, with size limits on many
 * results. execute_wrapper is the way in: convert_to_safe_func turns the name into its canonical
 * form, and execute_wrapper_core finds that form in kSafeFuncs, checks the argument count and runs
 * the entry; other names go to the VM. Functions that work on bytes take the byte view of an
 * argument and turn the result back into text, while arrays travel as one string with NUL between
 * elements. An empty optional means that a call was refused or could not be computed, not that its
 * result was empty.
 */
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "deobfuscator_helpers/decode_ops.hpp"
#include "deobfuscator_helpers/limits.hpp"
#include "deobfuscator_helpers/safe_exec.hpp"
#include "deobfuscator_helpers/safe_exec_text.hpp"
#include "deobfuscator_helpers/string_ops.hpp"
#include "php_vm_builtins_hooks/deadline.hpp"
#include "php_vm_builtins_hooks/execute_via_vm.hpp"
#include "utils/base64.hpp"
#include "utils/hash.hpp"
#include "utils/text.hpp"

namespace deobfuscator::helpers::safe_exec {
namespace {

using decode_ops::byte_view;
using decode_ops::bytes_to_byte_text;
using decode_ops::bytes_to_latin1;
using detail::parse_signed;
using detail::parse_unsigned;
using Args = std::span<const std::string>;
using Result = std::optional<std::string>;

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kI32Max = std::numeric_limits<int32_t>::max();

// Always gives at least one part, so callers may subtract 1 from the count: "" is one empty
// element and "a\0" is "a" and "". The parts point into s, which must outlive them.
std::vector<std::string_view> split_nul(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t p = s.find('\0', start);
    if (p == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// The 64-bit two's complement of v in `base`, without leading zeros.
std::string unsigned_digits(uint64_t u, unsigned base) {
  if (u == 0) return "0";
  std::string out;
  while (u != 0) {
    // Digits come out lowest first: 26 in base 8 gives 2, then 3, and is turned round to "32".
    out.push_back("0123456789abcdefghijklmnopqrstuvwxyz"[u % base]);
    u /= base;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::string_view strip_repeated(std::string_view s, std::string_view prefix) {
  while (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

std::optional<int64_t> parse_hex_prefixed(std::string_view s) {
  // Lower-case prefixes go first, then upper-case ones: "0x0X1F" leaves "1F", which is 31. A sign
  // in front of the prefix stops the stripping.
  s = strip_repeated(strip_repeated(utils::trim_unicode_whitespace(s), "0x"), "0X");
  return parse_signed(s, 16);
}

std::string join_nul(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('\0');
    out.append(parts[i]);
  }
  return out;
}

// ---- Operations with rules of their own ----

Result op_str_replace(const Args& a) {
  const std::string search = byte_view(a[0]);
  const std::string subject = byte_view(a[2]);
  // An empty search would match at cur each time and never move it forward.
  if (search.empty()) return bytes_to_latin1(subject);
  const std::string replace = byte_view(a[1]);
  const std::size_t step = limits::kDeadlineCheckInterval;
  std::string out;
  out.reserve(std::min(subject.size(), limits::kMaxResultSize));
  std::size_t cur = 0;
  while (cur < subject.size()) {
    const std::size_t hit = subject.find(search, cur);
    const std::size_t seg_end = hit == std::string::npos ? subject.size() : hit;
    // The scan stands on every position of [cur, seg_end] (and on seg_end only when an
    // occurrence starts there); ask the deadline once if one of them is a multiple of step.
    const std::size_t last = hit == std::string::npos ? seg_end - 1 : seg_end;
    // Rounds cur up to a multiple of step: with a step of 100, 250 would give 300 and 300 would
    // stay.
    const std::size_t first_mark = (cur + step - 1) / step * step;
    if (first_mark <= last && !php_vm::builtins::check_vm_deadline()) {
      // Past the deadline the rest is copied unreplaced, so the caller gets a partly replaced text
      // instead of nothing, still within the size limit.
      if (out.size() + (subject.size() - cur) > limits::kMaxResultSize) return std::nullopt;
      out.append(subject, cur, std::string::npos);
      return bytes_to_latin1(out);
    }
    const std::size_t add = (seg_end - cur) + (hit == std::string::npos ? 0 : replace.size());
    if (out.size() + add > limits::kMaxResultSize) return std::nullopt;
    out.append(subject, cur, seg_end - cur);
    if (hit == std::string::npos) break;
    out.append(replace);
    // Goes on behind the match in the subject, so inserted text is not searched again.
    cur = hit + search.size();
  }
  return bytes_to_latin1(out);
}

Result op_str_ireplace(const Args& a) {
  const std::string_view search = a[0];
  const std::string_view replace = a[1];
  const std::string_view subject = a[2];
  if (search.empty()) return std::string(subject);
  // Lowering can change the length of a character, so offsets in lsubject do not fit subject;
  // starts gives for a lowered offset, the end included, the offset of the character it came from.
  const std::string lsearch = utils::to_lower_unicode(search, utils::LowerCase::kFull);
  std::vector<std::size_t> starts;
  const std::string lsubject = utils::to_lower_unicode(subject, utils::LowerCase::kFull, &starts);
  if (lsearch.empty()) return std::string(subject);
  std::string out;
  std::size_t copied = 0;  // offset in `subject` up to which the output is built
  std::size_t pos = 0;     // search offset in `lsubject`
  while (pos < lsubject.size()) {
    const std::size_t hit = lsubject.find(lsearch, pos);
    if (hit == std::string::npos) break;
    const std::size_t end = hit + lsearch.size();
    pos = end;
    // Map back onto whole characters of the subject as given.
    const std::size_t orig_start = starts[hit];
    std::size_t orig_end = starts[end];
    if (end < lsubject.size() && end > 0 && starts[end - 1] == starts[end]) {
      // The occurrence ends inside one character's lower-case form: take the whole character.
      std::size_t k = end;
      while (k < lsubject.size() && starts[k] == starts[end - 1]) ++k;
      // If U+0130, 2 bytes, lowers to "i" plus U+0307, 3 bytes, a search for "i" ends at offset 1,
      // still inside that character. Then k runs on to 3 and the 2 original bytes are replaced as
      // one.
      orig_end = starts[k];
    }
    // A later match may start inside a character that was already replaced whole; taking it would
    // make orig_start - copied wrap around.
    if (orig_start < copied) continue;
    if (out.size() + (orig_start - copied) + replace.size() > limits::kMaxResultSize)
      return std::nullopt;
    out.append(subject.substr(copied, orig_start - copied));
    out.append(replace);
    copied = orig_end;
  }
  if (out.size() + (subject.size() - copied) > limits::kMaxResultSize) return std::nullopt;
  out.append(subject.substr(copied));
  return out;
}

Result op_str_repeat(const Args& a) {
  const auto count = parse_unsigned(a[1], kU64Max);
  if (!count || *count > limits::kMaxRepeatCount) return std::nullopt;
  const std::string& text = a[0];
  // Dividing instead of multiplying avoids overflow; the test for 0 avoids dividing by zero, and a
  // count of 0 gives an empty text.
  if (*count != 0 && text.size() > limits::kMaxResultSize / *count) return std::nullopt;
  std::string out;
  out.reserve(text.size() * *count);
  for (uint64_t i = 0; i < *count; ++i) out.append(text);
  return out;
}

Result op_strtr(const Args& a) {
  std::string text = byte_view(a[0]);
  const std::string from = byte_view(a[1]);
  const std::string to = byte_view(a[2]);
  int map[256];
  for (int& m : map) m = -1;
  // Walking backwards lets the first position of a repeated byte win: from "aba" and to "xyz" map
  // a to x.
  for (std::size_t i = from.size(); i-- > 0;)
    map[static_cast<unsigned char>(from[i])] =
        static_cast<int>(std::min<std::size_t>(i, std::numeric_limits<int>::max()));
  for (char& c : text) {
    const int idx = map[static_cast<unsigned char>(c)];
    // A byte whose position in from has no partner in a shorter to stays as it is.
    if (idx >= 0 && static_cast<std::size_t>(idx) < to.size())
      c = to[static_cast<std::size_t>(idx)];
  }
  return bytes_to_latin1(text);
}

Result op_substr(const Args& a) {
  const std::string bytes = byte_view(a[0]);
  const auto len = static_cast<int64_t>(bytes.size());
  int64_t start = 0;
  if (a.size() >= 2) start = parse_signed(a[1], 10).value_or(0);
  std::optional<int64_t> length;
  // A length that does not parse counts as absent, so the text runs to its end.
  if (a.size() >= 3) length = parse_signed(a[2], 10);
  // A negative start counts from the end and stops at 0. For "abcdef", -3 and 2, start is -3 + 6 =
  // 3 and end 3 + 2 = 5, giving "de".
  if (start < 0) start = std::max<int64_t>(0, start + len);
  if (start >= len) return std::string();
  int64_t end = len;
  if (length) {
    if (*length < 0) {
      end = len + *length;
      if (end <= start) return std::string();
    } else {
      // Compared with what is left, because start + *length could overflow for a huge length.
      end = *length > len - start ? len : start + *length;
    }
  }
  return bytes_to_latin1(std::string_view(bytes).substr(static_cast<std::size_t>(start),
                                                        static_cast<std::size_t>(end - start)));
}

Result op_str_pad(const Args& a) {
  const auto length = parse_unsigned(a[1], kU64Max);
  if (!length) return std::nullopt;
  const std::string text = byte_view(a[0]);
  const std::string pad = a.size() >= 3 ? byte_view(a[2]) : std::string(" ");
  // 1 pads on the right and 0 on the left; a value that does not parse or does not fit 32 bits
  // leaves the default.
  int64_t type = 1;
  if (a.size() >= 4) {
    if (auto t = parse_signed(a[3], 10);
        t && *t >= -static_cast<int64_t>(kI32Max) - 1 && *t <= static_cast<int64_t>(kI32Max))
      type = *t;
  }
  // An empty pad must stop here, since the loop below would append nothing for ever.
  if (text.size() >= *length || pad.empty() || (type != 0 && type != 1))
    return bytes_to_latin1(text);
  if (*length > limits::kMaxResultSize) return std::nullopt;
  // An unsigned subtraction that cannot wrap, because the first return has ruled out a *length at
  // or below the text size.
  const std::size_t need = static_cast<std::size_t>(*length) - text.size();
  std::string padding;
  // The last repeat is cut: "abc" padded to 8 with "xy" needs 5 bytes, "xyxyx".
  padding.reserve(need);
  while (padding.size() < need) padding.append(pad, 0, std::min(pad.size(), need - padding.size()));
  return bytes_to_latin1(type == 0 ? padding + text : text + padding);
}

Result op_chunk_split(const Args& a) {
  uint64_t chunk = 76;
  if (a.size() >= 2) chunk = parse_unsigned(a[1], kU64Max).value_or(76);
  if (chunk == 0) return std::nullopt;
  const std::string end = a.size() >= 3 ? a[2] : std::string("\r\n");
  const std::string bytes = byte_view(a[0]);
  // Rounds up without adding to the size: 77 bytes in chunks of 76 are 76 / 76 + 1 = 2 pieces.
  const std::size_t pieces = bytes.empty() ? 0 : (bytes.size() - 1) / chunk + 1;
  // A byte from 0x80 up may take two bytes in the output, hence size * 2. The division comes first
  // so that pieces * end.size() cannot overflow.
  if (pieces != 0 && (end.size() > limits::kMaxResultSize / pieces ||
                      bytes.size() * 2 + pieces * end.size() > limits::kMaxResultSize))
    return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += chunk) {
    // Each piece is converted by itself, so a piece that holds a UTF-8 sequence cut by a chunk
    // border comes out as byte text.
    out.append(bytes_to_latin1(std::string_view(bytes).substr(i, chunk)));
    out.append(end);
  }
  return out;
}

Result op_implode(const Args& a) {
  if (a.size() == 1) {
    // One argument is an array without glue; dropping the separators joins its elements.
    std::string out = a[0];
    std::erase(out, '\0');
    return out;
  }
  const std::string_view glue = a[0];
  const auto parts = split_nul(a[1]);
  if (parts.size() > 1 && glue.size() > limits::kMaxResultSize / (parts.size() - 1))
    return std::nullopt;
  // a[1].size() still counts the separators, so this is an upper bound: "a\0b\0c" with ", " gives
  // 5 + 2 * 2 = 9 for a result of 7 bytes.
  if (a[1].size() + glue.size() * (parts.size() - 1) > limits::kMaxResultSize) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(glue);
    out.append(parts[i]);
  }
  return out;
}

Result op_sprintf(const Args& a) {
  std::string s = a[0];
  std::size_t next_value = 1;
  std::size_t pos = 0;
  for (;;) {
    // Directives are replaced within s, and pos is set behind each replacement, so a percent sign
    // in an inserted value is not read as a directive.
    const std::size_t p = s.find('%', pos);
    if (p == std::string::npos) break;
    if (p + 1 < s.size() && s[p + 1] == '%') {
      s.erase(p, 1);
      pos = p + 1;
      continue;
    }
    // Once the values run out, or at a letter not handled below, the rest of the format stays as
    // written, later "%%" included.
    if (next_value >= a.size() || p + 1 >= s.size()) break;
    const char d = s[p + 1];
    std::string insert;
    if (d == 's') {
      insert = a[next_value];
    } else if (d == 'd') {
      insert = std::to_string(parse_signed(a[next_value], 10).value_or(0));
    } else if (d == 'x') {
      insert =
          unsigned_digits(static_cast<uint64_t>(parse_signed(a[next_value], 10).value_or(0)), 16);
    } else {
      break;
    }
    ++next_value;
    // The directive's own two bytes go away; s holds at least these two, so the subtraction cannot
    // wrap.
    if (s.size() - 2 + insert.size() > limits::kMaxResultSize) return std::nullopt;
    s.replace(p, 2, insert);
    pos = p + insert.size();
  }
  return s;
}

Result op_base_convert(const Args& a) {
  uint64_t from = 10, to = 10;
  if (a.size() >= 2) from = parse_unsigned(a[1], kU32Max).value_or(10);
  if (a.size() >= 3) to = parse_unsigned(a[2], kU32Max).value_or(10);
  if (from < 2 || from > 36 || to < 2 || to > 36) return std::nullopt;
  const auto v = parse_signed(utils::trim_unicode_whitespace(a[0]), static_cast<unsigned>(from));
  if (!v) return std::nullopt;
  if (to == 10) return std::to_string(*v);
  // Bases other than 10 show the magnitude without its sign, so -255 in base 16 is "ff".
  // Subtracting as unsigned also handles the smallest int64_t, whose negation would overflow.
  const uint64_t mag = *v < 0 ? 0 - static_cast<uint64_t>(*v) : static_cast<uint64_t>(*v);
  return unsigned_digits(mag, static_cast<unsigned>(to));
}

Result op_intval(const Args& a) {
  std::optional<uint64_t> base;
  if (a.size() >= 2) base = parse_unsigned(a[1], kU32Max);
  const std::string_view t = utils::trim_unicode_whitespace(a[0]);
  int64_t v = 0;
  // An absent or unparsable base equals neither 8 nor 16 and so takes the floating-point route, as
  // do the remaining bases.
  if (base == 8u) {
    std::string_view s = t;
    while (s.starts_with('0')) s.remove_prefix(1);
    v = parse_signed(s, 8).value_or(0);
  } else if (base == 16u) {
    v = parse_hex_prefixed(t).value_or(0);
  } else {
    const double d = detail::parse_float(t).value_or(0.0);
    // These cases come before the cast because converting NaN or a value out of range to int64_t
    // is undefined. 2^63 is exact as a double, whereas the largest int64_t is not, hence >= on
    // that number.
    if (std::isnan(d))
      v = 0;
    else if (d >= 9223372036854775808.0)
      v = std::numeric_limits<int64_t>::max();
    else if (d <= -9223372036854775808.0)
      v = std::numeric_limits<int64_t>::min();
    else
      v = static_cast<int64_t>(d);
  }
  return std::to_string(v);
}

Result op_array_map(const Args& a) {
  // Only functions of the table can be the callback; other names are refused here and not passed
  // to the VM.
  const auto callback = convert_to_safe_func(a[0]);
  if (!callback) return std::nullopt;
  std::vector<std::string> results;
  std::size_t total = 0;
  for (std::string_view element : split_nul(a[1])) {
    const std::string arg(element);
    // The callback gets one argument, so functions that need two give no result, and one failing
    // element drops the whole array.
    auto r = execute_wrapper_core(*callback, std::span<const std::string>(&arg, 1));
    if (!r) return std::nullopt;
    total += r->size() + 1;
    if (total > limits::kMaxResultSize) return std::nullopt;
    results.push_back(std::move(*r));
  }
  return join_nul(results);
}

Result op_strstr(const Args& a, bool caseless) {
  const std::string hay = byte_view(a[0]);
  const std::string needle = byte_view(a[1]);
  if (needle.empty()) return std::nullopt;
  std::size_t p;
  if (caseless) {
    // Lowers A to Z alone, byte for byte, so an offset in the lowered copy is valid in hay.
    auto lower = [](std::string s) {
      for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      return s;
    };
    p = lower(hay).find(lower(needle));
  } else {
    p = hay.find(needle);
  }
  if (p == std::string::npos) return std::nullopt;
  return bytes_to_latin1(std::string_view(hay).substr(p));
}

template <typename F>
Result map_bytes(const std::string& arg, F f) {
  // f edits the bytes in place; the result is read as UTF-8 if the edited bytes happen to be
  // valid, and otherwise becomes byte text.
  std::string b = byte_view(arg);
  f(b);
  return bytes_to_latin1(b);
}

}  // namespace

// ---- Unescapers of the byte view and entities ----

std::string php_stripslashes(std::string_view text) {
  const std::string in = byte_view(text);
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // A backslash at the very end has no partner and is copied.
    if (in[i] == '\\' && i + 1 < in.size()) {
      const char c = in[i + 1];
      if (c == '"' || c == '\'' || c == '\\') {
        out.push_back(c);
        // Skipping the second character keeps it from opening an escape of its own: two
        // backslashes and an n become one backslash and an n.
        ++i;
        continue;
      }
      if (c == '0') {
        out.push_back('\0');
        ++i;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  // Byte text even when the bytes are valid UTF-8, so the byte view of the result gives the same
  // bytes again.
  return bytes_to_byte_text(out);
}

std::string html_entity_decode(std::string_view text) {
  std::string s(text);
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"&amp;", "&"},  {"&lt;", "<"},   {"&gt;", ">"},          {"&quot;", "\""},
      {"&#039;", "'"}, {"&apos;", "'"}, {"&nbsp;", "\xC2\xA0"},
  };
  // "&amp;" comes first, so "&amp;lt;" turns into "&lt;" and then "<", and "&amp;#65;" reaches the
  // loop below as "&#65;".
  for (const auto& [from, to] : kNamed) s = utils::replace_all(s, from, to);

  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&' || i + 1 >= s.size() || s[i + 1] != '#') {
      out.push_back(s[i++]);
      continue;
    }
    std::size_t j = i + 2;
    bool hex = false;
    if (j < s.size() && (s[j] == 'x' || s[j] == 'X')) {
      hex = true;
      ++j;
    }
    const std::size_t digits_start = j;
    uint64_t value = 0;
    bool overflow = false;
    while (j < s.size()) {
      const auto c = static_cast<unsigned char>(s[j]);
      int d = -1;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (hex && c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (hex && c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      if (d < 0) break;
      // After an overflow the digits are still consumed but no longer added, which keeps value
      // from wrapping and lets the whole reference be copied back.
      if (!overflow) {
        value = value * (hex ? 16 : 10) + static_cast<uint64_t>(d);
        if (value > kU32Max) overflow = true;
      }
      ++j;
    }
    const std::string_view digits(s.data() + digits_start, j - digits_start);
    const std::string prefix = hex ? "&#x" : "&#";
    if (digits.empty()) {
      // "&#" (and "x") stay; what follows is ordinary text.
      out.append(prefix);
      i = j;
      continue;
    }
    const bool semicolon = j < s.size() && s[j] == ';';
    const std::size_t next = semicolon ? j + 1 : j;
    // Surrogates and values above 0x10FFFF are not characters and have no UTF-8 form. The
    // semicolon is optional: "&#65" and "&#x41;" both give "A".
    const bool scalar = !overflow && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF);
    if (scalar) {
      utils::append_utf8(out, static_cast<char32_t>(value));
    } else {
      // Undecodable references are written back as they were read (a hex "X" as "x").
      out.append(prefix);
      out.append(digits);
      if (semicolon) out.push_back(';');
    }
    i = next;
  }
  return out;
}

// ---- Dispatch ----

namespace {

// SAFE_FUNCS in byte order, for binary search.
constexpr auto kSafeFuncsSorted = [] {
  auto sorted = SAFE_FUNCS;
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}();
// Sizes the stack buffer in convert_to_safe_func, which so follows the table when names are added.
constexpr std::size_t kLongestSafeName = [] {
  std::size_t n = 0;
  for (std::string_view e : SAFE_FUNCS) n = std::max(n, e.size());
  return n;
}();

}  // namespace

std::optional<std::string_view> convert_to_safe_func(std::string_view name) {
  // Called on every library call the interpreter makes; ASCII names (nearly all) are lowered
  // and trimmed in place. Lowering leaves ASCII text ASCII and keeps its white space, so the
  // order of the two steps does not matter there; non-ASCII text can lower to ASCII letters
  // and takes the full route.
  if (utils::ascii_prefix_length(name) == name.size()) {
    std::string_view s = utils::trim_unicode_whitespace(name);
    while (s.starts_with('@')) s.remove_prefix(1);
    // Must precede the copy, which would otherwise run past buf.
    if (s.size() > kLongestSafeName) return std::nullopt;
    char buf[kLongestSafeName];
    for (std::size_t i = 0; i < s.size(); ++i) buf[i] = utils::ascii_lower(s[i]);
    const std::string_view lowered(buf, s.size());
    const auto* it = std::lower_bound(kSafeFuncsSorted.begin(), kSafeFuncsSorted.end(), lowered);
    if (it == kSafeFuncsSorted.end() || *it != lowered) return std::nullopt;
    // Returns the table's own view, since lowered points into buf, which ends with this call.
    return *it;
  }
  // For example, the Kelvin sign U+212A lowers to "k", so "pac" followed by it finds "pack".
  const std::string lowered = utils::to_lower_unicode(name, utils::LowerCase::kFull);
  std::string_view s = utils::trim_unicode_whitespace(lowered);
  while (s.starts_with('@')) s.remove_prefix(1);
  for (std::string_view entry : SAFE_FUNCS)
    if (entry == s) return entry;
  return std::nullopt;
}

namespace {

// The safe functions: canonical name, fewest arguments, and what a call computes, in the order
// SAFE_FUNCS publishes (checked below).
struct SafeFunc {
  std::string_view name;
  // An entry may read this many arguments unchecked; optional ones beyond it must be tested with
  // a.size(). Lowering the number without adding a test would read past the span.
  std::size_t min_args;
  Result (*fn)(Args);
};

constexpr SafeFunc kSafeFuncs[] = {
    {"base64_decode", 1, [](Args a) -> Result { return base64_decode(a[0]); }},
    {"base64_encode", 1,
     [](Args a) -> Result {
       // An upper bound of the encoded size: 4 bytes give 1 * 4 + 4 = 8, the exact length, and 3
       // bytes give 8 instead of 4.
       if (a[0].size() / 3 * 4 + 4 > limits::kMaxResultSize) return std::nullopt;
       return utils::base64::encode(a[0]);
     }},
    {"urldecode", 1, [](Args a) -> Result { return string_ops::urldecode(a[0]); }},
    {"rawurldecode", 1, [](Args a) -> Result { return string_ops::urldecode(a[0]); }},
    {"htmlspecialchars_decode", 1,
     [](Args a) -> Result {
       std::string s = a[0];
       static constexpr std::pair<std::string_view, std::string_view> kPairs[] = {
           {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#039;", "'"}};
       for (const auto& [from, to] : kPairs) s = utils::replace_all(s, from, to);
       return s;
     }},
    {"html_entity_decode", 1, [](Args a) -> Result { return html_entity_decode(a[0]); }},
    {"convert_uudecode", 1, [](Args a) -> Result { return uudecode(a[0]); }},
    {"utf8_encode", 1, [](Args a) -> Result { return a[0]; }},
    {"utf8_decode", 1, [](Args a) -> Result { return a[0]; }},
    {"gzinflate", 1,
     [](Args a) -> Result { return gzinflate_bounded(byte_view(a[0]), max_decompress_size()); }},
    {"gzdecode", 1,
     [](Args a) -> Result { return gzdecode_bounded(byte_view(a[0]), max_decompress_size()); }},
    {"gzuncompress", 1, [](Args a) -> Result { return gzuncompress(byte_view(a[0])); }},
    {"bzdecompress", 1, [](Args a) -> Result { return bzdecompress(byte_view(a[0])); }},
    {"strrev", 1,
     [](Args a) -> Result {
       return map_bytes(a[0], [](std::string& b) { std::reverse(b.begin(), b.end()); });
     }},
    {"str_rot13", 1,
     [](Args a) -> Result {
       return map_bytes(a[0], [](std::string& b) {
         for (char& c : b) {
           if (c >= 'a' && c <= 'z')
             c = static_cast<char>('a' + (c - 'a' + 13) % 26);
           else if (c >= 'A' && c <= 'Z')
             c = static_cast<char>('A' + (c - 'A' + 13) % 26);
         }
       });
     }},
    {"stripslashes", 1, [](Args a) -> Result { return php_stripslashes(a[0]); }},
    {"stripcslashes", 1, [](Args a) -> Result { return string_ops::stripcslashes(a[0]); }},
    {"str_replace", 3, [](Args a) -> Result { return op_str_replace(a); }},
    {"str_repeat", 2, [](Args a) -> Result { return op_str_repeat(a); }},
    {"strtr", 3, [](Args a) -> Result { return op_strtr(a); }},
    {"substr", 1, [](Args a) -> Result { return op_substr(a); }},
    {"str_pad", 2, [](Args a) -> Result { return op_str_pad(a); }},
    {"chunk_split", 1, [](Args a) -> Result { return op_chunk_split(a); }},
    {"implode", 1, [](Args a) -> Result { return op_implode(a); }},
    {"join", 1, [](Args a) -> Result { return op_implode(a); }},
    {"preg_replace", 0,
     [](Args a) -> Result {
       return std::nullopt;  // preg_replace runs in the interpreter itself
     }},
    {"strtolower", 1,
     [](Args a) -> Result {
       return map_bytes(a[0], [](std::string& b) {
         for (char& c : b)
           if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
       });
     }},
    {"strtoupper", 1,
     [](Args a) -> Result {
       return map_bytes(a[0], [](std::string& b) {
         for (char& c : b)
           if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
       });
     }},
    {"ucfirst", 1,
     [](Args a) -> Result {
       return map_bytes(a[0], [](std::string& b) {
         if (!b.empty() && b[0] >= 'a' && b[0] <= 'z') b[0] = static_cast<char>(b[0] - 32);
       });
     }},
    {"lcfirst", 1,
     [](Args a) -> Result {
       return map_bytes(a[0], [](std::string& b) {
         if (!b.empty() && b[0] >= 'A' && b[0] <= 'Z') b[0] = static_cast<char>(b[0] + 32);
       });
     }},
    {"strlen", 1, [](Args a) -> Result { return std::to_string(byte_view(a[0]).size()); }},
    {"ord", 1,
     [](Args a) -> Result {
       // Only the low 8 bits of the first character count: U+20AC gives 0xAC, 172.
       const std::string b = byte_view(a[0]);
       if (b.empty()) return std::nullopt;
       return std::to_string(static_cast<unsigned char>(b[0]));
     }},
    {"chr", 1,
     [](Args a) -> Result {
       const int64_t v = parse_signed(a[0], 10).value_or(0);
       // Keeping the low 8 bits wraps modulo 256, also below zero: 321 gives 65, "A", and -1 gives
       // 255, U+00FF.
       return bytes_to_byte_text(
           std::string(1, static_cast<char>(static_cast<uint64_t>(v) & 0xFF)));
     }},
    {"sprintf", 1, [](Args a) -> Result { return op_sprintf(a); }},
    {"trim", 1, [](Args a) -> Result { return std::string(utils::trim_unicode_whitespace(a[0])); }},
    {"ltrim", 1,
     [](Args a) -> Result { return std::string(utils::trim_unicode_whitespace_start(a[0])); }},
    {"rtrim", 1,
     [](Args a) -> Result { return std::string(utils::trim_unicode_whitespace_end(a[0])); }},
    {"hex2bin", 1, [](Args a) -> Result { return hex_to_bin(a[0]); }},
    {"bin2hex", 1,
     [](Args a) -> Result {
       // Two digits per character; a character is at least one byte of the argument.
       if (a[0].size() > limits::kMaxResultSize / 2 &&
           byte_view(a[0]).size() > limits::kMaxResultSize / 2)
         return std::nullopt;
       return bin_to_hex(a[0]);
     }},
    {"hexdec", 1,
     [](Args a) -> Result {
       const auto v = parse_hex_prefixed(a[0]);
       if (!v) return std::nullopt;
       return std::to_string(*v);
     }},
    {"octdec", 1,
     [](Args a) -> Result {
       const auto v = parse_signed(utils::trim_unicode_whitespace(a[0]), 8);
       if (!v) return std::nullopt;
       return std::to_string(*v);
     }},
    {"dechex", 1,
     [](Args a) -> Result {
       const auto v = parse_signed(a[0], 10);
       if (!v) return std::nullopt;
       // A negative number shows its two's complement, -1 being sixteen "f", unlike in
       // base_convert.
       return unsigned_digits(static_cast<uint64_t>(*v), 16);
     }},
    {"decoct", 1,
     [](Args a) -> Result {
       const auto v = parse_signed(a[0], 10);
       if (!v) return std::nullopt;
       return unsigned_digits(static_cast<uint64_t>(*v), 8);
     }},
    {"base_convert", 1, [](Args a) -> Result { return op_base_convert(a); }},
    {"intval", 1, [](Args a) -> Result { return op_intval(a); }},
    {"pack", 2,
     [](Args a) -> Result {
       if (a[0] != "H" && a[0] != "H*") return std::nullopt;
       return hex_to_bin(a[1]);
     }},
    {"unpack", 0,
     [](Args a) -> Result {
       return std::nullopt;  // unpack is not implemented
     }},
    {"md5", 1, [](Args a) -> Result { return utils::md5_hex(a[0]); }},
    {"sha1", 1, [](Args a) -> Result { return utils::sha1_hex(a[0]); }},
    {"crc32", 1,
     [](Args a) -> Result {
       // crc32_z takes the length as a size_t, so a long argument needs no splitting.
       const auto crc = crc32_z(0L, reinterpret_cast<const Bytef*>(a[0].data()), a[0].size());
       return std::to_string(static_cast<uint32_t>(crc));
     }},
    {"explode", 2,
     [](Args a) -> Result {
       // An empty separator would match at pos again and again.
       if (a[0].empty()) return std::nullopt;
       std::vector<std::string> parts;
       const std::string_view text = a[1];
       std::size_t pos = 0;
       for (;;) {
         const std::size_t p = text.find(a[0], pos);
         if (p == std::string_view::npos) break;
         parts.emplace_back(text.substr(pos, p - pos));
         pos = p + a[0].size();
       }
       // The text behind the last separator counts even when empty: "a,b," split at "," gives "a",
       // "b" and "". The result is never longer than the text, as a separator has at least one
       // byte.
       parts.emplace_back(text.substr(pos));
       return join_nul(parts);
     }},
    {"array_reverse", 1,
     [](Args a) -> Result {
       auto parts = split_nul(a[0]);
       std::reverse(parts.begin(), parts.end());
       std::string out;
       for (std::size_t i = 0; i < parts.size(); ++i) {
         if (i) out.push_back('\0');
         out.append(parts[i]);
       }
       return out;
     }},
    {"array_map", 2, [](Args a) -> Result { return op_array_map(a); }},
    {"strstr", 2, [](Args a) -> Result { return op_strstr(a, false); }},
    {"stristr", 2, [](Args a) -> Result { return op_strstr(a, true); }},
    {"str_ireplace", 3, [](Args a) -> Result { return op_str_ireplace(a); }},
    {"strcmp", 2,
     [](Args a) -> Result {
       const int c = a[0].compare(a[1]);
       // compare promises only a sign, so the result is reduced to -1, 0 or 1.
       return std::string(c < 0 ? "-1" : c > 0 ? "1" : "0");
     }},
};

// Runs at compile time. A published name without an entry would be accepted by
// convert_to_safe_func and then give no result, without reaching the VM; the check makes that a
// build error.
constexpr bool table_matches_names() {
  if (std::size(kSafeFuncs) != SAFE_FUNCS.size()) return false;
  for (std::size_t i = 0; i < SAFE_FUNCS.size(); ++i) {
    if (kSafeFuncs[i].name != SAFE_FUNCS[i]) return false;
  }
  return true;
}
static_assert(table_matches_names(), "kSafeFuncs and SAFE_FUNCS list the same names in order");

}  // namespace

std::optional<std::string> execute_wrapper_core(std::string_view name, Args a) {
  const auto canonical = convert_to_safe_func(name);
  if (!canonical) return std::nullopt;
  const auto* f = std::find_if(std::begin(kSafeFuncs), std::end(kSafeFuncs),
                               [&](const SafeFunc& s) { return s.name == *canonical; });
  if (f == std::end(kSafeFuncs) || a.size() < f->min_args) return std::nullopt;
  try {
    return f->fn(a);
  } catch (...) {
    // Allocation failure on a hostile argument: no result rather than a failed scan.
    return std::nullopt;
  }
}

std::optional<std::string> execute_wrapper(std::string_view name, Args args) {
  // A safe name stays here even when the core gives nothing, for instance for too few arguments;
  // the VM is asked about other names only.
  if (convert_to_safe_func(name)) return execute_wrapper_core(name, args);
  return php_vm::builtins::execute_via_vm(name, args);
}

}  // namespace deobfuscator::helpers::safe_exec
