// Builtins that build a new array from their arguments: keys, values, merges, slices,
// chunks, fills, pads, ranges, combines, flips and columns. A key made from a value is
// normalised as an element write would normalise it ("10" is the integer key 10), so that
// reading the table back by index finds what was put in.
#include <cstdlib>
#include <limits>

#include "php_vm_builtins/data_families.hpp"
#include "php_vm_builtins/data_limits.hpp"
#include "php_vm_builtins/data_util.hpp"

namespace php_vm::builtins {
namespace {

using namespace data;

// Appends under the keys 0, 1, 2, ... in order.
class ListBuilder {
 public:
  void push(PhpValue v) { map_.set(PhpArrayKey(next_++), std::move(v)); }
  std::size_t size() const { return map_.size(); }
  // Moves the map out, so a builder is spent after this call; array_chunk assigns a new one before
  // it goes on.
  PhpValue finish() && { return array_v(std::move(map_)); }

 private:
  ArrayMap map_;
  std::int64_t next_ = 0;
};

// Gives nullptr both for an absent argument and for one that is no array, so callers need a single
// check.
const PhpArray* array_arg(Args args, std::size_t i) {
  const PhpValue* v = arg(args, i);
  return v == nullptr ? nullptr : v->array_if();
}

// The key that a value names through its string form: an integer stays itself, anything else
// is written as text, so 1.5 gives "1.5", true gives 1 and "07" stays a string.
PhpArrayKey key_of_string_form(const PhpValue& v) {
  if (const auto* i = v.int_if()) return PhpArrayKey(*i);
  return value::php_value_to_array_key(PhpValue(v.to_php_string()));
}

// As in the other builtins here, std::nullopt leaves the call unhandled, which is different from
// answering with PHP false.
Result builtin_array_keys(Args args) {
  const PhpArray* a = array_arg(args, 0);
  if (a == nullptr) return std::nullopt;
  ListBuilder out;
  for (const auto& e : a->map()) out.push(e.key.to_value());
  return std::move(out).finish();
}

Result builtin_array_values(Args args) {
  const PhpArray* a = array_arg(args, 0);
  if (a == nullptr) return std::nullopt;
  ListBuilder out;
  for (const auto& e : a->map()) out.push(e.value);
  return std::move(out).finish();
}

// Integer keys are renumbered by one counter that runs across all arguments, while a string key is
// overwritten by a later one. [5 => 'a', 'x' => 1] and [9 => 'b', 'x' => 2] give 0 => 'a', 1 =>
// 'b' and 'x' => 2. Arguments that are not arrays are skipped.
Result builtin_array_merge(Args args) {
  ArrayMap out;
  std::int64_t n = 0;
  for (const PhpValue& v : args) {
    const PhpArray* a = v.array_if();
    if (a == nullptr) continue;
    for (const auto& e : a->map()) {
      if (e.key.is_string()) {
        out.set(e.key, e.value);
      } else {
        out.set(PhpArrayKey(n++), e.value);
      }
    }
  }
  return array_v(std::move(out));
}

// Merges `values` into `out` under the rules of array_merge_recursive; false past the
// nesting bound or the run's memory, not handled once the deadline has passed. An array that
// holds one sub-array under many keys is small, but merging it copies every path through
// it: forty shared levels would make 2^40 arrays, so the walk watches memory and time.
class RecursiveMerger {
 public:
  bool timed_out() const noexcept { return timed_out_; }

  // `n` is the next integer key of `out`; the caller keeps it so that several arguments continue
  // one numbering. A string key already present goes to combine(), which may call back here one
  // level deeper. On false, `out` is only partly filled and must be dropped.
  bool merge_argument(ArrayMap& out, std::int64_t& n, const PhpValue& v, std::uint32_t depth) {
    const PhpArray* a = v.array_if();
    if (a == nullptr) {
      out.set(PhpArrayKey(n++), v);
      return true;
    }
    for (const auto& e : a->map()) {
      if (e.key.is_int()) {
        out.set(PhpArrayKey(n++), e.value);
        continue;
      }
      PhpValue* present = out.find(e.key);
      if (present == nullptr) {
        out.set(e.key, e.value);
        continue;
      }
      auto combined = combine(*present, e.value, depth);
      if (!combined) return false;
      // `present` may have moved while combining; look the key up again.
      out.set(e.key, std::move(*combined));
    }
    return true;
  }

 private:
  // Joins two values that met under one string key. Two scalars become a list, so 'x' => 1 and 'x'
  // => 2 give 'x' => [1, 2], and a third 'x' => 3 then extends it to [1, 2, 3]. Neither input is
  // changed.
  std::optional<PhpValue> combine(const PhpValue& existing, const PhpValue& incoming,
                                  std::uint32_t depth) {
    if (!value::check_memory()) return std::nullopt;
    // Reads the clock once per kDeadlineInterval calls. The flag lets the builtin tell a timeout
    // from the other failures, which also return std::nullopt.
    if (++combined_ % data_limits::kDeadlineInterval == 0 && deadline_passed()) {
      timed_out_ = true;
      return std::nullopt;
    }
    const PhpArray* ea = existing.array_if();
    const PhpArray* na = incoming.array_if();
    if (ea != nullptr && na != nullptr) {
      // Bounds the recursion between the two methods, and with it the use of the call stack.
      if (depth + 1 >= data_limits::kMaxNestingDepth) return std::nullopt;
      ArrayMap out;
      std::int64_t n = 0;
      // Both sides go through the same `n`, so the integer keys of `incoming` continue after those
      // of `existing`: [1, 2] and [3] give the keys 0, 1, 2.
      if (!merge_argument(out, n, existing, depth + 1)) return std::nullopt;
      if (!merge_argument(out, n, incoming, depth + 1)) return std::nullopt;
      return array_v(std::move(out));
    }
    if (ea != nullptr) {
      PhpArray copy = *ea;
      // For a list with the keys 0 to size - 1 the entry count is the next free key: [1, 2] takes
      // the new value under 2.
      const auto next = static_cast<std::int64_t>(copy.size());
      copy.as_mut_map().set(PhpArrayKey(next), incoming);
      return PhpValue(std::move(copy));
    }
    ArrayMap out;
    out.set(PhpArrayKey(std::int64_t{0}), existing);
    if (na != nullptr) {
      std::int64_t k = 1;
      for (const auto& e : na->map()) out.set(PhpArrayKey(k++), e.value);
    } else {
      out.set(PhpArrayKey(std::int64_t{1}), incoming);
    }
    return array_v(std::move(out));
  }

  std::size_t combined_ = 0;
  bool timed_out_ = false;
};

Result builtin_array_merge_recursive(Args args) {
  ArrayMap out;
  std::int64_t n = 0;
  // One merger serves all arguments, so its call counter and timeout flag span the whole builtin
  // call.
  RecursiveMerger merger;
  for (const PhpValue& v : args) {
    if (!merger.merge_argument(out, n, v, 0)) {
      if (merger.timed_out()) return std::nullopt;
      return bool_v(false);
    }
  }
  return array_v(std::move(out));
}

// Integer keys are kept, unlike in array_merge: [1, 2] replaced by [1 => 9] gives [1, 9]. The work
// is done on a copy, so the first argument stays as it was.
Result builtin_array_replace(Args args) {
  const PhpArray* base = array_arg(args, 0);
  if (base == nullptr) return empty_array_v();
  PhpArray result = *base;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const PhpArray* a = args[i].array_if();
    if (a == nullptr) continue;
    ArrayMap& m = result.as_mut_map();
    for (const auto& e : a->map()) m.set(e.key, e.value);
  }
  return PhpValue(std::move(result));
}

Result builtin_array_reverse(Args args) {
  const PhpArray* a = array_arg(args, 0);
  if (a == nullptr) return std::nullopt;
  ListBuilder out;
  const ArrayMap& m = a->map();
  // Counts from size down to 1 and reads i - 1, because an unsigned index could not go below 0 to
  // end the loop.
  for (std::size_t i = m.size(); i > 0; --i) out.push(m.nth(i - 1).value);
  return std::move(out).finish();
}

// A negative offset or length counts from the end, and both are clamped to the array. With five
// values, offset -2 gives start 3 and length -1 gives end 4, so only the value at index 3 is
// taken.
Result builtin_array_slice(Args args) {
  const PhpArray* a = array_arg(args, 0);
  if (a == nullptr || args.size() < 2) return std::nullopt;
  const auto n = static_cast<std::int64_t>(a->size());
  const std::int64_t offset = args[1].to_int();
  std::int64_t start = 0;
  if (offset < 0) {
    start = offset < -n ? 0 : offset + n;
  } else {
    start = std::min(offset, n);
  }
  std::int64_t end = n;
  if (args.size() > 2) {
    const std::int64_t length = args[2].to_int();
    if (length < 0) {
      end = length < -n ? 0 : length + n;
    } else {
      // Compares against n - start instead of adding first, since start + length could overflow
      // for a very large length.
      end = length > n - start ? n : start + length;
    }
  }
  ListBuilder out;
  // A negative length can put `end` before `start`; the loop then does nothing and the list is
  // empty.
  for (std::int64_t i = start; i < end; ++i)
    out.push(a->map().nth(static_cast<std::size_t>(i)).value);
  return std::move(out).finish();
}

Result builtin_array_splice(Args args) {
  const PhpArray* a = array_arg(args, 0);
  if (a == nullptr || args.size() < 3) return std::nullopt;
  const auto n = static_cast<std::int64_t>(a->size());
  const std::int64_t offset = args[1].to_int();
  const std::int64_t length = args[2].to_int();
  ListBuilder out;
  if (length == 0 || offset < 0 || offset >= n) return std::move(out).finish();
  // offset lies within 0 to n - 1 here, so n - offset is positive and cannot overflow, as offset +
  // length might.
  const std::int64_t end = (length < 0 || length > n - offset) ? n : offset + length;
  for (std::int64_t i = offset; i < end; ++i)
    out.push(a->map().nth(static_cast<std::size_t>(i)).value);
  return std::move(out).finish();
}

Result builtin_array_chunk(Args args) {
  const PhpArray* a = array_arg(args, 0);
  if (a == nullptr || args.size() < 2) return std::nullopt;
  const std::int64_t size_arg = args[1].to_int();
  // Keeps the size at 1 or more. A size of 0 would never match group.size() after a push, and a
  // negative one would turn into a huge unsigned number.
  const std::size_t size = size_arg < 2 ? 1 : static_cast<std::size_t>(size_arg);
  ListBuilder out;
  ListBuilder group;
  for (const auto& e : a->map()) {
    group.push(e.value);
    if (group.size() == size) {
      out.push(std::move(group).finish());
      // The finished builder was moved from; a new one also restarts the keys of the next group at
      // 0.
      group = ListBuilder();
    }
  }
  // Adds the shorter last group, so five values in chunks of two give sizes 2, 2 and 1. The test
  // also keeps an empty input from giving one empty group.
  if (group.size() > 0) out.push(std::move(group).finish());
  return std::move(out).finish();
}

Result builtin_array_fill(Args args) {
  if (args.size() < 3) return std::nullopt;
  const std::int64_t start = args[0].to_int();
  const std::int64_t count = args[1].to_int();
  // Must come before the cast to unsigned below, which would turn -1 into a huge count.
  if (count < 0) return std::nullopt;
  // Checked before anything is built, so array_fill(0, 1e12, 1) answers at once.
  if (static_cast<std::uint64_t>(count) > max_array_size()) return bool_v(false);
  // Keys past the largest integer have no integer form.
  if (count > 0 && start > std::numeric_limits<std::int64_t>::max() - (count - 1)) {
    // The last key is start + count - 1. The test moves count - 1 to the other side so that the
    // sum is not formed before it is known to fit: the largest integer as start passes with count
    // 1 and fails with count 2. The guard count > 0 matters too, as subtracting -1 from the
    // maximum would overflow.
    return bool_v(false);
  }
  ArrayMap out;
  out.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) out.set(PhpArrayKey(start + i), args[2]);
  return array_v(std::move(out));
}

Result builtin_array_fill_keys(Args args) {
  const PhpArray* keys = array_arg(args, 0);
  if (keys == nullptr) return empty_array_v();
  if (keys->size() > max_array_size()) return bool_v(false);
  const PhpValue fill = args.size() > 1 ? args[1] : PhpValue::null();
  ArrayMap out;
  for (const auto& e : keys->map()) {
    const PhpArrayKey k = key_of_string_form(e.value);
    // Different values can name one key, such as 10 and "10". The fill is the same for both, so
    // the first entry is enough.
    if (!out.contains(k)) out.set(k, fill);
  }
  return array_v(std::move(out));
}

Result builtin_array_pad(Args args) {
  const PhpArray* a = array_arg(args, 0);
  if (a == nullptr) return empty_array_v();
  if (args.size() < 2) return std::nullopt;
  const std::int64_t size = args[1].to_int();
  // The magnitude is formed in unsigned arithmetic because the smallest 64-bit integer has no
  // positive signed form; ~x + 1 gives 2^63 for it, and 5 for -5.
  const std::uint64_t m =
      size < 0 ? ~static_cast<std::uint64_t>(size) + 1 : static_cast<std::uint64_t>(size);
  const std::size_t n = a->size();
  // Comes before the limit check, so an array that is already long enough is returned as it is.
  // Past this line n < m, which keeps m - n below from wrapping.
  if (n >= m) return args[0];
  if (m > max_array_size()) return bool_v(false);
  const PhpValue pad = args.size() > 2 ? args[2] : PhpValue::null();
  ArrayMap out;
  if (size > 0) {
    for (const auto& e : a->map()) out.set(e.key, e.value);
    // The padding keys start at the entry count: two values padded to 4 get it under the keys 2
    // and 3.
    for (std::uint64_t k = n; k < m; ++k) out.set(PhpArrayKey(static_cast<std::int64_t>(k)), pad);
  } else {
    // A negative size pads at the front. One counter numbers the padding and then the old values,
    // so [a, b] with -4 gives pad, pad, a, b under the keys 0 to 3.
    std::int64_t k = 0;
    for (; static_cast<std::uint64_t>(k) < m - n; ++k) out.set(PhpArrayKey(k), pad);
    for (const auto& e : a->map()) out.set(PhpArrayKey(k++), e.value);
  }
  return array_v(std::move(out));
}

// The most elements range may make in this run: its own cap, or the run's array limit when
// that is lower (then a longer range gives false instead of a cut one).
struct RangeBound {
  std::size_t cap;
  bool refuse_longer;
};
RangeBound range_bound() {
  const std::size_t run = max_array_size();
  // When the two limits are equal the range's own cap applies, so a longer range is cut rather
  // than refused.
  if (run < data_limits::kRangeMaxElements) return {run, true};
  return {data_limits::kRangeMaxElements, false};
}

// The direction comes from the two bytes alone and the sign of the step is ignored: 'e' to 'a' by
// 2 gives e, c, a. No clock check is needed, as a walk over byte values has at most 256 elements.
Result char_range(unsigned char a, unsigned char b, std::int64_t step) {
  const std::uint64_t magnitude =
      step < 0 ? ~static_cast<std::uint64_t>(step) + 1 : static_cast<std::uint64_t>(step);
  const unsigned s = static_cast<unsigned>(magnitude & 0xFF);
  ListBuilder out;
  // Only the low eight bits of the step count, so a multiple of 256 ends up here. Going on would
  // repeat the first byte up to the cap.
  if (s == 0) return std::move(out).finish();
  const RangeBound bound = range_bound();
  // An int, so that the tests below can look past 0 or 255 without wrapping. From 'a' (97) to 'e'
  // (101) by 3 the loop adds 97 and 100, then stops because 103 is past the end.
  int c = a;
  while (true) {
    if (out.size() >= bound.cap) {
      if (bound.refuse_longer) return bool_v(false);
      break;
    }
    out.push(str_v(std::string(1, static_cast<char>(c))));
    if (a > b) {
      if (c - static_cast<int>(s) < b) break;
      c -= static_cast<int>(s);
    } else {
      if (c + static_cast<int>(s) > b) break;
      c += static_cast<int>(s);
    }
  }
  return std::move(out).finish();
}

Result builtin_range(Args args) {
  if (args.size() < 2) return std::nullopt;
  const std::int64_t step = args.size() > 2 ? args[2].to_int() : 1;
  // A step of 0 would never move toward the end.
  if (step == 0) return std::nullopt;
  const PhpString* s0 = args[0].string_if();
  const PhpString* s1 = args[1].string_if();
  // Letters are used only when both bounds are one-byte strings; any other pair is converted to
  // integers.
  if (s0 != nullptr && s1 != nullptr && s0->size() == 1 && s1->size() == 1) {
    return char_range(s0->byte_at(0), s1->byte_at(0), step);
  }
  const std::int64_t start = args[0].to_int();
  const std::int64_t end = args[1].to_int();
  ListBuilder out;
  // Here the sign of the step matters, unlike in char_range: a step that points away from the end
  // gives an empty list.
  if ((step > 0 && start > end) || (step < 0 && start < end)) return std::move(out).finish();
  const RangeBound bound = range_bound();
  std::int64_t v = start;
  for (std::size_t i = 0;; ++i) {
    // i is 0 on the first pass, so a deadline that has already passed is noticed before anything
    // is added.
    if (i % data_limits::kDeadlineInterval == 0 && deadline_passed()) return std::nullopt;
    if (i >= bound.cap) {
      if (bound.refuse_longer) return bool_v(false);
      break;
    }
    out.push(int_v(v));
    std::int64_t next = 0;
    // An overflowing sum lies past any possible end, so the range is complete. The end itself is
    // included only when a step lands on it: 1 to 10 by 4 gives 1, 5, 9.
    if (__builtin_add_overflow(v, step, &next)) break;
    if ((step > 0 && next > end) || (step < 0 && next < end)) break;
    v = next;
  }
  return std::move(out).finish();
}

Result builtin_array_combine(Args args) {
  const PhpArray* keys = array_arg(args, 0);
  const PhpArray* values = array_arg(args, 1);
  if (keys == nullptr || values == nullptr) return std::nullopt;
  // Pairs are made up to the shorter array, so three keys and two values give at most two entries.
  const std::size_t n = std::min(keys->size(), values->size());
  if (n > max_array_size()) return bool_v(false);
  ArrayMap out;
  for (std::size_t i = 0; i < n; ++i) {
    out.set(key_of_string_form(keys->map().nth(i).value), values->map().nth(i).value);
  }
  return array_v(std::move(out));
}

// Values that are neither integers nor strings cannot become keys and are skipped. When a value
// repeats, the last key wins: ['a' => 1, 'b' => 1] gives [1 => 'b'].
Result builtin_array_flip(Args args) {
  const PhpArray* a = array_arg(args, 0);
  if (a == nullptr) return std::nullopt;
  ArrayMap out;
  for (const auto& e : a->map()) {
    if (const auto* i = e.value.int_if()) {
      out.set(PhpArrayKey(*i), e.key.to_value());
    } else if (e.value.is_string()) {
      out.set(value::php_value_to_array_key(e.value), e.key.to_value());
    }
  }
  return array_v(std::move(out));
}

Result builtin_array_column(Args args) {
  const PhpArray* rows = array_arg(args, 0);
  if (rows == nullptr) return empty_array_v();
  if (args.size() < 2) return std::nullopt;
  const PhpValue& column = args[1];
  ListBuilder out;
  if (!column.is_int() && !column.is_string()) return std::move(out).finish();
  // Normalised like an element write, so the column "0" finds the integer key 0 in a row.
  const PhpArrayKey key = value::php_value_to_array_key(column);
  for (const auto& row : rows->map()) {
    const PhpArray* r = row.value.array_if();
    if (r == nullptr) continue;
    // Rows that lack the key add nothing, as do rows that are not arrays. The result can therefore
    // be shorter than the input, and its positions need not match those of the rows.
    if (const PhpValue* v = r->get(key)) out.push(*v);
  }
  return std::move(out).finish();
}

// The functions above have internal linkage, so a new builtin needs a row here to be reachable
// from outside.
constexpr BuiltinEntry kEntries[] = {
    {"array_keys", builtin_array_keys},
    {"array_values", builtin_array_values},
    {"array_merge", builtin_array_merge},
    {"array_merge_recursive", builtin_array_merge_recursive},
    {"array_replace", builtin_array_replace},
    {"array_reverse", builtin_array_reverse},
    {"array_slice", builtin_array_slice},
    {"array_splice", builtin_array_splice},
    {"array_chunk", builtin_array_chunk},
    {"array_fill", builtin_array_fill},
    {"array_fill_keys", builtin_array_fill_keys},
    {"array_pad", builtin_array_pad},
    {"range", builtin_range},
    {"array_combine", builtin_array_combine},
    {"array_flip", builtin_array_flip},
    {"array_column", builtin_array_column},
};

}  // namespace

// The table has static storage, so the returned span stays valid for the whole run.
std::span<const BuiltinEntry> array_build_builtins() { return kEntries; }

}  // namespace php_vm::builtins
