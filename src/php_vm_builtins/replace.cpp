// Rewriting byte strings by substitution, and the CSV field splitter. Results are bounded
// by the result limit; the long loops watch the run's deadline.

#include <algorithm>

#include "php_vm_builtins/args.hpp"
#include "php_vm_builtins/bytes.hpp"
#include "php_vm_builtins/families.hpp"
#include "php_vm_builtins/limits.hpp"
#include "php_vm_builtins_hooks/deadline.hpp"

namespace php_vm::builtins {
namespace {

using namespace detail;

// Names are written in lower case because the dispatch compares them exactly, after the registry
// has lowered the caller's spelling.
constexpr BuiltinEntry kReplace[] = {
    {"str_getcsv", builtin_str_getcsv},         {"str_ireplace", builtin_str_ireplace},
    {"str_replace", builtin_str_replace},       {"strtr", builtin_strtr},
    {"substr_replace", builtin_substr_replace},
};

// Replaces in one pass, taking the longest matching key at each position and never looking at
// replaced text again. With a => 1 and ab => 2, "aab" becomes "12": at position 0 only a matches,
// at position 1 ab wins. Gives false when the result would pass the limit and std::nullopt when
// the deadline stops it.
Result strtr_pairs(std::string_view subject, const PhpArray& pairs_array) {
  struct Pair {
    std::string key;
    PhpString value;
  };
  std::vector<Pair> pairs;
  pairs.reserve(array_count(pairs_array));
  each_entry(pairs_array, [&](const KeyView& k, const PhpValue& v) {
    // PHP arrays store a key like "12" as an integer, so it is turned back into digits to be
    // matched as text.
    std::string key = k.is_int ? std::to_string(k.int_key) : std::string(k.str_key);
    // An empty key has no first byte to index by and would match without moving forward, so it is
    // left out.
    if (!key.empty()) pairs.push_back({std::move(key), str_of(v)});
    return true;
  });
  // Longest keys first, so that the first match found in a bucket is also the longest.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const Pair& x, const Pair& y) { return x.key.size() > y.key.size(); });
  if (subject.empty()) return str_value(std::string_view());
  if (pairs.empty()) return str_value(subject);
  // Only keys that start with the byte at hand can match there: index them by first byte,
  // keeping the sorted order within each bucket.
  std::vector<std::uint32_t> by_first[256];
  for (std::uint32_t idx = 0; idx < pairs.size(); ++idx)
    by_first[static_cast<unsigned char>(pairs[idx].key[0])].push_back(idx);
  std::string out;
  out.reserve(std::min(subject.size(), MAX_STRING_RESULT_LEN));
  std::size_t p = 0;
  // Many long keys sharing a first byte make each position expensive; the work done is
  // counted in compared bytes and the deadline is looked at after every slice of it.
  std::size_t work = 0;
  while (p < subject.size()) {
    const Pair* hit = nullptr;
    for (std::uint32_t idx : by_first[static_cast<unsigned char>(subject[p])]) {
      const Pair& pr = pairs[idx];
      // Counts the whole key even when the comparison stops early, so the figure is an upper bound
      // of the bytes compared.
      work += pr.key.size();
      if (subject.size() - p >= pr.key.size() && subject.compare(p, pr.key.size(), pr.key) == 0) {
        hit = &pr;
        break;
      }
    }
    if (work >= limits::kStrtrDeadlineWork) {
      // Text built so far is dropped: a half-translated subject is not returned as an answer.
      if (!check_vm_deadline()) return std::nullopt;
      work = 0;
    }
    if (hit != nullptr) {
      if (out.size() + hit->value.size() > MAX_STRING_RESULT_LEN) return bool_value(false);
      out.append(hit->value.view());
      // Keys are never empty, so p always advances and the loop ends.
      p += hit->key.size();
    } else {
      if (out.size() + 1 > MAX_STRING_RESULT_LEN) return bool_value(false);
      out.push_back(subject[p]);
      ++p;
    }
  }
  return str_value(std::move(out));
}

// Translates byte by byte through a table in which -1 means "keep". The result is exactly as long
// as the subject, so no limit check is needed.
Result strtr_bytes(std::string_view subject, std::string_view from, std::string_view to) {
  if (subject.empty()) return str_value(std::string_view());
  if (from.empty()) return str_value(subject);
  int map[256];
  std::fill(std::begin(map), std::end(map), -1);
  // Going backwards lets earlier positions overwrite later ones: from "aa" to "xy" first maps a to
  // y, then to x.
  for (std::size_t i = from.size(); i-- > 0;) {  // the first occurrence wins
    // Bytes of `from` without a partner in `to` stay as they are: from "abc" to "xy" leaves c
    // alone.
    if (i < to.size()) {
      map[static_cast<unsigned char>(from[i])] = static_cast<unsigned char>(to[i]);
    } else {
      map[static_cast<unsigned char>(from[i])] = -1;
    }
  }
  std::string out(subject);
  for (char& c : out) {
    const int m = map[static_cast<unsigned char>(c)];
    if (m >= 0) c = static_cast<char>(m);
  }
  return str_value(std::move(out));
}

}  // namespace

Result builtin_strtr(Args a) {
  if (a.size() < 2) return std::nullopt;
  const PhpString subject = str_of(a[0]);
  if (a.size() == 2) {
    const PhpArray* pairs = array_of(a[1]);
    if (pairs == nullptr) return std::nullopt;
    return strtr_pairs(subject.view(), *pairs);
  }
  // The temporary strings behind these views live until the end of the full expression, so they
  // outlast the call.
  return strtr_bytes(subject.view(), str_of(a[1]).view(), str_of(a[2]).view());
}

// Search entries are applied one after another, each to the result of the one before: searching
// [a, b] with replacements [b, c] turns "a" into "b" and then "c", where strtr with the same pairs
// stops at "b".
Result builtin_str_replace(Args a) {
  if (a.size() < 3) return bool_value(false);
  std::string subject(str_of(a[2]).view());
  // Once the deadline has stopped one replacement, every later one would copy the subject
  // unchanged: the walk ends there instead of copying it once per remaining entry.
  bool timed_out = false;
  auto replace_one = [&](std::string_view search, std::string_view replacement) {
    // Nothing can match in these cases, so the subject stays and the walk goes on.
    if (search.empty() || search.size() > subject.size()) return true;
    auto r = replace_scan(subject, subject, search, replacement, MAX_STRING_RESULT_LEN);
    if (!r) return false;
    subject = std::move(r->text);
    timed_out = r->timed_out;
    return true;
  };
  const PhpArray* search = array_of(a[0]);
  if (search == nullptr) {
    if (!replace_one(str_of(a[0]).view(), str_of(a[1]).view())) return bool_value(false);
    return str_value(std::move(subject));
  }
  const PhpArray* replace = array_of(a[1]);
  std::vector<PhpString> replacements;
  if (replace != nullptr) {
    replacements.reserve(array_count(*replace));
    each_value(*replace, [&](const PhpValue& v) {
      replacements.push_back(str_of(v));
      return true;
    });
  } else {
    replacements.push_back(str_of(a[1]));
  }
  std::size_t index = 0;
  bool ok = true;
  each_value(*search, [&](const PhpValue& v) {
    const PhpString s = str_of(v);
    std::string_view r;
    if (replace == nullptr) {
      r = replacements[0].view();
    } else if (index < replacements.size()) {
      // When the replacement array is shorter than the search array, r stays empty and the match
      // is deleted: [a, b] with [x] turns "ab" into "x".
      r = replacements[index].view();
    }
    // Advances for empty search entries too, which keeps both arrays paired by position.
    ++index;
    ok = replace_one(s.view(), r);
    // Returning false ends the walk. After a timeout ok is still true, so the text reached so far
    // is returned as the answer.
    return ok && !timed_out;
  });
  if (!ok) return bool_value(false);
  return str_value(std::move(subject));
}

Result builtin_str_ireplace(Args a) {
  if (a.size() < 3) return std::nullopt;
  const PhpString search_s = str_of(a[0]);
  const PhpString replace_s = str_of(a[1]);
  const PhpString subject_s = str_of(a[2]);
  const std::string_view subject = subject_s.view();
  if (search_s.is_empty()) return str_value(subject_s);
  if (search_s.size() > subject.size()) return str_value(subject);
  const std::string search = ascii_lower_copy(search_s.view());
  // Matches are found in the folded copy but the output is taken from the original. This works
  // because ASCII folding keeps every byte's position: in "xAy" a search for "a" hits position 1
  // and x and y are copied unchanged.
  const std::string folded = ascii_lower_copy(subject);
  const auto r = replace_scan(subject, folded, search, replace_s.view(), MAX_STRING_RESULT_LEN);
  if (!r) return bool_value(false);
  if (r->timed_out) return std::nullopt;
  return str_value(std::move(r->text));
}

Result builtin_substr_replace(Args a) {
  if (a.size() < 3) return std::nullopt;
  const PhpString s_s = str_of(a[0]);
  const PhpString repl = str_of(a[1]);
  const std::string_view s = s_s.view();
  const auto n = static_cast<std::int64_t>(s.size());
  std::int64_t start = int_of(a[2]);
  if (start >= 0) {
    start = std::min(start, n);
  } else {
    // A negative start counts from the end and stops at 0: with n = 5, -2 gives 3 and -9 gives 0.
    start = start < -n ? 0 : n + start;
  }
  std::int64_t end = n;
  if (a.size() > 3) {
    const std::int64_t length = int_of(a[3]);
    if (length >= 0) {
      // Comparing with n - start avoids adding first, which could overflow for a huge length.
      end = length > n - start ? n : start + length;
    } else {
      const std::int64_t from_end = length < -n ? 0 : n + length;
      // Keeps end from falling before start. With n = 6 and start = 2, a length of -1 gives end 5,
      // while -5 gives 1, raised to 2, so nothing is removed and the text is just inserted.
      end = std::max(from_end, start);
    }
  }
  const auto head = static_cast<std::size_t>(start);
  const auto tail = static_cast<std::size_t>(end);
  // Checked before anything is allocated. For "abcdef" with "X", 2 and -1 the sum is 2 + 1 + 1 =
  // 4, the length of "abXf".
  if (head + repl.size() + (s.size() - tail) > MAX_STRING_RESULT_LEN) return bool_value(false);
  std::string out;
  out.reserve(head + repl.size() + (s.size() - tail));
  out.append(s.substr(0, head));
  out.append(repl.view());
  out.append(s.substr(tail));
  return str_value(std::move(out));
}

// Splits with a single flag for being inside quotes. There the separator is plain text and a
// doubled quote stands for one, so a,"b,""c" yields the fields a and b,"c.
Result builtin_str_getcsv(Args a) {
  if (a.empty()) return std::nullopt;
  const PhpString in_s = str_of(a[0]);
  const std::string_view in = in_s.view();
  char sep = ',';
  if (a.size() > 1) {
    const PhpString sep_s = str_of(a[1]);
    // Only the first byte of the separator counts; an empty one leaves the comma in place.
    if (!sep_s.is_empty()) sep = sep_s.view()[0];
  }
  std::vector<std::string> fields;
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < in.size() && in[i + 1] == '"') {
          field.push_back('"');
          ++i;
        } else {
          quoted = false;
        }
      } else {
        field.push_back(c);
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == sep) {
      // The 2 stands for the field about to be stored and the last one, which is added after the
      // loop without a check.
      if (fields.size() + 2 > value::run_budget().max_array_size) return bool_value(false);
      fields.push_back(std::move(field));
      // A moved-from string has no specified content, so it is emptied before the next field.
      field.clear();
    } else {
      field.push_back(c);
    }
  }
  // Runs even when nothing follows the last separator: "a," gives two fields and an empty input
  // gives one empty field.
  fields.push_back(std::move(field));
  return string_list(std::move(fields));
}

std::span<const BuiltinEntry> replace_builtins() { return kReplace; }

}  // namespace php_vm::builtins
