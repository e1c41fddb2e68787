// Formatting values into text and adding or removing escapes. Nothing is written anywhere:
// printf formats nothing, and every built string is measured against the result limit.

#include <cmath>
#include <cstdio>

#include "php_vm_builtins/args.hpp"
#include "php_vm_builtins/bytes.hpp"
#include "php_vm_builtins/families.hpp"
#include "php_vm_builtins/limits.hpp"
#include "php_vm_builtins_hooks/deadline.hpp"
#include "utils/hex.hpp"
#include "utils/text.hpp"

namespace php_vm::builtins {
namespace {

using namespace detail;

// The decimal expansion of d's exact binary value rounded to `decimals` digits, ties to
// even; "NaN", "inf" and "-inf" for the values without one.
// Requires: decimals <= MAX_STRING_RESULT_LEN.
std::string fixed_point(double d, std::size_t decimals) {
  // Tested before formatting because printf implementations may spell a NaN with a sign or in
  // lower case.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Largest finite double: 309 integer digits, plus sign, point and terminator.
  std::string buf(decimals + 320, '\0');
  // The returned length leaves out the terminator, so the resize cuts the unused tail; a failed
  // call gives an empty string.
  const int n = std::snprintf(buf.data(), buf.size(), "%.*f", static_cast<int>(decimals), d);
  buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return buf;
}

// Collects digits from the lowest up and reverses them at the end: 10 in base 2 yields 0, 1, 0, 1
// and returns "1010". The base must be 2 to 16, the reach of the digit table. Zero is answered
// first because the loop would produce no digit for it.
std::string unsigned_digits(std::uint64_t u, unsigned base, bool upper_case) {
  const char* digits = upper_case ? "0123456789ABCDEF" : "0123456789abcdef";
  if (u == 0) return "0";
  std::string out;
  while (u != 0) {
    out.push_back(digits[u % base]);
    u /= base;
  }
  return std::string(out.rbegin(), out.rend());
}

using utils::is_digit;

// Reads a run of decimal digits, saturating far above any limit that matters.
std::size_t read_number(std::string_view f, std::size_t& i) {
  std::size_t n = 0;
  while (i < f.size() && is_digit(f[i])) {
    // The bound keeps n * 10 + 9 from wrapping. Past it n stops growing, but the digits are still
    // consumed, so i ends after the whole run. With no digit at i the result is 0 and i does not
    // move.
    if (n < (SIZE_MAX - 9) / 10) n = n * 10 + static_cast<std::size_t>(f[i] - '0');
    ++i;
  }
  return n;
}

Result printf_(Args) { return int_value(0); }

Result addslashes(Args a) {
  if (a.empty()) return std::nullopt;
  const PhpString s = str_of(a[0]);
  std::string out;
  out.reserve(s.size());
  for (char c : s.view()) {
    // One input byte adds at most two, so testing for two before each append keeps the result
    // within the limit.
    if (out.size() + 2 > MAX_STRING_RESULT_LEN) return bool_value(false);
    // NUL turns into a backslash and the digit 0, not a backslash before the raw byte, so it needs
    // its own branch.
    if (c == '\0') {
      out += "\\0";
      continue;
    }
    if (c == '\'' || c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return str_value(std::move(out));
}

// Walks the text with i on the next unread byte. No escape produces more bytes than it consumes,
// so the result is never longer than the input and needs no limit test.
Result stripcslashes(Args a) {
  if (a.empty()) return std::nullopt;
  const PhpString s_s = str_of(a[0]);
  const std::string_view s = s_s.view();
  constexpr auto hex = utils::hex::digit_value;
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // A backslash in last position has nothing to escape and is copied as an ordinary byte.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i++]);
      continue;
    }
    const char e = s[i + 1];
    switch (e) {
      case 'n':
        out.push_back('\n');
        i += 2;
        break;
      case 't':
        out.push_back('\t');
        i += 2;
        break;
      case 'r':
        out.push_back('\r');
        i += 2;
        break;
      case 'v':
        out.push_back('\v');
        i += 2;
        break;
      case 'f':
        out.push_back('\f');
        i += 2;
        break;
      case 'e':
      case 'E':
        out.push_back('\x1B');
        i += 2;
        break;
      case '0': {
        // The 0 itself counts among the at most three octal digits, so "\0101" gives byte 8
        // followed by a plain "1".
        unsigned v = 0;
        std::size_t j = i + 1;
        for (int k = 0; k < 3 && j < s.size() && s[j] >= '0' && s[j] <= '7'; ++k, ++j)
          v = v * 8 + static_cast<unsigned>(s[j] - '0');
        out.push_back(static_cast<char>(v & 0xFF));
        i = j;
        break;
      }
      case 'x':
      case 'X': {
        if (i + 2 >= s.size()) {  // the x is the last byte
          out.push_back(e);
          i += 2;
          break;
        }
        // Without a hex digit this is no escape: the backslash stays, and i moves to the x, which
        // the next round copies.
        if (hex(s[i + 2]) < 0) {
          out.push_back('\\');
          i += 1;  // the x is copied next
          break;
        }
        // Takes one or two hex digits, so "\x414" gives "A" and then a plain "4".
        int v = hex(s[i + 2]);
        std::size_t j = i + 3;
        if (j < s.size() && hex(s[j]) >= 0) v = v * 16 + hex(s[j++]);
        out.push_back(static_cast<char>(v));
        i = j;
        break;
      }
      default:
        // Other escapes lose only their backslash, which is how a doubled backslash becomes a
        // single one.
        out.push_back(e);
        i += 2;
        break;
    }
  }
  return str_value(std::move(out));
}

// Works bytewise like addslashes, but also escapes newline, carriage return and byte 0x1A. Those
// and NUL are replaced by a visible character after the backslash, so the raw byte does not appear
// in the result.
Result real_escape(Args a) {
  if (a.empty()) return std::nullopt;
  const PhpString s = str_of(a[0]);
  std::string out;
  out.reserve(s.size());
  for (char c : s.view()) {
    if (out.size() + 2 > MAX_STRING_RESULT_LEN) return bool_value(false);
    switch (c) {
      case '\0':
        out += "\\0";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\x1A':
        out += "\\Z";
        break;
      case '"':
      case '\'':
      case '\\':
        out.push_back('\\');
        out.push_back(c);
        break;
      default:
        out.push_back(c);
        break;
    }
  }
  return str_value(std::move(out));
}

Result htmlspecialchars(Args a) {
  if (a.empty()) return std::nullopt;
  const PhpString s = str_of(a[0]);
  std::string out;
  out.reserve(s.size());
  for (char c : s.view()) {
    // Six bytes is the longest replacement, that of either quote, so this test covers every branch
    // below.
    if (out.size() + 6 > MAX_STRING_RESULT_LEN) return bool_value(false);
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#039;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
        break;
    }
  }
  return str_value(std::move(out));
}

Result html_decode(Args a) {
  if (a.empty()) return std::nullopt;
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#039;", "'"}};
  std::string s(str_of(a[0]).view());
  // Every replacement is shorter than its entity, so the text never grows.
  for (const auto& [entity, text] : kEntities) s = *bytes_replace(s, entity, text, SIZE_MAX);
  return str_value(std::move(s));
}

// ASCII letters only, independent of the locale; bytes from 0x80 up are not letters.
bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The byte test is a template argument, so each instantiation is a plain function that fits the
// BuiltinFn pointer in the table.
template <bool (*Test)(unsigned char)>
Result ctype(Args a) {
  if (a.empty()) return std::nullopt;
  const PhpString s = str_of(a[0]);
  // The loop would accept an empty string, having no byte to reject, so it is refused here.
  if (s.is_empty()) return bool_value(false);
  for (unsigned char c : s.view())
    if (!Test(c)) return bool_value(false);
  return bool_value(true);
}
bool test_alnum(unsigned char c) { return is_alpha(c) || (c >= '0' && c <= '9'); }
bool test_alpha(unsigned char c) { return is_alpha(c); }
bool test_digit(unsigned char c) { return c >= '0' && c <= '9'; }

Result mb_internal_encoding(Args a) {
  if (a.empty()) return str_value("UTF-8");
  // Reports success but stores nothing, so a later call without arguments still answers "UTF-8".
  return bool_value(true);
}

Result mb_convert_encoding(Args a) {
  if (a.empty()) return std::nullopt;
  // The value passes through as it came, without a string conversion; the encoding arguments are
  // not looked at.
  return a[0];
}

// Several names may share one arm. The builtin_ arms are declared in the families header because
// they are defined outside this unnamed namespace. The table has static lifetime, which keeps the
// span from format_builtins valid.
constexpr BuiltinEntry kFormat[] = {
    {"addcslashes", builtin_addcslashes},
    {"addslashes", addslashes},
    {"ctype_alnum", ctype<test_alnum>},
    {"ctype_alpha", ctype<test_alpha>},
    {"ctype_digit", ctype<test_digit>},
    {"html_entity_decode", html_decode},
    {"htmlentities", htmlspecialchars},
    {"htmlspecialchars", htmlspecialchars},
    {"htmlspecialchars_decode", html_decode},
    {"mb_convert_encoding", mb_convert_encoding},
    {"mb_detect_encoding", [](Args) -> Result { return str_value("UTF-8"); }},
    {"mb_internal_encoding", mb_internal_encoding},
    {"mysql_real_escape_string", real_escape},
    {"mysqli_real_escape_string", real_escape},
    {"number_format", builtin_number_format},
    {"printf", printf_},
    {"sprintf", builtin_sprintf},
    {"strip_tags", builtin_strip_tags},
    {"stripcslashes", stripcslashes},
};

// One "%" directive of a format: its argument, flags, width, precision and conversion.
struct Directive {
  // The format is argument 0, so "1$" means the first value after it.
  std::optional<std::size_t> argnum;  // "n$": the argument by number
  bool left = false;
  bool zero = false;
  char pad = ' ';
  std::size_t width = 0;
  // Keeps a missing precision apart from zero: "%f" prints six decimals, "%.f" prints none.
  bool has_precision = false;
  std::size_t precision = 0;
  char conv = 0;
  std::size_t end = 0;  // the index after the conversion byte
};

// The directive whose "%" is at f[i - 1]; nothing when the format ends inside it.
std::optional<Directive> read_directive(std::string_view f, std::size_t i) {
  // f[i] must exist; builtin_sprintf ensures this by handling a trailing "%" before it calls.
  Directive d;
  std::size_t j = i;
  // Leading digits may be an argument number or a flag and width, so they are read on a copy of
  // the index and accepted only when "$" follows. In "%05d" the trial stops at "d", j stays put,
  // and the 0 is then read as a flag.
  if (is_digit(f[j])) {
    std::size_t k = j;
    const std::size_t n = read_number(f, k);
    if (k < f.size() && f[k] == '$') {
      d.argnum = n;
      j = k + 1;
    }
  }
  // Flags may come in any order and repeat. A space or plus sign is accepted without effect, and
  // the first other byte ends the loop.
  for (;;) {
    if (j >= f.size()) break;
    if (f[j] == '-') {
      d.left = true;
      ++j;
    } else if (f[j] == '0') {
      d.zero = true;
      d.pad = '0';
      ++j;
    } else if (f[j] == '\'') {
      if (j + 1 >= f.size()) {
        j = f.size();  // the pad byte is missing: the directive is unfinished
        break;
      }
      // The byte after the quote is taken whatever it is, so even a digit or "-" can serve as
      // padding.
      d.pad = f[j + 1];
      j += 2;
    } else if (f[j] == ' ' || f[j] == '+') {
      ++j;
    } else {
      break;
    }
  }
  // The flag loop has consumed any leading zeros, so what remains is the width, or 0 when there
  // are no digits.
  d.width = read_number(f, j);
  if (j < f.size() && f[j] == '.') {
    ++j;
    d.has_precision = true;
    d.precision = read_number(f, j);
  }
  if (j >= f.size()) return std::nullopt;
  d.conv = f[j];
  d.end = j + 1;
  return d;
}

// The text of one conversion of `v`, before padding; nothing when it would pass the result
// limit. A conversion this formatter does not know is written back as is and clears
// `took_argument`.
std::optional<std::string> convert(const Directive& d, const PhpValue& v, bool& took_argument) {
  // The integer conversions other than "d" print the 64-bit pattern as unsigned, so -1 with "x"
  // gives sixteen f digits.
  std::string text;
  switch (d.conv) {
    case 'd':
      text = std::to_string(int_of(v));
      break;
    case 'u':
      text = std::to_string(static_cast<std::uint64_t>(int_of(v)));
      break;
    case 'x':
      text = unsigned_digits(static_cast<std::uint64_t>(int_of(v)), 16, false);
      break;
    case 'X':
      text = unsigned_digits(static_cast<std::uint64_t>(int_of(v)), 16, true);
      break;
    case 'o':
      text = unsigned_digits(static_cast<std::uint64_t>(int_of(v)), 8, false);
      break;
    case 'b':
      text = unsigned_digits(static_cast<std::uint64_t>(int_of(v)), 2, false);
      break;
    case 'c':
      // Only the low byte counts: 321 is 256 + 65 and gives "A".
      text.assign(1, static_cast<char>(static_cast<std::uint64_t>(int_of(v)) & 0xFF));
      break;
    case 'f': {
      const std::size_t decimals = d.has_precision ? d.precision : 6;
      // Must come before fixed_point, which allocates a buffer of this size and narrows the count
      // to int.
      if (decimals > MAX_STRING_RESULT_LEN) return std::nullopt;
      text = fixed_point(float_of(v), decimals);
      break;
    }
    case 's': {
      // The precision cuts bytes, not characters, and one longer than the text leaves it whole.
      const PhpString s = str_of(v);
      text = d.has_precision ? std::string(s.view().substr(0, std::min(d.precision, s.size())))
                             : std::string(s.view());
      break;
    }
    default:
      // The directive comes back as "%" and its conversion byte; clearing the flag lets
      // builtin_sprintf offer the same argument to the next directive.
      text = {'%', d.conv};
      took_argument = false;
      break;
  }
  return text;
}

// False when the padded text would pass the result limit.
bool append_padded(std::string& out, const Directive& d, const std::string& text) {
  // The comparison avoids an unsigned wrap when the text is wider than the field. builtin_sprintf
  // has already refused a width above the limit, so the sum below stays small.
  const std::size_t fill = d.width > text.size() ? d.width - text.size() : 0;
  if (out.size() + text.size() + fill > MAX_STRING_RESULT_LEN) return false;
  // When aligning right, a 0 flag beats a quoted pad byte: "%0'*5d" with 42 gives "00042". When
  // aligning left, the last pad given is used.
  const char pad_byte = d.zero && !d.left ? '0' : d.pad;
  if (!d.left) out.append(fill, pad_byte);
  out.append(text);
  if (d.left) out.append(fill, pad_byte);
  return true;
}

}  // namespace

Result builtin_sprintf(Args a) {
  if (a.empty()) return std::nullopt;
  const PhpString format_s = str_of(a[0]);
  const std::string_view f = format_s.view();
  const PhpValue null_arg = null_value();
  std::string out;
  // The next argument for directives without a number; it starts at 1 because a[0] is the format.
  // Numbered directives leave it alone.
  std::size_t k = 1;
  std::size_t i = 0;
  while (i < f.size()) {
    const char c = f[i];
    if (c != '%') {
      // Literal text up to the next "%" is measured and copied as one piece.
      const std::size_t next = f.find('%', i);
      const std::size_t end = next == std::string_view::npos ? f.size() : next;
      if (out.size() + (end - i) > MAX_STRING_RESULT_LEN) return bool_value(false);
      out.append(f.substr(i, end - i));
      i = end;
      continue;
    }
    if (i + 1 == f.size()) break;  // a trailing "%" is dropped
    if (f[i + 1] == '%') {
      if (out.size() + 1 > MAX_STRING_RESULT_LEN) return bool_value(false);
      out.push_back('%');
      i += 2;
      continue;
    }
    const std::optional<Directive> d = read_directive(f, i + 1);
    if (!d) break;  // unfinished directive: dropped, and the walk ends
    i = d->end;
    // Refused before any conversion work. Since read_number saturates instead of wrapping, an
    // absurdly long width is still caught here.
    if (d->width > MAX_STRING_RESULT_LEN) return bool_value(false);

    // A directive with no matching argument formats null instead of failing the call.
    const PhpValue* v = &null_arg;
    if (d->argnum) {
      if (*d->argnum < a.size()) v = &a[*d->argnum];
    } else {
      if (k < a.size()) v = &a[k];
      ++k;
    }
    bool took_argument = true;
    const std::optional<std::string> text = convert(*d, *v, took_argument);
    if (!text) return bool_value(false);
    // An unknown conversion gives its argument back, so "%q %d" with 7 writes "%q 7".
    if (!took_argument && !d->argnum) --k;
    if (!append_padded(out, *d, *text)) return bool_value(false);
  }
  return str_value(std::move(out));
}

// Lets fixed_point do the rounding, splits its text into sign, integer digits and fraction, then
// joins them with the separators: 1234567.891 with two decimals gives "1,234,567.89".
Result builtin_number_format(Args a) {
  if (a.empty()) return std::nullopt;
  const double number = float_of(a[0]);
  std::int64_t decimals = a.size() > 1 ? int_of(a[1]) : 0;
  if (decimals < 0) decimals = 0;
  // Checked before fixed_point because its precondition needs it. Negative counts are already 0,
  // so the unsigned cast keeps the value.
  if (static_cast<std::uint64_t>(decimals) > MAX_STRING_RESULT_LEN) return bool_value(false);
  const PhpString point_s = a.size() > 2 ? str_of(a[2]) : PhpString();
  const PhpString sep_s = a.size() > 3 ? str_of(a[3]) : PhpString();
  // The argument count decides, not emptiness: an empty separator that was passed means none,
  // while an absent one means the default.
  const std::string_view point = a.size() > 2 ? point_s.view() : std::string_view(".");
  const std::string_view sep = a.size() > 3 ? sep_s.view() : std::string_view(",");

  const std::string text = fixed_point(number, static_cast<std::size_t>(decimals));
  std::string_view digits = text;
  std::string_view fraction;
  const std::size_t dot = digits.find('.');
  if (dot != std::string_view::npos) {
    fraction = digits.substr(dot + 1);
    digits = digits.substr(0, dot);
  }
  const bool negative = digits.starts_with('-');
  if (negative) digits.remove_prefix(1);

  // Measure first: a long separator or decimal point can make the result huge.
  const std::size_t groups = digits.empty() ? 0 : (digits.size() - 1) / 3;
  // 128-bit arithmetic keeps the product of group count and separator length from wrapping below
  // the limit.
  const unsigned __int128 total =
      static_cast<unsigned __int128>(negative ? 1 : 0) + digits.size() +
      static_cast<unsigned __int128>(groups) * sep.size() +
      (decimals != 0 ? static_cast<unsigned __int128>(point.size()) + fraction.size() : 0);
  if (total > MAX_STRING_RESULT_LEN) return bool_value(false);

  std::string out;
  out.reserve(static_cast<std::size_t>(total));
  if (negative) out.push_back('-');
  // The first group keeps one to three digits, so no separator leads the number: seven digits give
  // two groups and a head of 1, six give one group and a head of 3.
  const std::size_t head = digits.size() - groups * 3;
  out.append(digits.substr(0, head));
  for (std::size_t g = 0; g < groups; ++g) {
    out.append(sep);
    out.append(digits.substr(head + g * 3, 3));
  }
  if (decimals != 0) {
    out.append(point);
    out.append(fraction);
  }
  return str_value(std::move(out));
}

Result builtin_addcslashes(Args a) {
  if (a.size() < 2) return std::nullopt;
  const PhpString s = str_of(a[0]);
  const PhpString chars_s = str_of(a[1]);
  const std::string_view chars = chars_s.view();
  bool member[256] = {};
  for (std::size_t i = 0; i < chars.size();) {
    // A range such as "a..f" takes four bytes. When the end byte is missing, the letter and the
    // dots are taken as single members.
    if (i + 3 < chars.size() && chars[i + 1] == '.' && chars[i + 2] == '.') {
      unsigned lo = static_cast<unsigned char>(chars[i]);
      unsigned hi = static_cast<unsigned char>(chars[i + 3]);
      if (lo > hi) std::swap(lo, hi);
      // The counter is wider than a byte, so the loop also ends when hi is 255.
      for (unsigned c = lo; c <= hi; ++c) member[c] = true;
      i += 4;
    } else {
      member[static_cast<unsigned char>(chars[i])] = true;
      ++i;
    }
  }
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s.view()) {
    // Four bytes is the longest output for one input byte: a backslash and three octal digits.
    if (out.size() + 4 > MAX_STRING_RESULT_LEN) return bool_value(false);
    if (!member[c]) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out.push_back('\\');
    if (c == 0) {
      out += "000";
    } else if (c >= 7 && c <= 13) {
      // Bytes 7 to 13 index the letters directly: newline is 10, so index 3 gives "n".
      out.push_back("abtnvfr"[c - 7]);
    } else if (c < 32 || c == 127) {
      // Three octal digits, highest first: 127 becomes "\177".
      out.push_back(static_cast<char>('0' + (c >> 6)));
      out.push_back(static_cast<char>('0' + ((c >> 3) & 7)));
      out.push_back(static_cast<char>('0' + (c & 7)));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return str_value(std::move(out));
}

Result builtin_strip_tags(Args a) {
  // The deadline is tested before any work, and when it has passed the call counts as not handled.
  if (!check_vm_deadline()) return std::nullopt;
  if (a.empty()) return std::nullopt;
  const PhpString s_s = str_of(a[0]);
  const std::string_view s = s_s.view();
  std::string out;
  out.reserve(s.size());
  bool in_tag = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_tag) {
      if (c == '>') in_tag = false;
      continue;
    }
    // A "<" opens a tag only before a letter, "/" or "?", so "1 < 2" is kept whole. A tag that is
    // never closed swallows the rest of the text.
    if (c == '<' && i + 1 < s.size() &&
        (is_alpha(static_cast<unsigned char>(s[i + 1])) || s[i + 1] == '/' || s[i + 1] == '?')) {
      in_tag = true;
      continue;
    }
    out.push_back(c);
  }
  return str_value(std::move(out));
}

std::span<const BuiltinEntry> format_builtins() { return kFormat; }

}  // namespace php_vm::builtins
