// Reshaping byte strings: case, trimming, splitting and joining, padding, repetition and
// rearranging. Every result that can outgrow its arguments is measured before it is built.

#include "php_vm_builtins/args.hpp"
#include "php_vm_builtins/bytes.hpp"
#include "php_vm_builtins/families.hpp"
#include "php_vm_builtins/limits.hpp"

namespace php_vm::builtins {
namespace {

using namespace detail;

// The length is given explicitly because the set contains a NUL byte, at which a view built from
// the plain literal would end.
constexpr std::string_view kTrimDefault{" \t\n\r\0\x0B", 6};
constexpr std::string_view kWordDelimiters{" \t\r\n\x0B", 5};

Result upper(Args a) {
  if (a.empty()) return std::nullopt;
  return str_value(ascii_upper_copy(str_of(a[0]).view()));
}

Result lower(Args a) {
  if (a.empty()) return std::nullopt;
  return str_value(ascii_lower_copy(str_of(a[0]).view()));
}

Result ucfirst(Args a) {
  if (a.empty()) return std::nullopt;
  std::string s(str_of(a[0]).view());
  // The explicit range leaves bytes outside a..z alone whatever the locale, so multi-byte
  // characters come through unchanged.
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return str_value(std::move(s));
}

Result lcfirst(Args a) {
  if (a.empty()) return std::nullopt;
  std::string s(str_of(a[0]).view());
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return str_value(std::move(s));
}

Result ucwords(Args a) {
  if (a.empty()) return std::nullopt;
  std::string s(str_of(a[0]).view());
  // Keeps the converted argument alive for the view taken on the next line. Passing an explicit
  // empty string is not the same as omitting it: there are then no delimiters, and only the first
  // byte of the text can be raised.
  const PhpString delims_s = a.size() > 1 ? str_of(a[1]) : PhpString();
  const std::string_view delims = a.size() > 1 ? delims_s.view() : kWordDelimiters;
  bool member[256] = {};
  for (unsigned char c : delims) member[c] = true;
  bool word_start = true;
  for (char& c : s) {
    if (member[static_cast<unsigned char>(c)]) {
      word_start = true;
      continue;
    }
    if (word_start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // Any non-delimiter uses up the word start, so "1abc" stays as it is. Later letters are never
    // lowered, and "hello wORLD" becomes "Hello WORLD".
    word_start = false;
  }
  return str_value(std::move(s));
}

enum class TrimSide { kBoth, kLeft, kRight };

// Shared body of trim, ltrim and rtrim, where `side` switches off one of the two loops. The set is
// taken byte by byte, so "a..z" means 'a', '.' and 'z', and an explicit empty set trims nothing.
Result trim_with(Args a, TrimSide side) {
  if (a.empty()) return std::nullopt;
  const PhpString s_s = str_of(a[0]);
  const PhpString set_s = a.size() > 1 ? str_of(a[1]) : PhpString();
  const std::string_view set = a.size() > 1 ? set_s.view() : kTrimDefault;
  bool member[256] = {};
  for (unsigned char c : set) member[c] = true;
  std::string_view s = s_s.view();
  if (side != TrimSide::kRight)
    while (!s.empty() && member[static_cast<unsigned char>(s.front())]) s.remove_prefix(1);
  // If the first loop consumed everything, the empty test ends this one before back() is read.
  if (side != TrimSide::kLeft)
    while (!s.empty() && member[static_cast<unsigned char>(s.back())]) s.remove_suffix(1);
  return str_value(s);
}

Result trim(Args a) { return trim_with(a, TrimSide::kBoth); }
Result ltrim(Args a) { return trim_with(a, TrimSide::kLeft); }
Result rtrim(Args a) { return trim_with(a, TrimSide::kRight); }

Result implode(Args a) {
  if (a.empty()) return std::nullopt;
  PhpString sep;
  const PhpArray* pieces = nullptr;
  if (a.size() >= 2) {
    // With two or more arguments the array must come second; an array given first with a separator
    // after it yields no result. A single argument is the array itself, joined with nothing in
    // between.
    pieces = array_of(a[1]);
    if (pieces == nullptr) return std::nullopt;
    sep = str_of(a[0]);
  } else {
    pieces = array_of(a[0]);
    if (pieces == nullptr) return std::nullopt;
  }
  std::string out;
  bool first = true;
  bool too_long = false;
  each_value(*pieces, [&](const PhpValue& v) {
    const PhpString piece = str_of(v);
    const std::size_t add = piece.size() + (first ? 0 : sep.size());
    // `out` never exceeds the limit, so the subtraction cannot wrap. The test comes before the
    // appends, so an oversized result is never built.
    if (add > MAX_STRING_RESULT_LEN - out.size()) {
      too_long = true;
      // Returning false ends the walk early, and too_long tells that apart from a normal finish.
      return false;
    }
    if (!first) out.append(sep.view());
    out.append(piece.view());
    first = false;
    return true;
  });
  if (too_long) return bool_value(false);
  return str_value(std::move(out));
}

// Keeps no position between calls: the first argument is always the subject and the answer is its
// part before the first delimiter. A leading delimiter therefore gives an empty string, as in
// strtok("/a", "/").
Result strtok(Args a) {
  if (a.empty()) return std::nullopt;
  const PhpString s = str_of(a[0]);
  const PhpString token_s = a.size() > 1 ? str_of(a[1]) : PhpString();
  const std::string_view tokens = a.size() > 1 ? token_s.view() : std::string_view(" ");
  if (tokens.empty()) return str_value(s);
  const std::size_t p = s.view().find_first_of(tokens);
  if (p == std::string_view::npos) return str_value(s);
  return str_value(s.view().substr(0, p));
}

Result chunk_split(Args a) {
  if (a.empty()) return std::nullopt;
  const PhpString s = str_of(a[0]);
  const std::int64_t chunk_i = a.size() > 1 ? int_of(a[1]) : 76;
  const PhpString end_s = a.size() > 2 ? str_of(a[2]) : PhpString();
  const std::string_view end = a.size() > 2 ? end_s.view() : std::string_view("\r\n");
  if (chunk_i == 0) return bool_value(false);
  // Must come before the chunk count, where s.size() - 1 would wrap for an empty string.
  if (s.is_empty()) return str_value(std::string_view());
  const auto chunk = static_cast<std::uint64_t>(chunk_i);
  // Rounds up: 10 bytes in chunks of 4 give 9 / 4 + 1 = 3. A negative chunk size has become a huge
  // unsigned number, and the min brings it down to the string size, giving one chunk.
  const std::uint64_t chunks = (s.size() - 1) / std::min<std::uint64_t>(chunk, s.size()) + 1;
  // s.size() + chunks * end.size() must stay within the limit; tested without overflow.
  if (s.size() > MAX_STRING_RESULT_LEN) return bool_value(false);
  if (!end.empty() && chunks > (MAX_STRING_RESULT_LEN - s.size()) / end.size())
    return bool_value(false);
  std::string out;
  out.reserve(s.size() + chunks * end.size());
  std::string_view rest = s.view();
  while (!rest.empty()) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, rest.size()));
    out.append(rest.substr(0, take));
    // The end marker follows the last chunk too: "abcde" in twos with "|" gives "ab|cd|e|".
    out.append(end);
    rest.remove_prefix(take);
  }
  return str_value(std::move(out));
}

Result wordwrap(Args a) {
  if (a.empty()) return std::nullopt;
  // Hands the argument back untouched, without even converting it to a string, and ignores the
  // width and break arguments.
  return a[0];
}

Result nl2br(Args a) {
  if (a.empty()) return std::nullopt;
  const PhpString s = str_of(a[0]);
  std::string out;
  out.reserve(s.size());
  for (char c : s.view()) {
    // Seven bytes are the most one step can add: six for the tag and one for the newline. Plain
    // bytes are held to the same margin, so a result close to the limit is refused slightly early.
    if (out.size() + 7 > MAX_STRING_RESULT_LEN) return bool_value(false);
    if (c == '\n') out += "<br />";
    out.push_back(c);
  }
  return str_value(std::move(out));
}

Result strrev(Args a) {
  if (a.empty()) return std::nullopt;
  const PhpString s = str_of(a[0]);
  return str_value(std::string(s.view().rbegin(), s.view().rend()));
}

Result str_shuffle(Args a) {
  if (a.empty()) return std::nullopt;
  std::string s(str_of(a[0]).view());
  std::uint32_t seed = 0x12345678u;
  // The seed comes only from the text, so the same input always gives the same order and a run can
  // be repeated.
  for (unsigned char b : s) seed = seed * 1103515245u + b;
  // Walks i from the last index down to 1 and swaps with some j in 0..i, so every step stays in
  // bounds. Strings of zero or one byte skip the loop.
  for (std::size_t i = s.size(); i-- > 1;) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t j = seed % (i + 1);
    std::swap(s[i], s[j]);
  }
  return str_value(std::move(s));
}

constexpr BuiltinEntry kShape[] = {
    {"chop", rtrim},
    {"chunk_split", chunk_split},
    {"explode", builtin_explode},
    {"implode", implode},
    {"join", implode},
    {"lcfirst", lcfirst},
    {"ltrim", ltrim},
    {"mb_strtolower", lower},
    {"mb_strtoupper", upper},
    {"nl2br", nl2br},
    {"rtrim", rtrim},
    {"str_pad", builtin_str_pad},
    {"str_repeat", builtin_str_repeat},
    {"str_shuffle", str_shuffle},
    {"str_split", builtin_str_split},
    {"str_word_count", builtin_str_word_count},
    {"strrev", strrev},
    {"strtok", strtok},
    {"strtolower", lower},
    {"strtoupper", upper},
    {"trim", trim},
    {"ucfirst", ucfirst},
    {"ucwords", ucwords},
    {"wordwrap", wordwrap},
};

}  // namespace

Result builtin_explode(Args a) {
  if (a.size() < 2) return std::nullopt;
  const PhpString sep_s = str_of(a[0]);
  const PhpString s_s = str_of(a[1]);
  // An empty separator must be refused before the counting loop, which advances by its size.
  if (sep_s.is_empty()) return std::nullopt;
  const std::string_view sep = sep_s.view();
  const std::string_view s = s_s.view();
  // There is one piece more than there are separators, so an empty subject still gives one empty
  // piece.
  std::size_t count = 1;
  for (std::size_t p = find_bytes(s, sep); p != std::string_view::npos;
       p = find_bytes(s, sep, p + sep.size())) {
    ++count;
  }
  // How many elements the result has, known before any is made: more than the run lets an
  // array hold are refused.
  std::size_t keep = count;
  bool rest_joined = false;
  if (a.size() > 2) {
    const std::int64_t limit = int_of(a[2]);
    // For "a,b,c,d" the count is 4. Limit 2 keeps "a" and "b,c,d", limit -1 keeps "a", "b" and
    // "c", and limit -4 or lower keeps nothing. Limit 0 matches neither branch and acts like no
    // limit.
    if (limit > 0 && static_cast<std::uint64_t>(limit) < count) {
      keep = static_cast<std::size_t>(limit);
      rest_joined = true;  // the last element is the rest, separators included
    } else if (limit < 0) {
      // The smallest integer has no positive counterpart, so its magnitude is built in unsigned
      // arithmetic instead of by negation.
      const std::uint64_t drop = limit == INT64_MIN ? static_cast<std::uint64_t>(INT64_MAX) + 1
                                                    : static_cast<std::uint64_t>(-limit);
      keep = drop >= count ? 0 : count - static_cast<std::size_t>(drop);
    }
  }
  if (keep > value::run_budget().max_array_size) return bool_value(false);
  // These views point into s_s, which has to stay alive until string_list has read them.
  std::vector<std::string_view> pieces;
  pieces.reserve(keep);
  std::size_t start = 0;
  while (pieces.size() < keep) {
    if (rest_joined && pieces.size() + 1 == keep) {
      pieces.push_back(s.substr(start));
      break;
    }
    const std::size_t hit = find_bytes(s, sep, start);
    if (hit == std::string_view::npos) {
      pieces.push_back(s.substr(start));
      break;
    }
    pieces.push_back(s.substr(start, hit - start));
    start = hit + sep.size();
  }
  return string_list(pieces);
}

Result builtin_str_split(Args a) {
  if (a.empty()) return std::nullopt;
  const std::int64_t length = a.size() > 1 ? int_of(a[1]) : 1;
  if (length == 0) return std::nullopt;
  const PhpString s = str_of(a[0]);
  // A negative length turns into a huge unsigned number, so the whole string becomes a single
  // piece.
  const auto piece = static_cast<std::uint64_t>(length);
  // Rounds up as in chunk_split: five bytes in twos give 4 / 2 + 1 = 3. An empty string counts as
  // one because the result then holds one empty element.
  const std::uint64_t count = s.is_empty() ? 1 : (s.size() - 1) / piece + 1;
  if (count > value::run_budget().max_array_size) return bool_value(false);
  std::vector<std::string_view> pieces;
  std::string_view rest = s.view();
  if (rest.empty()) pieces.push_back(rest);
  while (!rest.empty()) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(piece, rest.size()));
    pieces.push_back(rest.substr(0, take));
    rest.remove_prefix(take);
  }
  return string_list(pieces);
}

Result builtin_str_word_count(Args a) {
  if (a.empty()) return std::nullopt;
  const PhpString s = str_of(a[0]);
  std::int64_t words = 0;
  bool in_word = false;
  for (char c : s.view()) {
    const bool blank = c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
    // Counts changes from blank to non-blank, so a word is any run of other bytes and "it's 42"
    // has two.
    if (!blank && !in_word) ++words;
    in_word = !blank;
  }
  return int_value(words);
}

Result builtin_str_repeat(Args a) {
  if (a.size() < 2) return std::nullopt;
  const std::int64_t count = int_of(a[1]);
  if (count <= 0) return str_value(std::string_view());
  // This bounds the loop itself: with an empty string the size test below is skipped, and a huge
  // count would spin while appending nothing.
  if (count > limits::kMaxRepeatCount) return bool_value(false);
  const PhpString s = str_of(a[0]);
  // Division tests the product without overflow, and the zero check in front protects the divisor.
  if (s.size() != 0 && static_cast<std::uint64_t>(count) > MAX_STRING_RESULT_LEN / s.size())
    return bool_value(false);
  std::string out;
  out.reserve(s.size() * static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) out.append(s.view());
  return str_value(std::move(out));
}

Result builtin_str_pad(Args a) {
  if (a.size() < 2) return std::nullopt;
  const PhpString s = str_of(a[0]);
  const std::int64_t length = int_of(a[1]);
  const PhpString pad_s = a.size() > 2 ? str_of(a[2]) : PhpString();
  const std::string_view pad = a.size() > 2 ? pad_s.view() : std::string_view(" ");
  const std::int64_t type = a.size() > 3 ? int_of(a[3]) : 1;
  // Nothing to add, or nothing to add it with. Negative lengths leave here as well, which the
  // unsigned cast and the subtraction below depend on. A string argument is returned as it came.
  if (length <= static_cast<std::int64_t>(s.size()) || pad.empty())
    return is_string(a[0]) ? a[0] : str_value(s);
  if (static_cast<std::uint64_t>(length) > MAX_STRING_RESULT_LEN) return bool_value(false);
  const std::size_t total = static_cast<std::size_t>(length) - s.size();
  auto padding = [&](std::size_t n) {
    std::string p;
    p.reserve(n);
    while (p.size() < n) p.append(pad.substr(0, std::min(pad.size(), n - p.size())));
    return p;
  };
  std::string out;
  out.reserve(static_cast<std::size_t>(length));
  if (type == 2) {
    // An odd remainder goes to the right: "x" padded to 6 with "-" has total 5, so 2 go left and 3
    // right, giving "--x---".
    const std::size_t left = total / 2;
    out = padding(left);
    out.append(s.view());
    out.append(padding(total - left));
  } else if (type == 0) {
    out = padding(total);
    out.append(s.view());
  } else {
    // Type 1 and every value other than 0 and 2 pad on the right.
    out.append(s.view());
    out.append(padding(total));
  }
  return str_value(std::move(out));
}

// The span refers to a table with static storage, so callers may keep it for the life of the
// program.
std::span<const BuiltinEntry> string_shape_builtins() { return kShape; }

}  // namespace php_vm::builtins
