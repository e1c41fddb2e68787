// Measuring, indexing, slicing, searching and comparing byte strings. Lengths and offsets
// count bytes; the mb_ names are the byte functions; only A..Z fold.

#include "php_vm_builtins/args.hpp"
#include "php_vm_builtins/bytes.hpp"
#include "php_vm_builtins/families.hpp"

namespace php_vm::builtins {
namespace {

using namespace detail;

Result strlen_(Args a) {
  // Too few arguments give nullopt, meaning the call has no result. That differs from
  // bool_value(false), which is a PHP value the script can go on using.
  if (a.empty()) return std::nullopt;
  return int_value(static_cast<std::int64_t>(str_of(a[0]).size()));
}

Result ord(Args a) {
  if (a.empty()) return std::nullopt;
  const PhpString s = str_of(a[0]);
  // An empty string has no first byte to read and gives 0, the same answer as a string that starts
  // with a NUL byte.
  return int_value(s.is_empty() ? 0 : s.byte_at(0));
}

Result chr(Args a) {
  if (a.empty()) return std::nullopt;
  // Codes wrap modulo 256: 321 gives byte 65 and -1 gives byte 255. Going through unsigned first
  // keeps the mask well defined for negative codes.
  const char c = static_cast<char>(static_cast<std::uint64_t>(int_of(a[0])) & 0xFF);
  return str_value(std::string(1, c));
}

// First position of `needle` in `hay` at or after `offset`, under the shared rules of
// strpos and stripos: an offset past the end (every negative one included) and an empty
// needle find nothing.
Result find_from(std::string_view hay, std::string_view needle, std::int64_t offset) {
  // As unsigned, -1 becomes 2^64-1 and exceeds any length, so one comparison rejects both kinds of
  // bad offset before the narrowing cast below. An offset equal to the length passes and simply
  // finds nothing.
  if (static_cast<std::uint64_t>(offset) > hay.size() || needle.empty()) return bool_value(false);
  const std::size_t p = find_bytes(hay, needle, static_cast<std::size_t>(offset));
  if (p == std::string_view::npos) return bool_value(false);
  return int_value(static_cast<std::int64_t>(p));
}

// Takes no offset, so a third argument to strrpos or strripos has no effect.
Result last_position(std::string_view hay, std::string_view needle) {
  if (needle.empty() || needle.size() > hay.size()) return bool_value(false);
  const std::size_t p = rfind_bytes(hay, needle);
  if (p == std::string_view::npos) return bool_value(false);
  return int_value(static_cast<std::int64_t>(p));
}

Result strrpos(Args a) {
  if (a.size() < 2) return std::nullopt;
  // The strings behind these views live until the end of the full expression. Passing the views
  // straight into the call is fine, but storing one in a local would leave it dangling.
  return last_position(str_of(a[0]).view(), str_of(a[1]).view());
}

Result strripos(Args a) {
  if (a.size() < 2) return std::nullopt;
  return last_position(ascii_lower_copy(str_of(a[0]).view()),
                       ascii_lower_copy(str_of(a[1]).view()));
}

// strstr/strchr and stristr: the match position is found in `search_hay`, the result is
// cut from `hay` (the same bytes, possibly folded differently).
Result cut_at_first(std::string_view hay, std::string_view search_hay,
                    std::string_view search_needle, bool before) {
  if (search_needle.empty()) return bool_value(false);
  const std::size_t p = find_bytes(search_hay, search_needle);
  if (p == std::string_view::npos) return bool_value(false);
  // For stristr("Mail@Host", "HOST") the match is at 5 in the folded text, and the cut gives
  // "Host" in its original case, or "Mail@" when `before` is set. This relies on folding keeping
  // every byte at its position.
  return str_value(before ? hay.substr(0, p) : hay.substr(p));
}

Result strstr(Args a) {
  if (a.size() < 2) return std::nullopt;
  const PhpString hay = str_of(a[0]);
  const PhpString needle = str_of(a[1]);
  const bool before = a.size() > 2 && bool_of(a[2]);
  return cut_at_first(hay.view(), hay.view(), needle.view(), before);
}

Result stristr(Args a) {
  if (a.size() < 2) return std::nullopt;
  const PhpString hay = str_of(a[0]);
  const bool before = a.size() > 2 && bool_of(a[2]);
  return cut_at_first(hay.view(), ascii_lower_copy(hay.view()),
                      ascii_lower_copy(str_of(a[1]).view()), before);
}

Result strrchr(Args a) {
  if (a.size() < 2) return std::nullopt;
  char needle;
  // An integer needle is a byte value: 47 searches for '/', not for the '4' that its decimal text
  // starts with.
  if (is_int(a[1])) {
    needle = static_cast<char>(static_cast<std::uint64_t>(int_of(a[1])) & 0xFF);
  } else {
    const PhpString n = str_of(a[1]);
    if (n.is_empty()) return bool_value(false);
    // Only the first byte of the needle counts, so strrchr("a/b/c", "/x") gives "/c".
    needle = n.view()[0];
  }
  const PhpString hay = str_of(a[0]);
  const std::size_t p = hay.view().rfind(needle);
  if (p == std::string_view::npos) return bool_value(false);
  return str_value(hay.view().substr(p));
}

Result str_contains(Args a) {
  if (a.size() < 2) return std::nullopt;
  // An empty needle is not singled out here as it is in find_from; the answer is whatever
  // find_bytes reports for it.
  return bool_value(find_bytes(str_of(a[0]).view(), str_of(a[1]).view()) != std::string_view::npos);
}

Result str_starts_with(Args a) {
  if (a.size() < 2) return std::nullopt;
  // An empty prefix matches every subject, and the same holds for an empty suffix in
  // str_ends_with.
  return bool_value(str_of(a[0]).view().starts_with(str_of(a[1]).view()));
}

Result str_ends_with(Args a) {
  if (a.size() < 2) return std::nullopt;
  return bool_value(str_of(a[0]).view().ends_with(str_of(a[1]).view()));
}

// The part of the subject strspn and strcspn scan: from an offset strictly inside it, else
// the whole subject.
std::string_view span_subject(Args a, std::string_view subject) {
  if (a.size() < 3) return subject;
  const std::int64_t offset = int_of(a[2]);
  // With the subject "12abc", offset 2 scans "abc", while offsets 0, -1 and 5 all scan the whole
  // text.
  if (offset <= 0 || static_cast<std::uint64_t>(offset) >= subject.size()) return subject;
  return subject.substr(static_cast<std::size_t>(offset));
}

// Counts the leading bytes whose membership in the mask equals in_mask, so one loop serves both
// functions. strspn("42 apples", "0123456789") gives 2 and strcspn("hello", "l") gives 2. With an
// empty mask the first gives 0 and the second the full length. A fourth argument is not read.
Result span(Args a, bool in_mask) {
  if (a.size() < 2) return std::nullopt;
  const PhpString subject = str_of(a[0]);
  const PhpString mask = str_of(a[1]);
  const std::string_view s = span_subject(a, subject.view());
  bool member[256] = {};
  // Each mask byte stands for itself, so "a-z" means three bytes and not a range. The unsigned
  // type keeps bytes from 0x80 up inside the table.
  for (unsigned char c : mask.view()) member[c] = true;
  std::size_t n = 0;
  while (n < s.size() && member[static_cast<unsigned char>(s[n])] == in_mask) ++n;
  return int_value(static_cast<std::int64_t>(n));
}

Result strspn(Args a) { return span(a, true); }
Result strcspn(Args a) { return span(a, false); }

// Cut to the first n bytes, n taken as unsigned (a negative n cuts nothing).
std::string_view cut(std::string_view s, std::int64_t n) {
  const auto u = static_cast<std::uint64_t>(n);
  return u < s.size() ? s.substr(0, static_cast<std::size_t>(u)) : s;
}

Result strcmp_(Args a) {
  if (a.size() < 2) return std::nullopt;
  return int_value(byte_order(str_of(a[0]).view(), str_of(a[1]).view()));
}

Result strcasecmp_(Args a) {
  if (a.size() < 2) return std::nullopt;
  return int_value(
      byte_order(ascii_lower_copy(str_of(a[0]).view()), ascii_lower_copy(str_of(a[1]).view())));
}

Result compare_prefix(Args a, bool fold) {
  if (a.size() < 2) return std::nullopt;
  // These are owned copies because cut returns views, which need x and y alive while byte_order
  // runs.
  std::string x(str_of(a[0]).view());
  std::string y(str_of(a[1]).view());
  if (fold) {
    x = ascii_lower_copy(x);
    y = ascii_lower_copy(y);
  }
  // Without a length, the first string's size is used, so comparing "abc" with "abcdef" gives
  // equal. A length of 0 cuts both sides to nothing and also gives equal.
  const std::int64_t n = a.size() > 2 ? int_of(a[2]) : static_cast<std::int64_t>(x.size());
  return int_value(byte_order(cut(x, n), cut(y, n)));
}

Result strncmp_(Args a) { return compare_prefix(a, false); }
Result strncasecmp_(Args a) { return compare_prefix(a, true); }

Result version_compare(Args a) {
  if (a.size() < 2) return std::nullopt;
  // The order is that of the raw bytes, not of the numbers between the dots: "1.10" comes before
  // "1.9" because '1' is less than '9'.
  const int order = byte_order(str_of(a[0]).view(), str_of(a[1]).view());
  if (a.size() < 3) return int_value(order);
  const PhpString op_s = str_of(a[2]);
  const std::string_view op = op_s.view();
  if (op == "<" || op == "lt") return bool_value(order < 0);
  if (op == "<=" || op == "le") return bool_value(order <= 0);
  if (op == ">" || op == "gt") return bool_value(order > 0);
  if (op == ">=" || op == "ge") return bool_value(order >= 0);
  if (op == "==" || op == "eq") return bool_value(order == 0);
  if (op == "!=" || op == "ne") return bool_value(order != 0);
  // An operator that is not in the list gives false instead of failing the call.
  return bool_value(false);
}

// Names stand in ascending byte order, with '_' before the lower-case letters. Aliases such as
// strchr and the mb_ names point at the same function as their plain form, so changing one changes
// both.
constexpr BuiltinEntry kSearch[] = {
    {"chr", chr},
    {"mb_strlen", strlen_},
    {"mb_strpos", builtin_strpos},
    {"mb_substr", builtin_substr},
    {"ord", ord},
    {"str_contains", str_contains},
    {"str_ends_with", str_ends_with},
    {"str_starts_with", str_starts_with},
    {"strcasecmp", strcasecmp_},
    {"strchr", strstr},
    {"strcmp", strcmp_},
    {"strcspn", strcspn},
    {"stripos", builtin_stripos},
    {"stristr", stristr},
    {"strlen", strlen_},
    {"strncasecmp", strncasecmp_},
    {"strncmp", strncmp_},
    {"strpos", builtin_strpos},
    {"strrchr", strrchr},
    {"strripos", strripos},
    {"strrpos", strrpos},
    {"strspn", strspn},
    {"strstr", strstr},
    {"substr", builtin_substr},
    {"substr_count", builtin_substr_count},
    {"version_compare", version_compare},
};

}  // namespace

Result builtin_substr(Args a) {
  if (a.size() < 2) return std::nullopt;
  const PhpString s = str_of(a[0]);
  const auto len = static_cast<std::int64_t>(s.size());
  std::int64_t start = int_of(a[1]);
  // A negative start counts from the end: -3 on ten bytes becomes 7. Anything further back than
  // the beginning becomes 0, and testing that first keeps even the smallest integer out of the
  // addition.
  if (start < 0) start = start < -len ? 0 : len + start;
  if (start >= len) return str_value(std::string_view());
  std::int64_t end = len;
  if (a.size() > 2) {
    const std::int64_t length = int_of(a[2]);
    if (length >= 0) {
      // Comparing with the space left, rather than adding first, keeps start + length from
      // overflowing when a script passes the largest integer.
      end = length > len - start ? len : start + length;
    } else {
      // A negative length drops bytes from the end: substr("abcdef", 1, -2) has from_end 4 and
      // gives "bcd". When from_end falls before start, as in substr("abcdef", 4, -3), the max
      // below makes the result empty.
      const std::int64_t from_end = length < -len ? 0 : len + length;
      end = std::max(start, from_end);
    }
  }
  if (end <= start) return str_value(std::string_view());
  return str_value(
      s.view().substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

Result builtin_strpos(Args a) {
  if (a.size() < 2) return std::nullopt;
  const std::int64_t offset = a.size() > 2 ? int_of(a[2]) : 0;
  return find_from(str_of(a[0]).view(), str_of(a[1]).view(), offset);
}

Result builtin_stripos(Args a) {
  if (a.size() < 2) return std::nullopt;
  const std::int64_t offset = a.size() > 2 ? int_of(a[2]) : 0;
  // Folding keeps the length, so the offset and the position found apply to the unfolded subject
  // as well.
  return find_from(ascii_lower_copy(str_of(a[0]).view()), ascii_lower_copy(str_of(a[1]).view()),
                   offset);
}

Result builtin_substr_count(Args a) {
  if (a.size() < 2) return std::nullopt;
  const PhpString hay = str_of(a[0]);
  const PhpString needle = str_of(a[1]);
  // An empty needle must stop here, because the loop below advances by the needle's size and would
  // never move.
  if (needle.is_empty()) return std::nullopt;
  std::int64_t count = 0;
  std::size_t p = 0;
  while ((p = find_bytes(hay.view(), needle.view(), p)) != std::string_view::npos) {
    ++count;
    // Stepping over the whole match means overlaps are not counted: "aaa" holds "aa" once and
    // "aaaa" holds it twice.
    p += needle.size();
  }
  return int_value(count);
}

std::span<const BuiltinEntry> string_search_builtins() { return kSearch; }

}  // namespace php_vm::builtins
