// Text helpers shared by the command line, the configuration and content normalisation.
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/bytes.hpp"

namespace utils {

// Removes a UTF-8 byte-order mark (a view of the tail, no copy), or converts a UTF-16 text with
// a little- or big-endian mark (even length, at least 4 bytes) to UTF-8. Anything else, and
// UTF-16 that does not decode (an unpaired surrogate), comes back unchanged.
CowBytes strip_bom_and_convert(std::string_view input);

// CR LF and a lone CR become LF. Without any CR the input comes back without copying.
CowBytes normalize_line_endings(std::string_view input);

// True for the code points of the Unicode White_Space property.
bool is_unicode_space(long cp) noexcept;

// Trims Unicode white space (the White_Space property, read from UTF-8) at both ends, at the
// start only, or at the end only. Bytes that are not valid UTF-8 are never trimmed.
std::string_view trim_unicode_whitespace(std::string_view s) noexcept;
std::string_view trim_unicode_whitespace_start(std::string_view s) noexcept;
std::string_view trim_unicode_whitespace_end(std::string_view s) noexcept;
// trim_unicode_whitespace in the text's own buffer.
void trim_unicode_whitespace_in_place(std::string& text);

// Which lower-case form: the simple mappings (one character for one), or the full ones, which
// differ only for U+0130 (I with a dot above), lowered to "i" and U+0307.
enum class LowerCase { kSimple, kFull };

// Lower-cases UTF-8 text character by character; bytes that are not valid UTF-8 are copied
// unchanged. With `starts`, starts[k] is the input offset of the character that output byte k
// came from, and one last entry holds the input size.
std::string to_lower_unicode(std::string_view s, LowerCase form = LowerCase::kSimple,
                             std::vector<std::size_t>* starts = nullptr);

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i, or returns -1
// (and leaves i) when the bytes there are not a valid, shortest-form sequence.
long decode_utf8_at(std::string_view s, std::size_t& i) noexcept;

// Appends the UTF-8 form of a code point (<= 0x10FFFF, no surrogates).
void append_utf8(std::string& out, char32_t cp);

// Length of the well-formed UTF-8 sequence that starts at s[i] (i < s.size()), or 0 when there
// is none; then `*bad` (when given) is the length of the maximal ill-formed prefix there: a lead
// byte with the continuation bytes that still fit its sequence, at least 1.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i,
                                 std::size_t* bad = nullptr) noexcept;

// True when the bytes are well-formed UTF-8 (shortest forms, no surrogates, <= U+10FFFF).
bool utf8_valid(std::string_view s) noexcept;

// Length of the longest prefix of bytes below 0x80, read eight bytes at a time: almost every
// script file is pure ASCII, and the passes that decode UTF-8 skip that prefix in bulk.
std::size_t ascii_prefix_length(std::string_view s) noexcept;

// Offset of the first byte of `s` that is one of the bytes of `set`, or npos, in one pass
// over `s` (std::string_view::find_first_of searches the set once for every byte of `s`).
std::size_t find_any_byte(std::string_view s, std::string_view set) noexcept;

// Whether two ASCII white-space bytes (is_ascii_space) stand next to each other.
bool has_adjacent_space(std::string_view s) noexcept;
// Whether every ASCII white-space byte is a 0x20 space with no white space right after it, so
// that collapse_ascii_whitespace would leave the text as it is.
bool whitespace_folded(std::string_view s) noexcept;

// Offset of the first occurrence of `needle` at or after `from`, or npos, as
// std::string_view::find gives it; candidates are found 16 bytes at a time by the needle's first
// two bytes, where find steps from one occurrence of the first byte to the next (costly when
// that byte is common and the needle rare).
std::size_t find_text(std::string_view s, std::string_view needle, std::size_t from = 0) noexcept;

// Offset of the first byte at or after `from` that is ASCII white space (is_ascii_space) or
// equals `also`, or the size; read eight bytes at a time. The whitespace passes use it to pass
// the stretches they keep.
std::size_t find_space_or(std::string_view s, std::size_t from, char also) noexcept;

// Offset of the first byte at or after `from` that is `a` or `b`, or the size; read eight bytes
// at a time.
std::size_t find_either(std::string_view s, std::size_t from, char a, char b) noexcept;

// Length of the longest prefix that is well-formed UTF-8.
std::size_t utf8_valid_prefix_length(std::string_view s) noexcept;

// What one reading of a text tells the passes after it: every byte is below 0x80, or the text is
// well-formed UTF-8 with some character beyond ASCII, or it is not well-formed UTF-8. A pass
// that knows its text is ASCII skips the searches for multi-byte characters and the repair.
enum class TextForm : std::uint8_t { kAscii, kUtf8, kInvalid };
TextForm text_form(std::string_view s) noexcept;

// Offset of the first byte at or after `from` that is `floor` or above, or the size.
std::size_t find_byte_at_least(std::string_view s, std::size_t from, unsigned char floor) noexcept;

// How invalid UTF-8 is repaired: one U+FFFD per maximal ill-formed prefix (the Unicode
// recommendation), one per byte, or one per announced sequence: a lead byte together with the
// continuation bytes that follow it, up to the length the lead byte announces (the PHP
// interpreter's names and interpolated variables, whose form older tools rely on).
enum class Utf8Repair { kMaximalSubpart, kPerByte, kWholeSequence };

// Appends `utf8` to `out` escaped for the inside of a JSON string: `"` and `\`, the short
// escapes \b \f \n \r \t, other control characters as \u00XX. Requires valid UTF-8.
void append_json_escaped(std::string& out, std::string_view utf8);

// The bytes as UTF-8 with invalid sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view s, Utf8Repair repair = Utf8Repair::kMaximalSubpart);
// The same, taking the bytes: valid UTF-8 is handed back without a copy.
std::string utf8_lossy_owned(std::string&& s, Utf8Repair repair = Utf8Repair::kMaximalSubpart);
// The length utf8_lossy would give, without building the text.
std::size_t utf8_lossy_size(std::string_view s, Utf8Repair repair = Utf8Repair::kMaximalSubpart);

// The debug form of a path or text: in double quotes; `"` `\` LF CR TAB NUL as \" \\ \n \r
// \t \0, other control characters as \u{x}, and each byte that is not part of valid UTF-8 as
// \xNN. Log lines and reports of different components spell the escapes slightly differently;
// the style keeps each of them as it is.
struct DebugQuoteStyle {
  bool upper_hex = false;    // \xAB instead of \xab
  bool escape_c1 = false;    // U+0080..U+009F as \u{..} too
  bool raw_invalid = false;  // bytes that are not valid UTF-8 copied as they are, not as \xNN
};
std::string debug_quoted(std::string_view s, DebugQuoteStyle style = {});

// The extension as the scanner uses it: the text after the last '.' of the file name,
// ASCII-lower-cased; empty when the name has no '.' after its first character or the
// extension is not valid UTF-8.
std::string lower_extension(std::string_view path);

// Every run of ASCII white space (bytes 9..13 and 32) becomes one space; nothing is trimmed.
std::string collapse_ascii_whitespace(std::string_view text);
// The same, in the text's own buffer (a long text is not copied).
void collapse_ascii_whitespace_in_place(std::string& text);

// The text of a system error number with the number, as error lines show it:
// "No such file or directory (os error 2)".
std::string errno_text(int e);

// TAB, LF, VT, FF, CR and space.
constexpr bool is_ascii_space(char c) noexcept { return (c >= 9 && c <= 13) || c == 32; }

// The blanks of PHP's tokens and number conversions: space, TAB, LF, FF and CR (not VT, not
// NUL).
constexpr bool is_blank(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// '0'..'9'.
constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Trims ASCII white space (is_ascii_space) at both ends.
constexpr std::string_view trim_ascii_whitespace(std::string_view s) noexcept {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// An optional '+' and one or more digits of `base` (2..16; letters in either case), at most
// 0xFFFFFFFF; nothing for anything else.
std::optional<std::uint32_t> parse_u32(std::string_view s, unsigned base) noexcept;

// Every non-overlapping occurrence of `from`, left to right, replaced by `to`; an empty `from`
// leaves the text unchanged.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);
// The same on the text itself: written where it stands when it does not grow or its buffer has
// room, else as replace_all.
void replace_all_in_place(std::string& text, std::string_view from, std::string_view to);

// The value of `c` as a digit of `base` (2..36; letters in either case), or -1 when it is none.
constexpr int digit_in_base(char c, unsigned base) noexcept {
  unsigned d = 36;
  if (c >= '0' && c <= '9') {
    d = static_cast<unsigned>(c - '0');
  } else if (c >= 'a' && c <= 'z') {
    d = static_cast<unsigned>(c - 'a' + 10);
  } else if (c >= 'A' && c <= 'Z') {
    d = static_cast<unsigned>(c - 'A' + 10);
  }
  return d < base ? static_cast<int>(d) : -1;
}

// An optional '+' or '-' and one or more digits of `base` (2..36; letters in either case), in
// the range of int64_t; nothing for anything else.
std::optional<std::int64_t> parse_i64(std::string_view s, unsigned base) noexcept;

// 'A'..'Z' to 'a'..'z'; every other byte unchanged.
constexpr char ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
// The bytes with ascii_lower applied to each.
std::string ascii_lower(std::string_view s);
// `s` itself when it holds no 'A'..'Z' (the usual case on hot lookups), else the lowered copy
// kept in `storage`.
std::string_view ascii_lower_view(std::string_view s, std::string& storage);

// True when the bytes of `s` from `pos` on begin with `lower_lit` under ASCII case folding of
// `s` (`lower_lit` is written in lower case already). False when `pos` is past the end.
constexpr bool ascii_caseless_at(std::string_view s, std::size_t pos,
                                 std::string_view lower_lit) noexcept {
  if (pos > s.size() || s.size() - pos < lower_lit.size()) return false;
  for (std::size_t i = 0; i < lower_lit.size(); ++i) {
    if (ascii_lower(s[pos + i]) != lower_lit[i]) return false;
  }
  return true;
}

}  // namespace utils
