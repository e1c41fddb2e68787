#include "utils/text.hpp"

#include <fmt/format.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "utils/hex.hpp"
#include "utils/run_collapse.hpp"

namespace utils {

namespace {

// Every run becomes one space, wherever it stands; at signs are ordinary bytes.
constexpr RunCollapse kPlainCollapse{};

std::size_t collapse_ascii_whitespace_into(std::string_view text, char* w) {
  return collapse_runs_into<kPlainCollapse>(text, w);
}

}  // namespace

std::string collapse_ascii_whitespace(std::string_view text) {
  std::string out;
  out.resize_and_overwrite(text.size(), [text](char* w, std::size_t) {
    return collapse_ascii_whitespace_into(text, w);
  });
  return out;
}

void collapse_ascii_whitespace_in_place(std::string& text) {
  if (whitespace_folded(text)) return;  // every run is one space already
  text.resize(collapse_ascii_whitespace_into(text, text.data()));
}

void trim_unicode_whitespace_in_place(std::string& text) {
  const std::string_view kept = trim_unicode_whitespace(text);
  if (kept.size() == text.size()) return;
  const auto from = static_cast<std::size_t>(kept.data() - text.data());
  text.erase(from + kept.size());
  text.erase(0, from);
}

std::string lower_extension(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  const std::string_view ext = name.substr(dot + 1);
  if (!utf8_valid(ext)) return {};
  std::string out(ext);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string errno_text(int e) {
  return std::generic_category().message(e) + " (os error " + std::to_string(e) + ")";
}
namespace {

// Decodes UTF-16 (two bytes per unit) into UTF-8; nothing on an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::string_view b, bool little_endian) {
  std::string out;
  out.reserve(b.size() + b.size() / 2);
  const std::size_t n = b.size() / 2;
  auto unit = [&](std::size_t k) -> std::uint32_t {
    const auto lo = static_cast<unsigned char>(b[2 * k + (little_endian ? 0 : 1)]);
    const auto hi = static_cast<unsigned char>(b[2 * k + (little_endian ? 1 : 0)]);
    return (static_cast<std::uint32_t>(hi) << 8) | lo;
  };
  for (std::size_t k = 0; k < n; ++k) {
    std::uint32_t u = unit(k);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (k + 1 >= n) return std::nullopt;
      std::uint32_t u2 = unit(k + 1);
      if (u2 < 0xDC00 || u2 > 0xDFFF) return std::nullopt;
      ++k;
      append_utf8(out, static_cast<char32_t>(0x10000 + ((u - 0xD800) << 10) + (u2 - 0xDC00)));
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    } else {
      append_utf8(out, static_cast<char32_t>(u));
    }
  }
  return out;
}

}  // namespace

bool is_unicode_space(long cp) noexcept {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

long decode_utf8_at(std::string_view s, std::size_t& i) noexcept {
  const std::size_t n = s.size();
  if (i >= n) return -1;
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len;
  long cp;
  long min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else
    return -1;
  if (i + static_cast<std::size_t>(len) > n) return -1;
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  i += static_cast<std::size_t>(len);
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::size_t utf8_sequence_length(std::string_view s, std::size_t i, std::size_t* bad) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (bad != nullptr) *bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < lo || b > hi) return 0;
    lo = 0x80;
    hi = 0xBF;
    if (bad != nullptr) *bad = k + 1;
  }
  return need + 1;
}

namespace {

// The byte searches below look at 16 bytes at a time with SSE2 (always there on x86-64), else
// at 8 bytes at a time in a 64-bit word. Each returns the first position exactly; a block
// without a hit is passed in one step.
#if defined(__SSE2__)
constexpr std::size_t kBlock = 16;

inline __m128i load16(const char* p) noexcept {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline unsigned bits(__m128i m) noexcept { return static_cast<unsigned>(_mm_movemask_epi8(m)); }
// Bytes 9..13 and 32.
inline __m128i space_lanes(__m128i v) noexcept {
  const __m128i t = _mm_sub_epi8(v, _mm_set1_epi8(9));
  const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(4)), t);
  return _mm_or_si128(low, _mm_cmpeq_epi8(v, _mm_set1_epi8(' ')));
}
#endif

// First byte >= 0x80 at or after `i`, or the size.
inline std::size_t next_non_ascii(std::string_view s, std::size_t i) noexcept {
  const std::size_t n = s.size();
#if defined(__SSE2__)
  for (; i + kBlock <= n; i += kBlock) {
    if (const unsigned m = bits(load16(s.data() + i)); m != 0)
      return i + static_cast<std::size_t>(__builtin_ctz(m));
  }
#else
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ull) break;
  }
#endif
  while (i < n && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

}  // namespace

std::size_t ascii_prefix_length(std::string_view s) noexcept { return next_non_ascii(s, 0); }

std::size_t find_space_or(std::string_view s, std::size_t from, char also) noexcept {
  const std::size_t n = s.size();
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i a = _mm_set1_epi8(also);
  for (; i + kBlock <= n; i += kBlock) {
    const __m128i v = load16(s.data() + i);
    if (const unsigned m = bits(_mm_or_si128(space_lanes(v), _mm_cmpeq_epi8(v, a))); m != 0)
      return i + static_cast<std::size_t>(__builtin_ctz(m));
  }
#else
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const std::uint64_t also_word = kOnes * static_cast<unsigned char>(also);
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // Some byte below 0x21 (white space is 9..13 and 32), or some byte equal to `also`;
    // other control bytes are false alarms and only cost a look at this word's bytes.
    const std::uint64_t low = (w - kOnes * 0x21) & ~w & kHigh;
    const std::uint64_t x = w ^ also_word;
    const std::uint64_t eq = (x - kOnes) & ~x & kHigh;
    if ((low | eq) != 0) break;
  }
#endif
  while (i < n && !is_ascii_space(s[i]) && s[i] != also) ++i;
  return i;
}

std::size_t find_either(std::string_view s, std::size_t from, char a, char b) noexcept {
  const std::size_t n = s.size();
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b);
  for (; i + kBlock <= n; i += kBlock) {
    const __m128i v = load16(s.data() + i);
    if (const unsigned m = bits(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb))); m != 0)
      return i + static_cast<std::size_t>(__builtin_ctz(m));
  }
#else
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const std::uint64_t wa = kOnes * static_cast<unsigned char>(a);
  const std::uint64_t wb = kOnes * static_cast<unsigned char>(b);
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    const std::uint64_t xa = w ^ wa, xb = w ^ wb;
    if ((((xa - kOnes) & ~xa) | ((xb - kOnes) & ~xb)) & kHigh) break;
  }
#endif
  while (i < n && s[i] != a && s[i] != b) ++i;
  return i;
}

namespace {

// Bit k set when byte k of the 16 at p is ASCII white space; `nonspace` gets the bits of the
// white-space bytes other than 0x20.
#if defined(__SSE2__)
inline unsigned space_bits(const char* p, unsigned& nonspace) noexcept {
  const __m128i v = load16(p);
  const __m128i ws = space_lanes(v);
  nonspace = bits(_mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), ws));
  return bits(ws);
}
#endif

// Whether two white-space bytes stand side by side, or (with `lone_other`) some white-space
// byte other than 0x20 stands anywhere.
bool space_pair_or_other(std::string_view s, bool lone_other) noexcept {
  const std::size_t n = s.size();
  std::size_t i = 0;
  bool prev = false;  // the byte before i is white space
#if defined(__SSE2__)
  for (; i + kBlock <= n; i += kBlock) {
    unsigned other = 0;
    const unsigned ws = space_bits(s.data() + i, other);
    if ((ws & ((ws << 1) | (prev ? 1u : 0u))) != 0) return true;
    if (lone_other && other != 0) return true;
    prev = (ws & 0x8000u) != 0;
  }
#endif
  for (; i < n; ++i) {
    const bool ws = is_ascii_space(s[i]);
    if (ws && (prev || (lone_other && s[i] != ' '))) return true;
    prev = ws;
  }
  return false;
}

}  // namespace

bool has_adjacent_space(std::string_view s) noexcept { return space_pair_or_other(s, false); }

bool whitespace_folded(std::string_view s) noexcept { return !space_pair_or_other(s, true); }

std::size_t find_text(std::string_view s, std::string_view needle, std::size_t from) noexcept {
  const std::size_t n = s.size(), k = needle.size();
  if (k < 2 || from >= n || n - from < k) return s.find(needle, from);
  std::size_t i = from;
  const std::size_t last = n - k;  // the last offset where the needle fits
#if defined(__SSE2__)
  // Candidates are offsets where the first two bytes of the needle stand; a block is passed
  // when it holds none.
  const __m128i a = _mm_set1_epi8(needle[0]), b = _mm_set1_epi8(needle[1]);
  for (; i + kBlock <= last + 1 && i + kBlock + 1 <= n; i += kBlock) {
    const __m128i v0 = load16(s.data() + i), v1 = load16(s.data() + i + 1);
    unsigned m = bits(_mm_and_si128(_mm_cmpeq_epi8(v0, a), _mm_cmpeq_epi8(v1, b)));
    while (m != 0) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(m));
      if (std::memcmp(s.data() + at + 2, needle.data() + 2, k - 2) == 0) return at;
      m &= m - 1;
    }
  }
#endif
  for (; i <= last; ++i) {
    if (s[i] == needle[0] && std::memcmp(s.data() + i + 1, needle.data() + 1, k - 1) == 0) return i;
  }
  return std::string_view::npos;
}

std::size_t find_any_byte(std::string_view s, std::string_view set) noexcept {
  if (set.size() == 1) return s.find(set[0]);
  if (set.size() == 2) {
    const std::size_t at = find_either(s, 0, set[0], set[1]);
    return at == s.size() ? std::string_view::npos : at;
  }
  bool in_set[256] = {};
  for (char c : set) in_set[static_cast<unsigned char>(c)] = true;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (in_set[static_cast<unsigned char>(s[i])]) return i;
  }
  return std::string_view::npos;
}

namespace {

// One character at s[i] (i < size) checked; its length, or 0 when it is not well-formed.
// Two- and three-byte characters are the common ones in text; they are checked here, the rest
// by utf8_sequence_length.
inline std::size_t valid_char_at(std::string_view s, std::size_t i) noexcept {
  const std::size_t n = s.size();
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF && i + 1 < n &&
      (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80)
    return 2;
  if (b0 >= 0xE1 && b0 <= 0xEF && b0 != 0xED && i + 2 < n &&
      (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80 &&
      (static_cast<unsigned char>(s[i + 2]) & 0xC0) == 0x80)
    return 3;
  return utf8_sequence_length(s, i);
}

#if defined(__SSE2__)
// Checks the 16 bytes at p when they hold only ASCII, continuation bytes and lead bytes
// C2..DF, E0..EF and F0..F4. `carry` holds the
// continuation bytes that sequences of the previous block expect at the start of this one.
// True when every continuation byte is expected by exactly the lead before it and every
// expected one is there; `carry` then holds what this block's sequences expect of the next.
// False (nothing decided) for anything else: the byte-wise check settles it.
inline bool valid_block(const char* p, std::uint32_t& carry) noexcept {
  const __m128i v = load16(p);
  const unsigned high = bits(v);
  if (high == 0 && carry == 0) return true;
  auto in_range = [&v](unsigned char lo, unsigned char span) {
    const __m128i t = _mm_sub_epi8(v, _mm_set1_epi8(static_cast<char>(lo)));
    return bits(_mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(static_cast<char>(span))), t));
  };
  const unsigned cont = bits(_mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(0xC0))));
  const unsigned lead2 = in_range(0xC2, 0xDF - 0xC2);
  const unsigned lead3 = in_range(0xE0, 0x0F);
  const unsigned lead4 = in_range(0xF0, 0x04);
  auto equal = [&v](unsigned char c) {
    return bits(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(c))));
  };
  if ((high & ~(cont | lead2 | lead3 | lead4)) != 0) return false;
  // E0, ED, F0 and F4 narrow the range of the byte after them (no overlong forms, surrogates
  // or code points above U+10FFFF); that byte must sit in this block.
  const unsigned e0 = equal(0xE0), ed = equal(0xED), f0 = equal(0xF0), f4 = equal(0xF4);
  if ((e0 | ed | f0 | f4) != 0) {
    if (((e0 | ed | f0 | f4) & 0x8000u) != 0) return false;
    const unsigned c80_8f = in_range(0x80, 0x0F), c90_9f = in_range(0x90, 0x0F);
    const unsigned ca0_bf = in_range(0xA0, 0x1F);
    if (((e0 << 1) & (c80_8f | c90_9f)) != 0 || ((ed << 1) & ca0_bf) != 0 ||
        ((f0 << 1) & c80_8f) != 0 || ((f4 << 1) & (c90_9f | ca0_bf)) != 0)
      return false;
  }
  const std::uint32_t expected = carry | (lead2 << 1) | (lead3 << 1) | (lead3 << 2) | (lead4 << 1) |
                                 (lead4 << 2) | (lead4 << 3);
  if ((expected & 0xFFFFu) != cont) return false;
  carry = expected >> 16;
  return true;
}
#endif

}  // namespace

std::size_t utf8_valid_prefix_length(std::string_view s) noexcept {
  const std::size_t n = s.size();
  std::size_t i = next_non_ascii(s, 0);
  while (i < n) {
#if defined(__SSE2__)
    // Whole blocks first; where one is not settled, or at the tail, the bytes are read one
    // character at a time from the start of the character that was open, for two blocks'
    // worth, and then the blocks take over again.
    std::uint32_t carry = 0;
    while (i + kBlock <= n && valid_block(s.data() + i, carry)) i += kBlock;
    if (carry != 0) {
      // Back to the lead byte of the sequence the last block left open.
      do {
        --i;
      } while ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80);
    }
    if (i >= n) break;
    const std::size_t stop = std::min(n, i + 2 * kBlock);
#else
    const std::size_t stop = n;
#endif
    while (i < stop) {
      const std::size_t len = valid_char_at(s, i);
      if (len == 0) return i;
      i += len;
    }
  }
  return n;
}

bool utf8_valid(std::string_view s) noexcept { return utf8_valid_prefix_length(s) == s.size(); }

TextForm text_form(std::string_view s) noexcept {
  const std::size_t ascii = next_non_ascii(s, 0);
  if (ascii == s.size()) return TextForm::kAscii;
  return ascii + utf8_valid_prefix_length(s.substr(ascii)) == s.size() ? TextForm::kUtf8
                                                                       : TextForm::kInvalid;
}

std::size_t find_byte_at_least(std::string_view s, std::size_t from, unsigned char floor) noexcept {
  const std::size_t n = s.size();
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i f = _mm_set1_epi8(static_cast<char>(floor));
  for (; i + kBlock <= n; i += kBlock) {
    const __m128i v = load16(s.data() + i);
    if (const unsigned m = bits(_mm_cmpeq_epi8(_mm_max_epu8(v, f), v)); m != 0)
      return i + static_cast<std::size_t>(__builtin_ctz(m));
  }
#endif
  while (i < n && static_cast<unsigned char>(s[i]) < floor) ++i;
  return i;
}

namespace {

// The lead byte at s[i] and the continuation bytes after it, at most as many as the lead byte
// announces (1 for a byte that is no lead byte).
std::size_t announced_sequence_bytes(std::string_view s, std::size_t i) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
  }
  std::size_t n = 1;
  while (n < len && i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) {
    ++n;
  }
  return n;
}

}  // namespace

namespace {

// Walks the ill-formed stretches of `s` from `i` on: `valid` gets every valid run, `bad` is
// called once per replaced sequence.
template <class Valid, class Bad>
void walk_lossy(std::string_view s, std::size_t i, Utf8Repair repair, Valid valid, Bad bad_seq) {
  while (i < s.size()) {
    std::size_t bad = 1;
    const std::size_t n = utf8_sequence_length(s, i, &bad);
    if (n > 0) {
      const std::size_t run = utf8_valid_prefix_length(s.substr(i));
      valid(s.substr(i, run));
      i += run;
    } else {
      bad_seq();
      i += repair == Utf8Repair::kPerByte         ? 1
           : repair == Utf8Repair::kWholeSequence ? announced_sequence_bytes(s, i)
                                                  : bad;
    }
  }
}

std::string lossy_from(std::string_view s, std::size_t i, Utf8Repair repair) {
  // Sized by a first walk: binary content can nearly triple, and growing by doubling would
  // leave the text holding up to twice what it needs for as long as it lives.
  std::size_t len = i;
  walk_lossy(
      s, i, repair, [&](std::string_view run) { len += run.size(); }, [&] { len += 3; });
  std::string out;
  out.reserve(len);
  out.append(s.substr(0, i));
  walk_lossy(
      s, i, repair, [&](std::string_view run) { out.append(run); },
      [&] { out.append("\xEF\xBF\xBD"); });
  return out;
}

}  // namespace

std::size_t utf8_lossy_size(std::string_view s, Utf8Repair repair) {
  const std::size_t i = utf8_valid_prefix_length(s);
  std::size_t len = i;
  walk_lossy(
      s, i, repair, [&](std::string_view run) { len += run.size(); }, [&] { len += 3; });
  return len;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string_view ascii_lower_view(std::string_view s, std::string& storage) {
  if (std::none_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) return s;
  storage = ascii_lower(s);
  return storage;
}

std::string utf8_lossy(std::string_view s, Utf8Repair repair) {
  // The valid stretches are copied whole; only the ill-formed bytes between them are looked at
  // one by one.
  const std::size_t i = utf8_valid_prefix_length(s);
  if (i == s.size()) return std::string(s);
  return lossy_from(s, i, repair);
}

std::string utf8_lossy_owned(std::string&& s, Utf8Repair repair) {
  const std::size_t i = utf8_valid_prefix_length(s);
  if (i == s.size()) return std::move(s);
  std::string out = lossy_from(s, i, repair);
  std::string().swap(s);  // frees the buffer (assigning an empty string would keep it)
  return out;
}

std::string debug_quoted(std::string_view s, DebugQuoteStyle style) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = utf8_sequence_length(s, i);
    const auto c = static_cast<unsigned char>(s[i]);
    if (n == 0) {
      if (style.raw_invalid) {
        out += static_cast<char>(c);
        ++i;
        continue;
      }
      out += style.upper_hex ? fmt::format("\\x{:02X}", c) : fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (n == 1) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\0':
          out += "\\0";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
    } else if (style.escape_c1 && n == 2 && c == 0xC2 &&
               static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

std::optional<std::uint32_t> parse_u32(std::string_view s, unsigned base) noexcept {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    const int d = hex::digit_value(c);
    if (d < 0 || static_cast<unsigned>(d) >= base) return std::nullopt;
    v = v * base + static_cast<unsigned>(d);
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::optional<std::int64_t> parse_i64(std::string_view s, unsigned base) noexcept {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate the magnitude; -2^63 has no positive counterpart.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t v = 0;
  for (const char c : s) {
    const int digit = digit_in_base(c, base);
    if (digit < 0) return std::nullopt;
    const auto d = static_cast<unsigned>(digit);
    if (v > (limit - d) / base) return std::nullopt;
    v = v * base + d;
  }
  if (!negative) return static_cast<std::int64_t>(v);
  return v == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(v);
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  // Sized exactly when the text grows, so a long text is neither copied again on the way nor
  // left holding spare capacity.
  std::size_t size = text.size();
  if (to.size() > from.size()) {
    for (std::size_t at = text.find(from); at != std::string_view::npos;
         at = text.find(from, at + from.size())) {
      size += to.size() - from.size();
    }
  }
  std::string out;
  out.reserve(size);
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

namespace {

// Start of the last occurrence of `p` that ends at or before `end`, by the last byte equal to its
// first (memrchr reads many bytes at a time). Each memrchr is given a window below the last
// candidate that starts small and doubles while it holds no candidate: the sanitizers' memrchr
// wrappers check the whole range they are given, so a range of the whole text before the
// candidate would make them quadratic on large texts; the windows keep them linear.
std::size_t rfind_ending_by(std::string_view text, std::size_t end, std::string_view p) {
  constexpr std::size_t kFirstWindow = 256;
  if (end < p.size()) return std::string_view::npos;
  std::size_t limit = end - p.size() + 1;  // candidate starts lie below it
  std::size_t window = kFirstWindow;
  while (limit > 0) {
    const std::size_t from = limit > window ? limit - window : 0;
    const void* at = ::memrchr(text.data() + from, p.front(), limit - from);
    if (at == nullptr) {
      limit = from;
      window *= 2;
      continue;
    }
    const auto i = static_cast<std::size_t>(static_cast<const char*>(at) - text.data());
    if (text.compare(i, p.size(), p) == 0) return i;
    limit = i;
    window = kFirstWindow;
  }
  return std::string_view::npos;
}

// Whether two occurrences of `p` can overlap (a proper prefix is also a suffix).
bool self_overlapping(std::string_view p) {
  for (std::size_t k = 1; k < p.size(); ++k) {
    if (p.substr(0, k) == p.substr(p.size() - k)) return true;
  }
  return false;
}

}  // namespace

void replace_all_in_place(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  if (to.size() <= from.size()) {
    // Never longer: compacted front to back, the reading always ahead of the writing.
    std::size_t hit = text.find(from);
    if (hit == std::string::npos) return;
    std::size_t w = hit, r = hit;
    while (hit != std::string::npos) {
      std::memmove(text.data() + w, text.data() + r, hit - r);
      w += hit - r;
      std::memcpy(text.data() + w, to.data(), to.size());
      w += to.size();
      r = hit + from.size();
      hit = text.find(from, r);
    }
    std::memmove(text.data() + w, text.data() + r, text.size() - r);
    text.resize(w + text.size() - r);
    return;
  }
  std::size_t count = 0;
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + from.size())) {
    ++count;
  }
  if (count == 0) return;
  const std::size_t grown = text.size() + count * (to.size() - from.size());
  // Without room to grow into, or where occurrences could overlap (found from the back they
  // might not be the ones found from the front), a new text is built.
  if (grown > text.capacity() || self_overlapping(from)) {
    text = replace_all(text, from, to);
    return;
  }
  // Grown back to front inside the buffer: each stretch moves right by the growth still due.
  std::size_t r = text.size();
  text.resize(grown);
  std::size_t w = grown;
  while (r > 0) {
    const std::size_t hit = rfind_ending_by(text, r, from);
    if (hit == std::string::npos) break;
    const std::size_t tail = r - (hit + from.size());
    w -= tail;
    std::memmove(text.data() + w, text.data() + hit + from.size(), tail);
    w -= to.size();
    std::memcpy(text.data() + w, to.data(), to.size());
    r = hit;
  }
}

CowBytes strip_bom_and_convert(std::string_view in) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  if (in.size() >= 3 && at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF) {
    return CowBytes::borrowed(in.substr(3));
  }
  const bool utf16_shape = in.size() >= 4 && in.size() % 2 == 0;
  if (utf16_shape && at(0) == 0xFF && at(1) == 0xFE) {
    if (auto s = utf16_to_utf8(in.substr(2), true)) return CowBytes::owned(std::move(*s));
  }
  if (utf16_shape && at(0) == 0xFE && at(1) == 0xFF) {
    if (auto s = utf16_to_utf8(in.substr(2), false)) return CowBytes::owned(std::move(*s));
  }
  return CowBytes::borrowed(in);
}

CowBytes normalize_line_endings(std::string_view in) {
  if (in.find('\r') == std::string_view::npos) return CowBytes::borrowed(in);
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '\r') {
      out.push_back('\n');
      if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
    } else {
      out.push_back(c);
    }
  }
  return CowBytes::owned(std::move(out));
}

std::string_view trim_unicode_whitespace_start(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    const long cp = decode_utf8_at(s, j);
    if (cp < 0 || !is_unicode_space(cp)) break;
    i = j;
  }
  return s.substr(i);
}

std::string_view trim_unicode_whitespace_end(std::string_view s) noexcept {
  while (!s.empty()) {
    // Step back over continuation bytes to the start of the last sequence.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t j = start;
    const long cp = decode_utf8_at(s, j);
    if (cp < 0 || j != s.size() || !is_unicode_space(cp)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::string_view trim_unicode_whitespace(std::string_view s) noexcept {
  return trim_unicode_whitespace_end(trim_unicode_whitespace_start(s));
}

namespace {

// The simple lower-case mapping of one non-ASCII code point. glibc's C.UTF-8 locale carries
// the Unicode simple case mappings; without it only Latin-1 letters are lowered.
long simple_lower(long cp) {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0))
    return (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) ? cp + 32 : cp;
  const long lower = static_cast<long>(towlower_l(static_cast<wint_t>(cp), loc));
  if (lower < 0 || lower > 0x10FFFF || (lower >= 0xD800 && lower <= 0xDFFF)) return cp;
  return lower;
}

}  // namespace

std::string to_lower_unicode(std::string_view s, LowerCase form, std::vector<std::size_t>* starts) {
  std::string out;
  out.reserve(s.size());
  if (starts) {
    starts->clear();
    starts->reserve(s.size() + 1);
  }
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t at = i;
    const std::size_t before = out.size();
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
      ++i;
    } else {
      const long cp = decode_utf8_at(s, i);
      if (cp < 0) {
        out.push_back(s[i++]);
      } else if (cp == 0x130 && form == LowerCase::kFull) {
        // The one letter whose full lower case is two characters: i and a combining dot.
        out.append("i\xCC\x87");
      } else {
        append_utf8(out, static_cast<char32_t>(simple_lower(cp)));
      }
    }
    if (starts) starts->insert(starts->end(), out.size() - before, at);
  }
  if (starts) starts->push_back(s.size());
  return out;
}

void append_json_escaped(std::string& out, std::string_view utf8) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char ch : utf8) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
}

}  // namespace utils
