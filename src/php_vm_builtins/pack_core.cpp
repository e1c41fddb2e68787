/*
 * Turns a format string and values into bytes, and bytes back into keyed entries, one format code
 * at a time. Both directions take a code character, read its repeat part with read_repeat and then
 * branch on the code; the integer codes share width_of, and put_int and read_uint must agree on
 * byte order. Packing moves an index through the values and checks the length bound before it
 * appends. Unpacking moves a byte position through the data and numbers unnamed entries from one
 * running counter.
 */
#include "php_vm_builtins/pack_core.hpp"

#include <algorithm>
#include <limits>

#include "utils/hex.hpp"
#include "utils/text.hpp"

namespace php_vm::builtins::packing {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// With a star, count stays at its default of 1, so callers must test star before they use count. A
// code with no repeat part counts as 1.
struct Repeat {
  bool star = false;
  std::uint64_t count = 1;
};

// Reads the repeat part at format[pos]; nothing when the digits overflow 64 bits.
std::optional<Repeat> read_repeat(std::string_view format, std::size_t& pos) {
  Repeat r;
  if (pos < format.size() && format[pos] == '*') {
    r.star = true;
    ++pos;
    return r;
  }
  if (pos < format.size() && format[pos] >= '0' && format[pos] <= '9') {
    std::uint64_t v = 0;
    while (pos < format.size() && format[pos] >= '0' && format[pos] <= '9') {
      const auto d = static_cast<std::uint64_t>(format[pos] - '0');
      // Tests before multiplying, so v never wraps. With v = 1844674407370955161 a next digit of 5
      // gives exactly 2^64 - 1 and passes, while 6 is refused.
      if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
      v = v * 10 + d;
      ++pos;
    }
    r.count = v;
  }
  return r;
}

// A character that is no hex digit counts as 0, so H* packs "4g" as 0x40.
int nibble(char c) {
  const int v = utils::hex::digit_value(c);
  return v < 0 ? 0 : v;
}

// The integer branches of pack and unpack divide by this width, so a code added there needs a
// non-zero width here.
std::size_t width_of(char code) {
  switch (code) {
    case 'c':
    case 'C':
      return 1;
    case 'n':
    case 'v':
      return 2;
    case 'N':
    case 'V':
      return 4;
    default:
      return 0;
  }
}

// The cast to unsigned makes the shifts well defined for negative values, and the masks drop the
// higher bytes: 300 is 0x12C, so C writes 0x2C, and -1 under V writes four 0xFF bytes.
void put_int(std::string& out, char code, std::int64_t value) {
  const auto v = static_cast<std::uint64_t>(value);
  switch (code) {
    case 'c':
    case 'C':
      out.push_back(static_cast<char>(v & 0xFF));
      break;
    case 'n':
      out.push_back(static_cast<char>((v >> 8) & 0xFF));
      out.push_back(static_cast<char>(v & 0xFF));
      break;
    case 'v':
      out.push_back(static_cast<char>(v & 0xFF));
      out.push_back(static_cast<char>((v >> 8) & 0xFF));
      break;
    case 'N':
      for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
      break;
    case 'V':
      for (int s = 0; s <= 24; s += 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
      break;
    default:
      break;
  }
}

// The caller must have checked that the code's full width lies inside data from p on. Going
// through unsigned char keeps bytes above 0x7F from spreading sign bits: four 0xFF bytes under V
// give 4294967295.
std::uint64_t read_uint(std::string_view data, std::size_t p, char code) {
  auto b = [&](std::size_t k) {
    return static_cast<std::uint64_t>(static_cast<unsigned char>(data[p + k]));
  };
  switch (code) {
    case 'n':
      return (b(0) << 8) | b(1);
    case 'v':
      return b(0) | (b(1) << 8);
    case 'N':
      return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
    case 'V':
      return b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
    default:
      return 0;
  }
}

}  // namespace

PackResult pack(std::string_view format, const PackArgs& args, std::size_t max_len) {
  PackResult result;
  std::string& out = result.bytes;
  const std::size_t nargs = args.count();
  std::size_t i = 0;
  std::size_t pos = 0;
  // The first test keeps max_len - more from wrapping, so even a repeat count of 2^64 - 1 is
  // refused correctly.
  auto fits = [&](std::uint64_t more) { return more <= max_len && out.size() <= max_len - more; };
  // Clears what earlier codes wrote, so a failure never carries partial bytes.
  auto fail = [&](PackStatus s) {
    result.status = s;
    out.clear();
    return result;
  };
  while (pos < format.size()) {
    const char code = format[pos++];
    const auto rep = read_repeat(format, pos);
    if (!rep) return fail(PackStatus::kNotHandled);
    switch (code) {
      case 'a':
      case 'A': {
        if (i >= nargs) return fail(PackStatus::kNotHandled);
        const std::string s = args.text(i++);
        const std::uint64_t n = rep->star ? s.size() : rep->count;
        if (!fits(n)) return fail(PackStatus::kTooLong);
        if (s.size() >= n) {
          out.append(s, 0, static_cast<std::size_t>(n));
        } else {
          out += s;
          out.append(static_cast<std::size_t>(n) - s.size(), code == 'a' ? '\0' : ' ');
        }
        break;
      }
      case 'h':
      case 'H': {
        if (i >= nargs) return fail(PackStatus::kNotHandled);
        const std::string s = args.text(i++);
        // The count is in hex digits and is capped at the text's length, so short text is not
        // padded. H3 with "abc" gives limit 3 and (3 + 1) / 2 = 2 bytes, 0xAB and 0xC0.
        const std::uint64_t limit =
            std::min<std::uint64_t>(rep->star ? s.size() : rep->count, s.size());
        if (!fits((limit + 1) / 2)) return fail(PackStatus::kTooLong);
        for (std::uint64_t j = 0; j < limit; j += 2) {
          const int first = nibble(s[j]);
          const int second = j + 1 < limit ? nibble(s[j + 1]) : 0;
          out.push_back(static_cast<char>(code == 'H' ? first * 16 + second : second * 16 + first));
        }
        break;
      }
      case 'c':
      case 'C':
      case 'n':
      case 'v':
      case 'N':
      case 'V': {
        // A star takes all values left, even none, so N* without values succeeds where a plain N
        // is not handled.
        const std::uint64_t n = rep->star ? nargs - i : rep->count;
        if (n > nargs - i) return fail(PackStatus::kNotHandled);
        const std::size_t w = width_of(code);
        if (n > max_len / w || !fits(n * w)) return fail(PackStatus::kTooLong);
        for (std::uint64_t k = 0; k < n; ++k) put_int(out, code, args.integer(i++));
        break;
      }
      default: {
        // Unknown codes (x and X among them) write nothing but still use up their values.
        const std::uint64_t n = rep->star ? 0 : rep->count;
        // Clamping keeps i at or below nargs, which the nargs - i subtractions rely on. Z5N with
        // one value uses it up here, and N then finds none.
        i = n > nargs - i ? nargs : i + static_cast<std::size_t>(n);
        break;
      }
    }
  }
  return result;
}

std::optional<std::vector<UnpackEntry>> unpack(std::string_view format, std::string_view data,
                                               std::uint64_t offset, std::size_t max_entries,
                                               bool* truncated) {
  std::vector<UnpackEntry> entries;
  if (truncated) *truncated = false;
  const std::uint64_t len = data.size();
  std::uint64_t p = offset;
  std::int64_t counter = 1;
  std::size_t pos = 0;
  // p may lie past the end, through the offset or an x code, and a plain len - p would then wrap.
  auto remaining = [&]() -> std::uint64_t { return p >= len ? 0 : len - p; };
  // Asked just before an entry is added, so exactly max_entries entries do not count as truncated.
  auto full = [&]() {
    if (entries.size() < max_entries) return false;
    if (truncated) *truncated = true;
    return true;
  };

  while (pos < format.size()) {
    const char code = format[pos++];
    const auto rep = read_repeat(format, pos);
    if (!rep) return std::nullopt;
    // The name runs to the next slash or the end of the format: in nlen/a*rest the first name is
    // "len" and reading resumes at the a.
    const std::size_t name_end = std::min(format.find('/', pos), format.size());
    const std::string_view name = format.substr(pos, name_end - pos);
    if (!utils::utf8_valid(name)) return std::nullopt;
    pos = name_end < format.size() ? name_end + 1 : name_end;

    auto string_key = [&]() -> UnpackScalar {
      if (!name.empty()) return std::string(name);
      return counter++;
    };

    switch (code) {
      case 'a':
      case 'A': {
        if (full()) return entries;
        const std::uint64_t n = rep->star ? remaining() : rep->count;
        std::string value;
        if (p < len) {
          // Compares n with the bytes left rather than forming p + n first, which could wrap for a
          // huge count.
          const std::uint64_t end = n > len - p ? len : p + n;
          value.assign(data.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(end - p)));
          p = end;
          if (code == 'A') {
            while (!value.empty() && (value.back() == '\0' || value.back() == ' '))
              value.pop_back();
          }
        }
        entries.push_back({string_key(), std::move(value)});
        break;
      }
      case 'h':
      case 'H': {
        if (full()) return entries;
        const std::uint64_t nibbles = rep->star ? remaining() * 2 : rep->count;
        std::string text;
        while (text.size() < nibbles && p < len) {
          const auto b = static_cast<unsigned char>(data[static_cast<std::size_t>(p++)]);
          const char hi = kLowerHex[b >> 4];
          const char lo = kLowerHex[b & 15];
          text.push_back(code == 'H' ? hi : lo);
          text.push_back(code == 'H' ? lo : hi);
        }
        // Each byte adds two digits, so an odd count leaves one too many: H3 over 4A 0F builds
        // "4a0f" and keeps "4a0".
        if (text.size() > nibbles) text.resize(static_cast<std::size_t>(nibbles));
        entries.push_back({string_key(), std::move(text)});
        break;
      }
      case 'c':
      case 'C':
      case 'n':
      case 'v':
      case 'N':
      case 'V': {
        const std::size_t w = width_of(code);
        const std::uint64_t n = rep->star ? remaining() / w : rep->count;
        for (std::uint64_t k = 0; k < n; ++k) {
          // Too few bytes for a whole value end this code without an error and leave p where it
          // is, so N over "abc" gives no entry.
          if (p >= len || len - p < w) break;
          if (full()) return entries;
          std::int64_t v = 0;
          if (code == 'c') {
            v = static_cast<signed char>(data[static_cast<std::size_t>(p)]);
          } else if (code == 'C') {
            v = static_cast<unsigned char>(data[static_cast<std::size_t>(p)]);
          } else {
            v = static_cast<std::int64_t>(read_uint(data, static_cast<std::size_t>(p), code));
          }
          p += w;
          UnpackScalar key;
          if (name.empty()) {
            key = counter++;
          } else if (n == 1) {
            // A single value keeps the bare name; more get a number from 1, so C2k gives k1 and
            // k2. n is the requested count, so C2k over one byte still gives k1.
            key = std::string(name);
          } else {
            key = std::string(name) + std::to_string(k + 1);
          }
          entries.push_back({std::move(key), v});
        }
        break;
      }
      case 'X':
        // Backing up stops at the start of the data rather than wrapping below 0.
        p = rep->star ? 0 : (rep->count > p ? 0 : p - rep->count);
        break;
      case 'x':
        if (rep->star) {
          // Goes to the end, but never back when p is already past it.
          p = std::max(p, len);
        } else {
          p = rep->count > std::numeric_limits<std::uint64_t>::max() - p
                  ? std::numeric_limits<std::uint64_t>::max()
                  : p + rep->count;
        }
        break;
      default:
        return entries;
    }
  }
  return entries;
}

}  // namespace php_vm::builtins::packing
