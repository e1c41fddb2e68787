/*
 * Splits PHP source into code, string, comment and white-space tokens and builds reduced forms of
 * the text from them. Lexer is a state machine that starts in inline HTML, which it reports as
 * code, and pushes each token into a sink. The sinks collect a list, fold the text or feed a hash.
 * normalize and normalized_sha1 first look for a __halt_compiler tail and lex just the part before
 * it. normalize_for_scanning starts from the folded text and then undoes escapes, entities and
 * split strings in a fixed order. strip_comments_fast is a scanner of its own and does not use
 * Lexer.
 */
#include "scanner_php_tokenizer/php_tokenizer.hpp"

#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "deobfuscator_helpers/decode_ops.hpp"
#include "deobfuscator_helpers/string_ops.hpp"
#include "pcre2_utils/quick.hpp"
#include "scanner_php_tokenizer/limits.hpp"
#include "utils/byte_scan.hpp"
#include "utils/hash.hpp"
#include "utils/run_collapse.hpp"
#include "utils/text.hpp"

namespace scanner::php_tokenizer {
namespace {

using Kind = ScanTokenKind;

// The vertical tab (11) is not in the set and stays part of the code around it.
constexpr bool is_lex_ws(unsigned char c) {
  return c == 9 || c == 10 || c == 12 || c == 13 || c == 32;
}
constexpr bool is_tag_terminator(unsigned char c) { return is_lex_ws(c) || c == '#' || c == '/'; }
constexpr bool is_label_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
constexpr utils::ByteSet kOperators("!#$%&(),.;<=>?^_{}");

// The lead byte alone decides the length and the bytes after it are not looked at. That is why
// callers compare the result with the end of the text.
std::size_t char_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// Bytes at which a lexer state has something to decide. Every other ASCII byte is one
// character that changes nothing, so runs of them are passed in one go; bytes >= 0x80 always
// stop the run because a lead byte steps over a whole (possibly truncated) character.
struct StopSet {
  bool stop[256] = {};
  constexpr explicit StopSet(std::string_view bytes) {
    for (unsigned c = 0x80; c < 256; ++c) stop[c] = true;
    for (char c : bytes) stop[static_cast<unsigned char>(c)] = true;
  }
};
constexpr StopSet kHtmlStops("<");
// Has to hold each byte that the Php state tests, the blanks of is_lex_ws included; skip_plain
// would run over one that is left out.
constexpr StopSet kPhpStops(std::string_view("\t\n\f\r \"'#/<?", 11));
constexpr StopSet kSingleQuotedStops("'\\");
constexpr StopSet kDoubleQuotedStops("\"\\");
constexpr StopSet kLineCommentStops("\n\r?");
constexpr StopSet kBlockCommentStops("*");

enum class State : uint8_t {
  Html,
  Php,
  SingleQuoted,
  DoubleQuoted,
  HeredocLabel,
  Heredoc,
  Nowdoc,
  LineComment,
  BlockComment
};

// Hands every token to `sink` as it is found, so that a caller that only folds the tokens
// into a new text never holds the whole list.
template <class Sink>
class Lexer {
 public:
  Lexer(std::string_view s, Sink& sink) : s_(s), sink_(sink) {}

  // A step ends the loop early only when a character is cut off by the end of the text. Whatever
  // lies between seg_ and the end then goes out as one last token, so no byte is lost.
  void run() {
    const std::size_t n = s_.size();
    while (pos_ < n) {
      if (!step_state()) break;
    }
    if (seg_ < n) emit(seg_, n, end_kind());
  }

 private:
  // An unclosed quote or heredoc makes the rest a string and an unclosed comment makes it a
  // comment, which normalize then drops.
  Kind end_kind() const {
    switch (state_) {
      case State::SingleQuoted:
      case State::DoubleQuoted:
      case State::HeredocLabel:
      case State::Heredoc:
      case State::Nowdoc:
        return Kind::String;
      case State::LineComment:
      case State::BlockComment:
        return Kind::Comment;
      default:
        return Kind::Code;
    }
  }

  // Empty ranges are held back, so a sink may read the first byte of a token without a check.
  [[gnu::always_inline]] void emit(std::size_t from, std::size_t to, Kind k) {
    if (to > from) sink_(ScanToken{from, s_.substr(from, to - from), k});
  }
  // Whether a delimiter belongs to the old or the new token depends on moving pos_ before or after
  // this call: opening quotes flush first, closing quotes move first.
  [[gnu::always_inline]] void flush(Kind k) {
    emit(seg_, pos_, k);
    seg_ = pos_;
  }
  // Emits [pos, pos+len) as its own token and moves past it.
  [[gnu::always_inline]] void emit_here(std::size_t len, Kind k) {
    // Call flush before this whenever bytes are pending: seg_ jumps past the new token, and
    // pending bytes would never be emitted.
    emit(pos_, pos_ + len, k);
    pos_ += len;
    seg_ = pos_;
  }
  // Steps over one character; false when it would pass the end.
  bool step_char() {
    std::size_t len = char_len(static_cast<unsigned char>(s_[pos_]));
    if (pos_ + len > s_.size()) return false;
    pos_ += len;
    return true;
  }
  unsigned char at(std::size_t i) const { return static_cast<unsigned char>(s_[i]); }
  bool has(std::size_t i) const { return i < s_.size(); }
  // A line ends at LF here; a lone CR does not end it. Without an LF the position goes to the end
  // of the text.
  void skip_line() {
    std::size_t lf = s_.find('\n', pos_);
    pos_ = lf == std::string_view::npos ? s_.size() : lf + 1;
  }

  // Moves past the bytes that `stops` does not hold; false when that reaches the end.
  bool skip_plain(const StopSet& stops) {
    const char* p = s_.data();
    const std::size_t n = s_.size();
    std::size_t i = pos_;
    while (i < n && !stops.stop[static_cast<unsigned char>(p[i])]) ++i;
    pos_ = i;
    return i < n;
  }

  // As skip_plain for a state that stops only at `a`, `b`, `c` and bytes >= 0x80 (pass the
  // same byte again for fewer), 16 bytes at a time: strings, comments and inline HTML run long
  // between the bytes that matter.
  bool skip_to(char a, char b, char c, const StopSet& stops) {
#if defined(__SSE2__)
    // `a`, `b` and `c` must name the same bytes as `stops`, because the tail of the text, and the
    // whole text without SSE2, is scanned with the table.
    const char* p = s_.data();
    const std::size_t n = s_.size();
    std::size_t i = pos_;
    const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b), vc = _mm_set1_epi8(c);
    for (; i + 16 <= n; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb)),
                                       _mm_cmpeq_epi8(v, vc));
      // The sign bits of the unmodified bytes mark those >= 0x80, so one mask covers both reasons
      // to stop.
      const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(hit)) |
                         static_cast<unsigned>(_mm_movemask_epi8(v));
      if (m != 0) {
        // The lowest set bit belongs to the first matching byte of the block.
        pos_ = i + static_cast<std::size_t>(__builtin_ctz(m));
        return true;
      }
    }
    // Fewer than 16 bytes remain, and another load would read past the end, so the table loop
    // finishes from here.
    pos_ = i;
#endif
    return skip_plain(stops);
  }

  // Makes one decision at pos_, which run keeps below the end. Returning true with pos_ at the end
  // is normal and lets run emit the rest.
  bool step_state() {
    const std::size_t n = s_.size();
    switch (state_) {
      case State::Html: {
        if (!skip_to('<', '<', '<', kHtmlStops)) return true;
        if (at(pos_) == '<' && has(pos_ + 1) && at(pos_ + 1) == '?') {
          // Three openers are tried: "<?php" with a terminator or the end after it, "<?=", and a
          // bare "<?" with a terminator or the end. "<?xml" fits none of them and stays inline
          // HTML.
          if (n - pos_ >= 5 && utils::ascii_caseless_at(s_, pos_, "<?php") &&
              (pos_ + 5 == n || is_tag_terminator(at(pos_ + 5)))) {
            flush(Kind::Code);
            // One blank after the opener belongs to it, so the line feed of "<?php\n" is not a
            // white-space token and folding keeps it.
            std::size_t len = 5 + ((pos_ + 5 < n && is_lex_ws(at(pos_ + 5))) ? 1 : 0);
            emit_here(len, Kind::Code);
            state_ = State::Php;
          } else if (has(pos_ + 2) && at(pos_ + 2) == '=') {
            flush(Kind::Code);
            emit_here(3, Kind::Code);
            state_ = State::Php;
          } else if (pos_ + 2 == n || is_tag_terminator(at(pos_ + 2))) {
            flush(Kind::Code);
            emit_here(2, Kind::Code);
            state_ = State::Php;
          } else {
            pos_ += 1;
          }
          return true;
        }
        return step_char();
      }
      case State::Php: {
        if (!skip_plain(kPhpStops)) return true;
        unsigned char c = at(pos_);
        if (is_lex_ws(c)) {
          // A sink that folds the tokens into text keeps one space after code that does not
          // end in a space (a lead byte can step over one), so the code, the space and what
          // follows can go to it as one code token.
          if constexpr (Sink::kJoinsSingleSpaces) {
            // With joining, "$a = 1;" reaches the sink as one token; without it, the same text
            // gives five. The next byte must not be a blank, or a longer run would be left
            // unfolded.
            if (c == ' ' && pos_ > seg_ && at(pos_ - 1) != ' ' &&
                (pos_ + 1 == n || !is_lex_ws(at(pos_ + 1)))) {
              pos_ += 1;
              return true;
            }
          }
          flush(Kind::Code);
          std::size_t end = pos_;
          while (end < n && is_lex_ws(at(end))) ++end;
          emit_here(end - pos_, Kind::Whitespace);
          return true;
        }
        if (c == '"' || c == '\'') {
          flush(Kind::Code);
          pos_ += 1;
          state_ = c == '"' ? State::DoubleQuoted : State::SingleQuoted;
          return true;
        }
        if (c == '#') {
          // "#[" opens a PHP attribute, not a comment. Stepping over "#" is enough, as "[" means
          // nothing to the lexer.
          if (has(pos_ + 1) && at(pos_ + 1) == '[') {
            pos_ += 1;
            return true;
          }
          flush(Kind::Code);
          pos_ += 1;
          state_ = State::LineComment;
          return true;
        }
        if (c == '/' && has(pos_ + 1) && (at(pos_ + 1) == '/' || at(pos_ + 1) == '*')) {
          flush(Kind::Code);
          state_ = at(pos_ + 1) == '/' ? State::LineComment : State::BlockComment;
          pos_ += 2;
          return true;
        }
        if (c == '<' && has(pos_ + 2) && at(pos_ + 1) == '<' && at(pos_ + 2) == '<') {
          // The string token starts at "<<<" and runs on through the label line and the body to
          // the closing label, because nothing is flushed in between.
          flush(Kind::Code);
          pos_ += 3;
          state_ = State::HeredocLabel;
          return true;
        }
        if (c == '?' && has(pos_ + 1) && at(pos_ + 1) == '>') {
          flush(Kind::Code);
          emit_here(2, Kind::Code);
          state_ = State::Html;
          return true;
        }
        return step_char();
      }
      case State::SingleQuoted: {
        if (!skip_to('\'', '\\', '\\', kSingleQuotedStops)) return true;
        unsigned char c = at(pos_);
        if (c == '\'') {
          pos_ += 1;
          flush(Kind::String);
          state_ = State::Php;
          return true;
        }
        // In single quotes a backslash escapes just a quote or another backslash; before any other
        // byte it is an ordinary character.
        if (c == '\\' && has(pos_ + 1) && (at(pos_ + 1) == '\'' || at(pos_ + 1) == '\\')) {
          pos_ += 2;
          return true;
        }
        return step_char();
      }
      case State::DoubleQuoted: {
        if (!skip_to('"', '\\', '\\', kDoubleQuotedStops)) return true;
        unsigned char c = at(pos_);
        if (c == '"') {
          pos_ += 1;
          flush(Kind::String);
          state_ = State::Php;
          return true;
        }
        if (c == '\\') {
          pos_ += 1;
          // A backslash as the last byte leaves nothing to escape; run emits the open string.
          if (pos_ >= n) return true;
          return step_char();
        }
        return step_char();
      }
      case State::HeredocLabel: {
        unsigned char q = at(pos_);
        bool quoted = q == '"' || q == '\'';
        // The opening quote is passed before the label is read, and one byte is passed for the
        // closing quote. The rest of the line is then skipped, so the body states start at the
        // beginning of a line.
        if (quoted) pos_ += 1;
        std::size_t start = pos_;
        while (pos_ < n && is_label_byte(at(pos_))) ++pos_;
        label_.assign(s_.substr(start, pos_ - start));
        if (quoted && pos_ < n) pos_ += 1;
        skip_line();
        state_ = (quoted && q == '\'') ? State::Nowdoc : State::Heredoc;
        return true;
      }
      case State::Heredoc:
      case State::Nowdoc: {
        // pos_ is at the start of a line each time this state runs, so the label is not looked for
        // inside a line. It has to be followed by the end, a line break or ";", which keeps "EOTX"
        // from closing a heredoc labelled "EOT".
        std::string_view rest = s_.substr(pos_);
        if (rest.starts_with(label_)) {
          std::size_t after = pos_ + label_.size();
          if (after == n || at(after) == '\n' || at(after) == '\r' || at(after) == ';') {
            // A ";" directly after the label goes into the string token.
            pos_ = after + ((after < n && at(after) == ';') ? 1 : 0);
            flush(Kind::String);
            label_.clear();
            state_ = State::Php;
            return true;
          }
        }
        skip_line();
        return true;
      }
      case State::LineComment: {
        if (!skip_to('\n', '\r', '?', kLineCommentStops)) return true;
        unsigned char c = at(pos_);
        if (c == '\n' || c == '\r') {
          // The line break is left for the Php state, which makes it white space; without it, the
          // code on both sides of the comment could run together.
          flush(Kind::Comment);
          state_ = State::Php;
          return true;
        }
        // "?>" ends a line comment and the PHP section, as it does in PHP itself. A lone "?" is
        // stepped over as comment text.
        if (c == '?' && has(pos_ + 1) && at(pos_ + 1) == '>') {
          flush(Kind::Comment);
          emit_here(2, Kind::Code);
          state_ = State::Html;
          return true;
        }
        return step_char();
      }
      case State::BlockComment: {
        if (!skip_to('*', '*', '*', kBlockCommentStops)) return true;
        if (at(pos_) == '*' && has(pos_ + 1) && at(pos_ + 1) == '/') {
          pos_ += 2;
          flush(Kind::Comment);
          state_ = State::Php;
          return true;
        }
        return step_char();
      }
    }
    return false;
  }

  std::string_view s_;
  // pos_ is the next byte to look at and seg_ the first byte not yet emitted; seg_ never passes
  // pos_.
  std::size_t pos_ = 0;
  std::size_t seg_ = 0;
  State state_ = State::Html;
  // Set in HeredocLabel and cleared when the closing label is found.
  std::string label_;
  Sink& sink_;
};

// Offset of the first occurrence of `lower_kw` (lower case, starting with "__") in `s` under
// ASCII case folding, from `from` on. Looks only where "__" stands, so the text is never copied.
std::size_t find_caseless_underscored(std::string_view s, std::string_view lower_kw,
                                      std::size_t from) {
  // Moving on by one byte finds overlapping pairs: in "___halt_compiler" the keyword starts at the
  // second underscore.
  for (std::size_t p = utils::find_text(s, "__", from); p != std::string_view::npos;
       p = utils::find_text(s, "__", p + 1)) {
    if (utils::ascii_caseless_at(s, p, lower_kw)) return p;
  }
  return std::string_view::npos;
}

// Offset of the first real `__halt_compiler();` keyword, if any.
std::optional<std::size_t> find_halt_tail(std::string_view s) {
  constexpr std::string_view kKeyword = "__halt_compiler";
  // Saves tokenising the whole source when the keyword does not occur in it.
  if (s.size() < kKeyword.size() ||
      find_caseless_underscored(s, kKeyword, 0) == std::string_view::npos)
    return std::nullopt;
  // Going through the tokens keeps a keyword inside a string or a comment from counting.
  for (const ScanToken& t : PhpTokenizer::tokenize(s)) {
    if (t.kind != Kind::Code) continue;
    std::string_view tl = t.text;
    std::size_t p = find_caseless_underscored(tl, kKeyword, 0);
    while (p != std::string_view::npos) {
      std::size_t off = t.start + p;
      bool ok = true;
      // "my__halt_compiler" and "$__halt_compiler" are other names. At the start of a token there
      // is no byte to check, since a different kind of token or a tag ends there.
      if (p > 0) {
        unsigned char b = static_cast<unsigned char>(utils::ascii_lower(tl[p - 1]));
        if (is_label_byte(b) || b == '$') ok = false;
      }
      if (off + kKeyword.size() > s.size()) ok = false;
      if (ok) {
        // Read on in the full source, not in the token, because tokenize splits at blanks and
        // "__halt_compiler ( ) ;" spans several tokens.
        std::size_t i = off + kKeyword.size();
        auto skip_ws = [&] {
          while (i < s.size() && is_lex_ws(static_cast<unsigned char>(s[i]))) ++i;
        };
        auto expect = [&](char c) {
          skip_ws();
          if (i < s.size() && s[i] == c) {
            ++i;
            return true;
          }
          return false;
        };
        // The three calls run in this order and each moves i on. The offset returned is that of
        // the keyword, so the keyword belongs to the tail.
        if (expect('(') && expect(')') && expect(';')) return off;
      }
      p = find_caseless_underscored(tl, kKeyword, p + 1);
    }
  }
  return std::nullopt;
}

// Callers pass values below 128. The quotes make the result a string literal, which the joining of
// strings in normalize_for_scanning can merge with its neighbours.
std::string ascii_char_quoted(unsigned v) {
  std::string r = "'";
  r.push_back(static_cast<char>(v));
  r.push_back('\'');
  return r;
}

// Returns the quoted character for a chr() call, or the call as it was when the operand does not
// read or the value is above 127.
std::string scan_chr_rule(const pcre2_utils::CaptureList& caps) {
  const std::string whole = caps.empty() || !caps[0] ? std::string() : *caps[0];
  const std::string e = caps.size() > 1 && caps[1] ? *caps[1] : std::string();
  if (e.find('^') != std::string::npos) {
    std::size_t c1 = e.find('^');
    // One "^" is evaluated; a longer chain is left as it stands.
    if (e.find('^', c1 + 1) != std::string::npos) return whole;
    auto a = PhpTokenizer::parse_number(std::string_view(e).substr(0, c1));
    auto b = PhpTokenizer::parse_number(std::string_view(e).substr(c1 + 1));
    if (!a || !b) return whole;
    // Each operand is cut to its low byte first: chr(0x41^0x20) gives 65 ^ 32 = 97, the literal
    // 'a'.
    unsigned v = (*a & 0xFFu) ^ (*b & 0xFFu);
    return v <= 0x7F ? ascii_char_quoted(v) : whole;
  }
  auto v = PhpTokenizer::parse_number(e);
  if (v && *v < 128) return ascii_char_quoted(*v);
  return whole;
}

// Group 1 holds hex digits and group 2 octal ones: "\x41" and "\101" both give "A". "\351" is 233
// and stays, which keeps the output of this rule ASCII.
std::string scan_escape_rule(const pcre2_utils::CaptureList& caps) {
  const std::string whole = caps.empty() || !caps[0] ? std::string() : *caps[0];
  std::optional<uint32_t> v;
  if (caps.size() > 1 && caps[1])
    v = utils::parse_u32(*caps[1], 16);
  else if (caps.size() > 2 && caps[2])
    v = utils::parse_u32(*caps[2], 8);
  if (v && *v < 0x80) return std::string(1, static_cast<char>(*v));
  return whole;
}

// "%41" becomes "A", while "%E9" is above 0x7F and stays as written.
std::string scan_percent_rule(const pcre2_utils::CaptureList& caps) {
  const std::string whole = caps.empty() || !caps[0] ? std::string() : *caps[0];
  if (caps.size() > 1 && caps[1]) {
    auto v = utils::parse_u32(*caps[1], 16);
    if (v && *v < 0x80) return std::string(1, static_cast<char>(*v));
  }
  return whole;
}

// Surrogates and values above 0x10FFFF have no valid UTF-8 form, so "&#55296;" (0xD800) is left
// alone.
bool is_scalar(uint32_t v) { return v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF); }

// Groups 1 and 2 are decimal and hex numbers, group 3 is a name. Names are compared with their
// letter case, and one that is not listed stays in the text. Unlike the other scan rules, this one
// can write bytes >= 0x80: "&#169;" and "&copy;" both give C2 A9.
std::string scan_entity_rule(const pcre2_utils::CaptureList& caps) {
  const std::string whole = caps.empty() || !caps[0] ? std::string() : *caps[0];
  std::optional<uint32_t> v;
  bool numeric = false;
  if (caps.size() > 1 && caps[1]) {
    numeric = true;
    v = utils::parse_u32(*caps[1], 10);
  } else if (caps.size() > 2 && caps[2]) {
    numeric = true;
    v = utils::parse_u32(*caps[2], 16);
  }
  if (numeric) {
    if (v && is_scalar(*v)) {
      std::string out;
      utils::append_utf8(out, static_cast<char32_t>(*v));
      return out;
    }
    return whole;
  }
  if (caps.size() > 3 && caps[3]) {
    const std::string& name = *caps[3];
    if (name == "lt") return "<";
    if (name == "gt") return ">";
    if (name == "amp") return "&";
    if (name == "quot") return "\"";
    if (name == "apos") return "'";
    if (name == "nbsp") return " ";
    if (name == "copy") return "\xC2\xA9";
    if (name == "reg") return "\xC2\xAE";
  }
  return whole;
}

constexpr std::string_view kScanChrExpr = R"((?i)\bchr\s*\(\s*([0-9a-fA-Fx^]+)\s*\))";
constexpr std::string_view kScanEscapeExpr = R"(\\x([0-9a-fA-F]{1,2})|\\([0-7]{2,3}))";
constexpr std::string_view kPercentExpr = R"(%([0-9a-fA-F]{2}))";
constexpr std::string_view kScanEntityExpr = R"(&(?:#(\d{1,7})|#x([0-9a-fA-F]{1,6})|(\w{1,20}));)";

}  // namespace

namespace {

// Keeps every token as the lexer found it.
struct TokenList {
  // Callers of the list see each run of blanks as its own token, single spaces included.
  static constexpr bool kJoinsSingleSpaces = false;
  std::vector<ScanToken>& out;
  void operator()(const ScanToken& t) const { out.push_back(t); }
};

}  // namespace

// The tokens come in source order and together cover the whole source. Their texts are views into
// it, so the source has to outlive the list.
std::vector<ScanToken> PhpTokenizer::tokenize(std::string_view source) {
  std::vector<ScanToken> out;
  TokenList keep{out};
  Lexer(source, keep).run();
  return out;
}

// Copies the text byte by byte and leaves comments out, tracking quotes and heredocs so that "//"
// inside them is kept. Without a "/" or "#" there can be no comment, and the input is returned as
// a borrowed view. Any "<?" enters PHP here, whatever follows it.
utils::CowBytes PhpTokenizer::strip_comments_fast(std::string_view s) {
  if (s.find('/') == std::string_view::npos && s.find('#') == std::string_view::npos)
    return utils::CowBytes::borrowed(s);
  const std::size_t n = s.size();
  std::string out;
  out.reserve(n);
  bool in_php = false, in_sq = false, in_dq = false, in_heredoc = false;
  std::string label;
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < n) {
    unsigned char c = at(i);
    if (!in_php) {
      out.push_back(static_cast<char>(c));
      if (c == '<' && i + 1 < n && at(i + 1) == '?') {
        out.push_back('?');
        in_php = true;
        if (n - i >= 5 && utils::ascii_caseless_at(s, i + 2, "php")) {
          out.append(s.substr(i + 2, 3));
          i += 5;
        } else {
          i += 2;
        }
        continue;
      }
      ++i;
      continue;
    }
    if (in_sq || in_dq) {
      out.push_back(static_cast<char>(c));
      if (c == '\\' && i + 1 < n) {
        out.push_back(s[i + 1]);
        i += 2;
        continue;
      }
      if ((in_sq && c == '\'') || (in_dq && c == '"')) in_sq = in_dq = false;
      ++i;
      continue;
    }
    if (in_heredoc) {
      out.push_back(static_cast<char>(c));
      ++i;
      // The label is looked for right after a line feed. It is not copied here; the following
      // rounds copy it as ordinary code.
      if (c == '\n' && s.substr(i).starts_with(label)) {
        std::size_t after = i + label.size();
        if (after == n || at(after) == '\n' || at(after) == '\r' || at(after) == ';')
          in_heredoc = false;
      }
      continue;
    }
    // PHP code.
    if (c == '?' && i + 1 < n && at(i + 1) == '>') {
      out.append("?>");
      i += 2;
      in_php = false;
      continue;
    }
    if (c == '"' || c == '\'') {
      out.push_back(static_cast<char>(c));
      (c == '"' ? in_dq : in_sq) = true;
      ++i;
      continue;
    }
    if (c == '<' && i + 2 < n && at(i + 1) == '<' && at(i + 2) == '<') {
      out.append("<<<");
      i += 3;
      if (i < n && (at(i) == '"' || at(i) == '\'')) out.push_back(s[i++]);
      label.clear();
      while (i < n && is_label_byte(at(i))) {
        label.push_back(s[i]);
        out.push_back(s[i]);
        ++i;
      }
      // "<<<" without a label does not open a heredoc. Otherwise the rest of the opening line, a
      // closing quote included, is copied as heredoc text.
      in_heredoc = !label.empty();
      continue;
    }
    bool line_comment =
        (c == '#' && !(i > 0 && at(i - 1) == '$')) || (c == '/' && i + 1 < n && at(i + 1) == '/');
    if (line_comment) {
      std::size_t j = i;
      while (j < n) {
        unsigned char d = at(j);
        if (d == '\n' || d == '\r') break;
        // Stops in front of "?>" so that the next round copies the tag and leaves PHP.
        if (d == '?' && j + 1 < n && at(j + 1) == '>') break;
        ++j;
      }
      i = j;
      if (j < n && (at(j) == '\n' || at(j) == '\r')) {
        out.push_back('\n');
        // The line break outlives the comment as a single LF, and CRLF is consumed as one break.
        i = (at(j) == '\r' && j + 1 < n && at(j + 1) == '\n') ? j + 2 : j + 1;
      }
      continue;
    }
    if (c == '/' && i + 1 < n && at(i + 1) == '*') {
      std::size_t end = s.find("*/", i + 2);
      i = end == std::string_view::npos ? n : end + 2;
      continue;
    }
    out.push_back(static_cast<char>(c));
    ++i;
  }
  // A "/" may have been a division or part of a string; if nothing was removed, the copy is
  // dropped and the input handed back.
  if (out == s) return utils::CowBytes::borrowed(s);
  return utils::CowBytes::owned(std::move(out));
}

namespace {

// Folds the tokens of `src` into `w` (room for the whole input). Code, strings and the single
// spaces between them are mostly the input itself, so they are gathered as one stretch of the
// input and copied when the stretch breaks, not token by token.
class Folder {
 public:
  static constexpr bool kJoinsSingleSpaces = true;

  Folder(std::string_view src, char* w) : src_(src), w_(w) {}

  [[gnu::always_inline]] void operator()(const ScanToken& t) {
    switch (t.kind) {
      case Kind::Comment:
        // Nothing is written for a comment. The next kept token starts beyond to_, and that gap
        // breaks the stretch.
        change_ = true;
        break;
      case Kind::Whitespace: {
        const std::size_t len = t.text.size();
        // A single space, tab, CR or form feed does not count as a change by itself, so a source
        // with nothing else to fold comes back as it was.
        if (len > 1 || t.text[0] == '\n') change_ = true;
        // A space goes out unless the output is empty or already ends in one.
        if (empty() || last() == ' ') break;
        if (len == 1 && t.text[0] == ' ') {
          // A single space is already in the input and can extend the stretch; another blank or a
          // longer run has to be written out as a space.
          keep(t);
        } else {
          flush();
          w_[len_++] = ' ';
        }
        break;
      }
      case Kind::Code:
      case Kind::String:
        keep(t);
        break;
    }
  }

  // The folded length: the pending stretch copied, one trailing space dropped.
  std::size_t finish() {
    flush();
    if (len_ > 0 && w_[len_ - 1] == ' ') --len_;
    return len_;
  }
  bool changed() const { return change_; }

 private:
  bool empty() const { return len_ == 0 && from_ == to_; }
  // Needs a non-empty output, which the caller checks first. The last byte is in the input while a
  // stretch is pending, otherwise in the buffer.
  char last() const { return from_ != to_ ? src_[to_ - 1] : w_[len_ - 1]; }
  void keep(const ScanToken& t) {
    // A token that does not continue the stretch forces the copy of what was gathered and starts a
    // new stretch.
    if (t.start != to_) {
      flush();
      from_ = t.start;
    }
    to_ = t.start + t.text.size();
  }
  void flush() {
    // The buffer must not overlap the input. Each byte written stands for at least one byte read,
    // so len_ stays within the input's size.
    std::memcpy(w_ + len_, src_.data() + from_, to_ - from_);
    len_ += to_ - from_;
    from_ = to_;
  }

  std::string_view src_;
  char* w_;
  std::size_t len_ = 0;
  std::size_t from_ = 0, to_ = 0;  // the stretch of the input still to be copied
  bool change_ = false;
};

}  // namespace

// Folds the part before a halt tail: "<?php\n$a  =  1; // x\n" becomes "<?php\n$a = 1;". An
// unchanged source is returned as a view, so the caller has to keep it alive.
utils::CowBytes PhpTokenizer::normalize(std::string_view source) {
  std::optional<std::size_t> halt = find_halt_tail(source);
  std::string_view body = halt ? source.substr(0, *halt) : source;
  // Without a halt tail the input is returned as it is unless some comment or whitespace run
  // would be rewritten; the folded text is built on the way and dropped in that case. The
  // folded body is never longer than the body.
  bool change = halt.has_value();
  std::string out;
  // The size of the source is enough for the folded body and the tail together. The callback
  // writes straight into the buffer and returns the length in use.
  out.resize_and_overwrite(source.size(), [&](char* w, std::size_t) {
    Folder fold(body, w);
    Lexer(body, fold).run();
    change = change || fold.changed();
    std::size_t len = fold.finish();
    if (halt) {
      // The tail is data after the end of the code, so it is copied byte for byte, keyword
      // included.
      std::memcpy(w + len, source.data() + *halt, source.size() - *halt);
      len += source.size() - *halt;
    }
    return len;
  });
  if (!change) return utils::CowBytes::borrowed(source);
  return utils::CowBytes::owned(std::move(out));
}

namespace {

// Hands the code and string tokens to a normalised-SHA-1 hasher. A lone space joined to the
// code around it is skipped by the hash like any other.
struct HashFeed {
  static constexpr bool kJoinsSingleSpaces = true;
  utils::Sha1NormalizedHasher& hasher;
  void operator()(const ScanToken& t) const {
    if (t.kind == Kind::Code || t.kind == Kind::String) hasher.update(t.text);
  }
};

}  // namespace

std::string PhpTokenizer::normalized_sha1(std::string_view source) {
  // The folded text differs from the input only in white space, which the hash skips, and in
  // the comments it leaves out; so the code and string tokens and a halt tail are hashed as
  // they stand.
  std::optional<std::size_t> halt = find_halt_tail(source);
  std::string_view body = halt ? source.substr(0, *halt) : source;
  utils::Sha1NormalizedHasher hasher;
  HashFeed feed{hasher};
  Lexer(body, feed).run();
  // Comes after the body, so the hash sees the pieces in source order.
  if (halt) hasher.update(source.substr(*halt));
  return hasher.finish_hex();
}

std::string PhpTokenizer::normalize_for_scanning(std::string_view source) {
  bool ascii = false;
  return normalize_for_scanning(source, ascii);
}

// Builds the text for scanning; `ascii` tells the caller whether the result holds ASCII alone. The
// order matters: encodings are undone before blanks are fused, and strings are joined after chr()
// calls have become literals.
std::string PhpTokenizer::normalize_for_scanning(std::string_view source, bool& ascii) {
  namespace quick = pcre2_utils::quick;
  std::string text = normalize(source).into_string();
  const utils::TextForm form = utils::text_form(text);
  if (form == utils::TextForm::kInvalid) text = utils::utf8_lossy_owned(std::move(text));
  // The decoders below write ASCII only, except the entity decoder (checked after it runs).
  ascii = form == utils::TextForm::kAscii;
  if (!ascii) {
    if (text.find("\xE9\x85\x8D") != std::string::npos)  // U+914D
      utils::replace_all_in_place(text, "\xE9\x85\x8D", " ");
    if (text.find("\xE5\x86\x85") != std::string::npos)  // U+5185
      utils::replace_all_in_place(text, "\xE5\x86\x85", " ");
    // These bytes are U+FEFF. Three spaces keep the length of the text, and the later white-space
    // steps shrink them.
    if (text.find("\xEF\xBB\xBF") != std::string::npos)
      utils::replace_all_in_place(text, "\xEF\xBB\xBF", "   ");
  }

  auto has = [&](std::string_view needle) {
    return utils::find_text(text, needle) != std::string::npos;
  };
  if (has("chr") || has("\\") || has("%")) {
    // One layer can hide another: "%5Cx41" becomes "\x41" in the first iteration and "A" in the
    // second, as the escape step runs before the percent step.
    for (std::size_t iter = 0; iter < limits::kMaxScanDecodeIterations; ++iter) {
      const std::size_t before = text.size();
      if (has("chr("))
        text = quick::replace_all_owned(kScanChrExpr, std::move(text), scan_chr_rule);
      if (has("\\"))
        text = quick::replace_all_owned(kScanEscapeExpr, std::move(text), scan_escape_rule);
      if (has("%")) {
        // Two runs undo double encoding within one iteration: "%2541" gives "%41", then "A".
        text = quick::replace_all_owned(kPercentExpr, std::move(text), scan_percent_rule);
        text = quick::replace_all_owned(kPercentExpr, std::move(text), scan_percent_rule);
      }
      // Each replacement made by the three rules is shorter than what it replaces, so an equal
      // length means that nothing was decoded.
      if (text.size() == before) break;
    }
  }
  fuse_at_ws_ops_in_place(text);
  if (has("&")) {
    // Runs once, so "&amp;lt;" ends up as "&lt;" and not as "<".
    text = quick::replace_all_owned(kScanEntityExpr, std::move(text), scan_entity_rule);
    // The flag can go from true to false here, but never back.
    if (ascii) ascii = utils::ascii_prefix_length(text) == text.size();
  }
  if (has("'") || has("\""))
    text = deobfuscator::helpers::string_ops::concat_strings_in_content_owned(std::move(text));
  // Fusing drops a blank before "$", which turns "<?php $a" into "<?php$a"; this puts the space
  // back. Where a blank was still there, the collapse below removes the double.
  if (has("<?php")) utils::replace_all_in_place(text, "<?php", "<?php ");
  if (utils::has_adjacent_space(text)) utils::collapse_ascii_whitespace_in_place(text);
  return text;
}

// Reads "0x1F" as 31 and "017" as 15. "089" is not octal and is read as decimal 89, and a lone "0"
// takes the decimal path too.
std::optional<uint32_t> PhpTokenizer::parse_number(std::string_view text) {
  std::string_view t = utils::trim_unicode_whitespace(text);
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X'))
    return utils::parse_u32(t.substr(2), 16);
  if (t.size() >= 2 && t[0] == '0') {
    bool octal = true;
    for (char c : t.substr(1)) octal = octal && c >= '0' && c <= '7';
    if (octal) return utils::parse_u32(t.substr(1), 8);
  }
  return utils::parse_u32(t, 10);
}

std::string fuse_at_ws_ops(std::string_view s) {
  std::string out(s);
  fuse_at_ws_ops_in_place(out);
  return out;
}

// Drops blanks beside a byte of kOperators, so "$a = 1" becomes "$a=1", while blanks between two
// words still separate them.
void fuse_at_ws_ops_in_place(std::string& text) {
  // The result is never longer than the input, so the text is compacted where it stands.
  static constexpr utils::RunCollapse kFuse{
      .at_signs = utils::AtSigns::kMixedInRuns,
      .drop_after = &kOperators,
      .drop_before = &kOperators,
  };
  // The same buffer is read and written; the call returns the new length and the resize cuts off
  // the leftover bytes.
  text.resize(utils::collapse_runs_into<kFuse>(text, text.data()));
}

}  // namespace scanner::php_tokenizer
