/*
 * Rewrites text byte by byte or character by character into plainer forms: runs of blanks
 * collapsed or dropped around punctuation, non-ASCII characters turned into single ASCII bytes,
 * and look-alike letters replaced, either throughout or only in page titles. The collapsing and
 * stripping forms share one routine between a copying and an in-place variant, which works because
 * their output is never longer than the input. Transliteration reads a table built once from
 * ranges, while look-alikes come from the separate confusables lookup.
 */
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "pcre2_utils/quick.hpp"
#include "scanner_normalize/confusables.hpp"
#include "scanner_normalize/internal.hpp"
#include "scanner_normalize/normalize.hpp"
#include "utils/byte_scan.hpp"
#include "utils/run_collapse.hpp"
#include "utils/text.hpp"

namespace scanner::normalize {
namespace {

constexpr utils::ByteSet kLeftSet("#%&(,.;<=>?^_{}");
// The left set plus "!", "$" and ")": blanks before a closing parenthesis go, but those after it
// stay unless the next byte is in this set too.
constexpr utils::ByteSet kRightSet("#%&(,.;<=>?^_{}!$)");

constexpr bool in_left_set(unsigned char c) { return kLeftSet.has(c); }
constexpr bool in_right_set(unsigned char c) { return kRightSet.has(c); }

// The content form drops the run after a byte of the left set and before one of the right set;
// the HTML form also drops a run at the very first byte.
constexpr utils::RunCollapse kContentCollapse{
    .at_signs = utils::AtSigns::kAfterSpaces,
    .drop_after = &kLeftSet,
    .drop_before = &kRightSet,
};
constexpr utils::RunCollapse kHtmlCollapse{
    .at_signs = utils::AtSigns::kAfterSpaces,
    .drop_leading_run = true,
    .drop_after = &kLeftSet,
    .drop_before = &kRightSet,
};

// The flag picks between two compile-time instantiations, so it is tested once per text and not
// per byte. `w` needs room for s.size() bytes and may be the text's own buffer; the result is the
// length written.
std::size_t collapse_into(std::string_view s, bool drop_leading_run, char* w) {
  return drop_leading_run ? utils::collapse_runs_into<kHtmlCollapse>(s, w)
                          : utils::collapse_runs_into<kContentCollapse>(s, w);
}

std::string collapse_impl(std::string_view s, bool drop_leading_run) {
  std::string out;
  // Sized for the longest possible result without zeroing it first; the returned length then
  // becomes the string's size.
  out.resize_and_overwrite(s.size(), [s, drop_leading_run](char* w, std::size_t) {
    return collapse_into(s, drop_leading_run, w);
  });
  return out;
}

// Transliteration of the characters below U+2213 (0 = none); the fullwidth forms are
// computed.
struct TranslitRange {
  char ascii;
  std::string_view ranges;  // code points and ranges "a-b", hex, separated by spaces
};

// Entries must use uppercase hex digits, a single space between items and code points below
// kTranslitLimit, because the parser checks none of this. Each character maps to one byte, even a
// ligature: C6 becomes 'A'.
constexpr TranslitRange kTranslit[] = {
    {' ', "A0"},
    {'"', "AB BB 201C-201E"},
    {'\'', "2018 2019"},
    {'*', "2022"},
    {',', "201A"},
    {'-', "2010 2011 2013 2014 2212"},
    {'.', "B7 2026"},
    {'A', "C0-C6 100 102 104 1CD 1DE 1E0 1FA 391 410"},
    {'B', "392 412"},
    {'C', "C7 106 108 10A 10C 421"},
    {'D', "D0 10E 110"},
    {'E', "C8-CB 112 114 116 118 11A 395 415"},
    {'G', "11C 11E 120 122 1F4"},
    {'H', "124 126 397 41D"},
    {'I', "CC-CF 128 12A 12C 12E 130 132 1CF 399 406"},
    {'J', "134 408"},
    {'K', "136 39A 41A"},
    {'L', "139 13B 13D 13F 141"},
    {'M', "39C 41C"},
    {'N', "D1 143 145 147 14A 1F8 39D"},
    {'O', "D2-D6 D8 14C 14E 150 152 1A0 1D1 1EA 1EC 39F 41E"},
    {'P', "DE 3A1 420"},
    {'R', "154 156 158"},
    {'S', "15A 15C 15E 160 218 405 1E60"},
    {'T', "162 164 166 21A 3A4 422 1E6A"},
    {'U', "D9-DC 168 16A 16C 16E 170 172 1AF 1D3 1D5 1D7 1D9 1DB"},
    {'W', "174"},
    {'X', "3A7 425"},
    {'Y', "DD 176 178 3A5 423"},
    {'Z', "179 17B 17D 396"},
    {'a', "E0-E6 101 103 105 1CE 1DF 1E1 1FB 3B1 430"},
    {'c', "E7 107 109 10B 10D 441"},
    {'d', "F0 10F 111"},
    {'e', "E8-EB 113 115 117 119 11B 3B5 435"},
    {'g', "11D 11F 121 123 1F5"},
    {'h', "125 127"},
    {'i', "EC-EF 129 12B 12D 12F 131 133 1D0 3B9 456"},
    {'j', "135 458"},
    {'k', "137 138 3BA"},
    {'l', "13A 13C 13E 140 142"},
    {'n', "F1 144 146 148 149 14B 1F9"},
    {'o', "F2-F6 F8 14D 14F 151 153 1A1 1D2 1EB 1ED 3BF 43E"},
    {'p', "FE 3C1 440"},
    {'r', "155 157 159"},
    {'s', "DF 15B 15D 15F 161 17F 219 455 1E61"},
    {'t', "163 165 167 21B 3C4 1E6B"},
    {'u', "F9-FC 169 16B 16D 16F 171 173 1B0 1D4 1D6 1D8 1DA 1DC 3C5"},
    {'v', "3BD"},
    {'w', "175"},
    {'x', "3C7 445"},
    {'y', "FD FF 177 443"},
    {'z', "17A 17C 17E"},
};

// One past 2212, the highest code point listed above. A higher entry needs a higher limit, or
// filling the table would write past its end.
constexpr std::size_t kTranslitLimit = 0x2213;

const std::array<char, kTranslitLimit>& translit_table() {
  // Built on the first call; initialization of a local static is thread-safe, and afterwards the
  // table is only read.
  static const std::array<char, kTranslitLimit> table = [] {
    std::array<char, kTranslitLimit> t{};
    auto hex = [](std::string_view h) {
      uint32_t v = 0;
      // "1E6A" runs through 1, 30, 486 and 7786, which is 0x1E6A. A lowercase digit would come out
      // 32 too high.
      for (char c : h) v = v * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'A' + 10);
      return v;
    };
    for (const TranslitRange& r : kTranslit) {
      std::string_view ranges = r.ranges;
      while (!ranges.empty()) {
        std::size_t sp = ranges.find(' ');
        std::string_view item = ranges.substr(0, sp);
        // The last item has no space after it, which empties `ranges` and ends the loop.
        ranges = sp == std::string_view::npos ? std::string_view() : ranges.substr(sp + 1);
        std::size_t dash = item.find('-');
        uint32_t lo = hex(item.substr(0, dash));
        uint32_t hi = dash == std::string_view::npos ? lo : hex(item.substr(dash + 1));
        // Both ends are included: "C8-CB" fills 200 to 203 with 'E'.
        for (uint32_t c = lo; c <= hi; ++c) t[c] = r.ascii;
      }
    }
    return t;
  }();
  return table;
}

bool is_word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

namespace internal {

// Looks for a non-ASCII byte directly beside an ASCII letter, digit or underscore. Scripts are not
// identified, so an accented Latin letter within a word counts too, while non-ASCII words set
// apart by spaces do not.
bool title_is_mixed_script(std::string_view title) {
  if (title.size() < 2) return false;
  for (std::size_t i = 1; i < title.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(title[i - 1]);
    unsigned char b = static_cast<unsigned char>(title[i]);
    if ((a >= 0x80 && is_word_byte(b)) || (b >= 0x80 && is_word_byte(a))) return true;
  }
  return false;
}

bool icontains_title_tag(std::string_view text) {
  constexpr std::string_view kTag = "<title";
  if (text.size() < kTag.size()) return false;
  for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
    // Any later '<' would have even fewer bytes after it, so the search can end here.
    if (text.size() - at < kTag.size()) return false;
    bool ok = true;
    for (std::size_t k = 1; k < kTag.size() && ok; ++k) {
      unsigned char c = static_cast<unsigned char>(text[at + k]);
      if (c >= 'A' && c <= 'Z') c += 32;
      ok = c == static_cast<unsigned char>(kTag[k]);
    }
    // What follows the name is not looked at, so a longer tag name with this beginning matches
    // too; the callers' pattern has the same start.
    if (ok) return true;
  }
  return false;
}

}  // namespace internal

std::string collapse_and_normalize(std::string_view text) { return collapse_impl(text, false); }

std::string normalize_html_whitespace(std::string_view text) { return collapse_impl(text, true); }

std::string normalize_php_content_bytes(std::string_view s) {
  std::string out(s);
  internal::normalize_php_content_bytes_in_place(out);
  return out;
}

namespace internal {

void collapse_and_normalize_in_place(std::string& text) {
  text.resize(collapse_into(text, false, text.data()));
}

void normalize_html_whitespace_in_place(std::string& text) {
  text.resize(collapse_into(text, true, text.data()));
}

// Deletes every at sign and drops a run of spaces beside the set bytes; a run that stays keeps its
// full length, and tabs and newlines count as ordinary bytes. In "a @( b" the first space stays,
// since the input byte after it is '@', then '@' goes and the space after '(' is dropped, giving
// "a (b".
void normalize_php_content_bytes_in_place(std::string& text) {
  // Never longer than the input: compacted where it stands. The drop rule looks at the input
  // byte before a run, which is kept in `prev` before it can be overwritten.
  char* w = text.data();
  const std::size_t n = text.size();
  // `len` counts bytes written and `i` bytes read. Each step adds at most as much to `len` as to
  // `i`, so unread input stays ahead of the output.
  std::size_t len = 0, i = 0;
  int prev = -1;  // nearest input byte before the current one that is not a space
  utils::ByteScan<false> stops(text, ' ', '@');
  while (i < n) {
    // Bytes other than spaces and at signs are kept as a block.
    const std::size_t plain = stops.next(i);
    if (plain > i) {
      prev = static_cast<unsigned char>(w[plain - 1]);
      utils::move_down(w + len, w + i, plain - i, w + n, true);
      len += plain - i;
      i = plain;
      continue;
    }
    if (w[i] == '@') {
      // The deleted at sign still counts as the neighbour of the next run: in "(@ b" the space
      // stays, because '@' is not in the left set.
      prev = '@';
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < n && w[j] == ' ') ++j;
    // With prev at -1 a leading run can only be dropped by the byte after it, and with j == n a
    // trailing run only by the byte before it.
    bool drop = (prev >= 0 && in_left_set(static_cast<unsigned char>(prev))) ||
                (j < n && in_right_set(static_cast<unsigned char>(w[j])));
    if (!drop) {
      std::memset(w + len, ' ', j - i);
      len += j - i;
    }
    i = j;
  }
  text.resize(len);
}

}  // namespace internal

std::optional<char> transliterate_to_latin(char32_t c) noexcept {
  // The fullwidth forms follow ASCII order: U+FF21 less 0xFEE0 is 0x41, 'A'.
  if (c >= 0xFF01 && c <= 0xFF5E) return static_cast<char>(c - 0xFEE0);
  // ASCII also gives nothing, so callers must handle it themselves. The upper bound keeps the
  // table index in range.
  if (c < 0x80 || c >= kTranslitLimit) return std::nullopt;
  char t = translit_table()[c];
  if (t == 0) return std::nullopt;
  return t;
}

namespace {

// Writes the stripped form of `text` to `w`, which may be `text` itself: every character gives
// at most one byte, so the output never gets ahead of the input. Returns the output length.
std::size_t strip_multibyte_into(std::string_view text, char* w) {
  // The prefix may still hold stray continuation bytes; they are handled like invalid
  // sequences below.
  std::size_t i = utils::ascii_prefix_length(text);
  // memmove, because source and destination are the same buffer in the in-place form.
  std::memmove(w, text.data(), i);
  std::size_t len = i;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      // ASCII runs are copied whole.
      const std::size_t run = utils::ascii_prefix_length(text.substr(i));
      std::memmove(w + len, text.data() + i, run);
      len += run;
      i += run;
      continue;
    }
    // Decoding advances a copy, so `i` still marks the lead byte if the sequence turns out
    // invalid.
    std::size_t k = i;
    long cp = utils::decode_utf8_at(text, k);
    if (cp < 0) {
      // Invalid: one "?" for the lead byte and the continuation bytes that follow it.
      w[len++] = '?';
      ++i;
      // `c` is the byte that failed: E2 82 before 'A' gives a single "?" and then "A". A
      // continuation byte that arrives here as `c` is below 0xC0 and absorbs nothing after it.
      while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80 && c >= 0xC0)
        ++i;
      continue;
    }
    auto t = transliterate_to_latin(static_cast<char32_t>(cp));
    // One byte whatever the encoded length: the two bytes of U+00E9 become 'e', the three of
    // U+2026 become '.', and a character without a mapping becomes '?'.
    w[len++] = t ? *t : '?';
    i = k;
  }
  return len;
}

}  // namespace

std::optional<std::string> strip_multibyte_utf8(std::string_view text) {
  // Without a byte from 0xC0 up there is no multibyte lead, so nothing is copied and the caller
  // goes on with its own text. Lone continuation bytes do not trigger the stripping.
  if (utils::find_byte_at_least(text, 0, 0xC0) == text.size()) return std::nullopt;
  std::string out;
  out.resize_and_overwrite(text.size(),
                           [text](char* w, std::size_t) { return strip_multibyte_into(text, w); });
  return out;
}

bool strip_multibyte_utf8_in_place(std::string& text) {
  // False leaves the text untouched.
  if (utils::find_byte_at_least(text, 0, 0xC0) == text.size()) return false;
  text.resize(strip_multibyte_into(text, text.data()));
  return true;
}

std::string homoglyph_normalize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t k = i;
    long cp = utils::decode_utf8_at(text, k);
    if (cp < 0) {
      // An invalid byte is kept as it is and decoding resumes at the next one, unlike the
      // stripping above, which writes "?".
      out.push_back(text[i]);
      ++i;
      continue;
    }
    if (auto t = confusables::confusable_to_ascii(static_cast<char32_t>(cp))) {
      utils::append_utf8(out, *t);
    } else {
      out.append(text.substr(i, k - i));
    }
    i = k;
  }
  return out;
}

std::string homoglyph_normalize_titles(std::string_view text) {
  // A cheap scan first, so that text without a title tag never reaches the regular expression.
  if (text.size() <= 5 || !internal::icontains_title_tag(text)) return std::string(text);
  // The closing tag is only looked ahead at, so a match ends where the captured title ends. A
  // title of more than 300 characters before its closing tag is not matched and stays as it was.
  return pcre2_utils::quick::replace_all(
      R"((?msi)<title[^>]{0,99}>\s*(.{0,300}?)(?=</title>))", text,
      [](const pcre2_utils::CaptureList& caps) -> std::string {
        std::string whole = !caps.empty() && caps[0] ? *caps[0] : std::string();
        if (caps.size() < 2 || !caps[1]) return whole;
        const std::string& title = *caps[1];
        if (!internal::title_is_mixed_script(title) || !std::string_view(whole).ends_with(title))
          return whole;
        // Only the title is rewritten; the opening tag and the blanks after it are kept. A match
        // of 11 bytes with a 4-byte title keeps its first 7 bytes.
        return whole.substr(0, whole.size() - title.size()) + homoglyph_normalize(title);
      });
}

}  // namespace scanner::normalize
