/*
 * Turns raw PHP bytes into a flat token list that ends with Eof. The driver finds the first open
 * tag, then alternates between skipping blanks and reading one token; all readers move the shared
 * cursor `pos_` through `source_` and rely on where the previous one left it. Readers that yield
 * several tokens return the first and queue the others in `pending_`, which is emptied before more
 * source is read. Parse errors are dropped and reading goes on behind them, while timeouts and the
 * memory limit end the run.
 */
#include "php_vm/tokenizer.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "php_vm/ast.hpp"
#include "php_vm/limits.hpp"
#include "php_vm_builtins_hooks/text_hook.hpp"
#include "php_vm_value/run_budget.hpp"
#include "utils/hex.hpp"
#include "utils/text.hpp"

namespace php_vm::tokenizer {
namespace {

using value::VmError;

using utils::is_blank;
bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
using utils::is_digit;
bool is_hex(unsigned char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Bytes from 0x80 up belong to names, as in PHP, so a name can consist of arbitrary binary bytes.
// The readers pass names through bytes_to_var_name afterwards to get plain text.
bool is_name_byte(unsigned char c) { return is_alpha(c) || is_digit(c) || c == '_' || c >= 0x80; }
bool is_name_start(unsigned char c) { return is_alpha(c) || c == '_' || c >= 0x80; }

// kind_name() indexes this array with the enumerator's value, so both have to keep the same order;
// generating the names from the shared macro list ensures that.
const char* const kKindNames[kTokenKindCount] = {
#define QV_PHP_TOKEN_KIND_NAME(name) #name,
    QV_PHP_TOKEN_KINDS(QV_PHP_TOKEN_KIND_NAME)
#undef QV_PHP_TOKEN_KIND_NAME
};

struct Keyword {
  std::string_view word;
  TokenKind kind;
};

// Words are written in lower case and must be 2 to 15 bytes long, because keyword_kind() rejects
// other lengths before it looks here. `create_function` uses all 15. `die` and `exit` map to the
// same kind and cannot be told apart later.
constexpr Keyword kKeywords[] = {
    {"if", TokenKind::If},
    {"else", TokenKind::Else},
    {"elseif", TokenKind::ElseIf},
    {"while", TokenKind::While},
    {"for", TokenKind::For},
    {"foreach", TokenKind::ForEach},
    {"as", TokenKind::As},
    {"do", TokenKind::Do},
    {"return", TokenKind::Return},
    {"function", TokenKind::Function},
    {"eval", TokenKind::Eval},
    {"assert", TokenKind::Assert},
    {"echo", TokenKind::Echo},
    {"print", TokenKind::Print},
    {"define", TokenKind::Define},
    {"list", TokenKind::List},
    {"switch", TokenKind::Switch},
    {"case", TokenKind::Case},
    {"default", TokenKind::Default},
    {"break", TokenKind::Break},
    {"continue", TokenKind::Continue},
    {"goto", TokenKind::Goto},
    {"global", TokenKind::Global},
    {"static", TokenKind::Static},
    {"isset", TokenKind::Isset},
    {"unset", TokenKind::Unset},
    {"empty", TokenKind::Empty},
    {"die", TokenKind::Die},
    {"exit", TokenKind::Die},
    {"create_function", TokenKind::CreateFunction},
    {"class", TokenKind::Class},
    {"interface", TokenKind::Interface},
    {"trait", TokenKind::Trait},
    {"abstract", TokenKind::Abstract},
    {"extends", TokenKind::Extends},
    {"implements", TokenKind::Implements},
    {"try", TokenKind::Try},
    {"catch", TokenKind::Catch},
    {"finally", TokenKind::Finally},
    {"throw", TokenKind::Throw},
    {"final", TokenKind::Final},
    {"namespace", TokenKind::Namespace},
    {"use", TokenKind::Use},
    {"instanceof", TokenKind::Instanceof},
    {"new", TokenKind::New},
    {"include", TokenKind::Include},
    {"include_once", TokenKind::IncludeOnce},
    {"require", TokenKind::Require},
    {"require_once", TokenKind::RequireOnce},
    {"endif", TokenKind::EndIf},
    {"endwhile", TokenKind::EndWhile},
    {"endfor", TokenKind::EndFor},
    {"endforeach", TokenKind::EndForEach},
    {"endswitch", TokenKind::EndSwitch},
    {"public", TokenKind::Public},
    {"private", TokenKind::Private},
    {"protected", TokenKind::Protected},
    {"const", TokenKind::Const},
    {"and", TokenKind::KeywordAnd},
    {"or", TokenKind::KeywordOr},
    {"xor", TokenKind::KeywordXor},
};

std::optional<TokenKind> keyword_kind(std::string_view name) {
  // The upper limit also protects the 16-byte buffer below, so a longer keyword needs a change in
  // both places.
  if (name.size() < 2 || name.size() > 15) return std::nullopt;
  char lower[16];
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // No keyword has a byte outside ASCII, so such a name can be given up at once.
    if (c >= 0x80) return std::nullopt;
    lower[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  std::string_view l(lower, name.size());
  for (const auto& k : kKeywords) {
    if (k.word == l) return k.kind;
  }
  return std::nullopt;
}

}  // namespace

namespace {

// The whole text has to be digits of the base and fit into 64 signed bits; otherwise the result is
// 0. An empty text also gives 0, which covers a bare `0x` or `0b` prefix.
int64_t parse_int_base(std::string_view digits, int base) {
  if (digits.empty()) return 0;
  int64_t v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return 0;
  return v;
}

double parse_float_text(std::string_view text) {
  double d = 0.0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), d);
  if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return d;
  // from_chars leaves the value untouched when it is out of range, so strtod supplies the limit
  // value: 1e999 becomes infinity and 1e-999 becomes 0. The copy is needed because strtod expects
  // a terminated string.
  if (r.ec == std::errc::result_out_of_range && r.ptr == text.data() + text.size()) {
    std::string copy(text);
    return std::strtod(copy.c_str(), nullptr);
  }
  return 0.0;
}

}  // namespace

const char* kind_name(TokenKind k) { return kKindNames[static_cast<size_t>(k)]; }

// Kinds that carry a value compare by it, the others by kind alone. Two NaN literals count as
// equal, which plain floating-point comparison would deny, so that equal token lists compare
// equal.
bool operator==(const Token& a, const Token& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case TokenKind::IntLiteral:
      return a.int_value == b.int_value;
    case TokenKind::FloatLiteral:
      return a.float_value == b.float_value ||
             (std::isnan(a.float_value) && std::isnan(b.float_value));
    case TokenKind::StringLiteral:
    case TokenKind::Identifier:
    case TokenKind::Variable:
    case TokenKind::InlineHtml:
      return a.text == b.text;
    default:
      return true;
  }
}

// String and markup tokens print as byte lists because they may hold any bytes, whereas names have
// already been converted to text by the readers.
std::string debug(const Token& t) {
  switch (t.kind) {
    case TokenKind::IntLiteral:
      return fmt::format("IntLiteral({})", t.int_value);
    case TokenKind::FloatLiteral:
      return "FloatLiteral(" + ast::float_text(t.float_value) + ")";
    case TokenKind::StringLiteral:
      return "StringLiteral(" + ast::byte_list(t.text) + ")";
    case TokenKind::InlineHtml:
      return "InlineHtml(" + ast::byte_list(t.text) + ")";
    case TokenKind::Identifier:
      return "Identifier(" + ast::quote_text(t.text) + ")";
    case TokenKind::Variable:
      return "Variable(" + ast::quote_text(t.text) + ")";
    default:
      return kind_name(t.kind);
  }
}

std::string debug(const std::vector<Token>& tokens) {
  std::string out;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i) out += ", ";
    out += debug(tokens[i]);
  }
  return out;
}

// Each byte from 0x80 up becomes four characters, so the bytes 63 C3 A9 turn into `c_xc3_xa9`; a
// pure ASCII name is returned unchanged. The mapping depends on the bytes alone, which makes each
// use of a variable arrive at the same name.
std::string bytes_to_var_name(std::string_view bytes) {
  bool ascii = true;
  for (unsigned char c : bytes) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    if (c >= 0x80) {
      out += fmt::format("_x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// ---- driver --------------------------------------------------------------------------------

bool Tokenizer::deadline_passed() const { return deadline_ && Clock::now() > *deadline_; }

bool Tokenizer::at(size_t i, std::string_view s) const {
  // The first comparison keeps the subtraction from wrapping around when `i` lies past the end.
  return i <= source_.size() && source_.size() - i >= s.size() &&
         std::memcmp(source_.data() + i, s.data(), s.size()) == 0;
}

std::expected<std::vector<Token>, VmError> Tokenizer::tokenize_with_deadline(Deadline deadline) {
  deadline_ = deadline;
  // A UTF-16 little-endian byte order mark leads here. Units with a zero high byte keep their low
  // byte and others become '?', so 3C 00 3F 00 reads as `<?`; an odd last byte is dropped. The
  // nested call may read from the local string because the tokens own their text.
  if (source_.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xFE) {
    std::string converted;
    converted.reserve(source_.size() / 2);
    for (size_t i = 2; i + 1 < source_.size(); i += 2) {
      converted += byte(i + 1) == 0 ? source_[i] : '?';
    }
    Tokenizer inner(converted);
    return inner.tokenize_with_deadline(deadline);
  }
  // Runs before the rule for tagless text can shorten `source_`, so the hook receives the full
  // source. For UTF-16 input the nested call does this with the converted text.
  builtins::set_vm_file_source(source_);

  std::vector<Token> out;
  // Markup in front of the first open tag is discarded, unlike markup after a close tag, which
  // becomes a token. When no tag exists the cursor is at the end, and unless the rule for tagless
  // text moves it back the list consists of Eof alone.
  auto [before, found] = skip_to_php_open();
  (void)before;
  if (!found) apply_no_tag_rule();

  // Counting from 1 puts the first clock reading after a full interval, so short inputs do not pay
  // for it.
  uint64_t pass = 1;
  uint32_t stalled = 0;
  size_t last_pos = pos_;
  for (;; ++pass) {
    if (deadline_ && pass % limits::kTokenizerClockPasses == 0 && deadline_passed()) {
      return std::unexpected(VmError::timeout());
    }
    if (value::heap_exceeded_by_growth(out)) [[unlikely]] {
      return std::unexpected(VmError::memory_limit(value::run_budget().memory_limit));
    }
    // Guards against a loop that makes no progress: passes that start at the same position as the
    // one before are counted, and too many in a row are reported as a timeout. Any movement of the
    // cursor or delivery of queued tokens starts the count again.
    if (pos_ == last_pos) {
      if (stalled > limits::kMaxStalledPasses - 1) return std::unexpected(VmError::timeout());
      ++stalled;
    } else {
      stalled = 0;
    }
    last_pos = pos_;

    // Queued tokens belong directly behind the token returned last, so they have to go out before
    // any further source is read. For an interpolated string that is the content after its opening
    // parenthesis.
    if (!pending_.empty()) {
      for (auto& t : pending_) {
        if (value::heap_exceeded_by_growth(out)) [[unlikely]] {
          return std::unexpected(VmError::memory_limit(value::run_budget().memory_limit));
        }
        out.push_back(std::move(t));
      }
      pending_.clear();
      stalled = 0;
      continue;
    }
    skip_whitespace_and_comments();
    if (pos_ >= source_.size()) {
      out.emplace_back(TokenKind::Eof);
      return out;
    }
    auto tok = next_token();
    if (!tok) {
      // The reader has moved past the bad input; only a text too large for the run's heap
      // ends the whole list.
      if (tok.error().is(VmError::Kind::MemoryLimit)) return std::unexpected(tok.error());
      continue;
    }
    switch (tok->kind) {
      // The close tag itself leaves no token. The markup up to the next open tag becomes one
      // InlineHtml token, or none when it is empty; without another open tag it reaches to the end
      // and the next pass adds Eof.
      case TokenKind::CloseTag: {
        auto [html, tag] = skip_to_php_open();
        (void)tag;
        if (!html.empty())
          out.push_back(Token::with_text(TokenKind::InlineHtml, std::string(html)));
        break;
      }
      case TokenKind::Identifier:
        // Whatever follows the halt statement is data, so tokenizing stops here. The parentheses
        // and the semicolon are consumed if they are present but get no tokens; the list shows the
        // name and then Eof.
        if (tok->text == "__halt_compiler") {
          out.push_back(std::move(*tok));
          for (TokenKind k : {TokenKind::OpenParen, TokenKind::CloseParen, TokenKind::Semicolon}) {
            skip_whitespace_and_comments();
            char want = k == TokenKind::OpenParen ? '(' : k == TokenKind::CloseParen ? ')' : ';';
            if (pos_ < source_.size() && source_[pos_] == want) ++pos_;
          }
          out.emplace_back(TokenKind::Eof);
          return out;
        }
        out.push_back(std::move(*tok));
        break;
      // Reached when the code ends in a stray open tag: next_token() skips the tag and finds
      // nothing behind it.
      case TokenKind::Eof:
        out.push_back(std::move(*tok));
        return out;
      default:
        out.push_back(std::move(*tok));
    }
  }
}

// Decides whether a source without an open tag is read as PHP. It may skip one leading markup tag
// and cut one trailing closing tag: `<b>$x = 1;</b>` starts at offset 3 and is shortened to `<b>$x
// = 1;`. When the first significant byte does not look like code, the cursor stays where it was
// and nothing is tokenized.
void Tokenizer::apply_no_tag_rule() {
  // A UTF-8 byte order mark is stepped over, as it would otherwise hide the first significant
  // byte.
  size_t s = (source_.size() >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) ? 3 : 0;
  size_t i = s;
  while (i < source_.size() && is_blank(byte(i))) ++i;
  if (i >= source_.size()) return;
  if (byte(i) == '<') {
    // An open tag at this point means that the search was stopped by the deadline, so the position
    // is left alone.
    if (i + 1 < source_.size() && byte(i + 1) == '?') return;
    const void* gt = std::memchr(source_.data() + i, '>', source_.size() - i);
    i = gt ? static_cast<size_t>(static_cast<const char*>(gt) - source_.data()) + 1
           : source_.size();
  }
  size_t start = i;
  while (i < source_.size() && is_blank(byte(i))) ++i;
  if (i >= source_.size()) return;
  unsigned char c = byte(i);
  // The test looks at one byte, or two for `//`, and accepts every letter; plain prose therefore
  // also counts as code.
  bool php = c == '$' || is_alpha(c) || c == '@' || c == '_' || c == '(' || c == '#' ||
             (c == '/' && i + 1 < source_.size() && byte(i + 1) == '/');
  if (!php) return;
  pos_ = start;

  size_t end = source_.size();
  while (end > 0 && is_blank(byte(end - 1))) --end;
  if (end >= 4 && byte(end - 1) == '>') {
    size_t gt = end - 1;
    size_t lt = std::string_view(source_.data(), gt).rfind('<');
    // Only a closing tag, with a slash after the `<`, is cut. The length condition keeps the slash
    // in front of the `>`.
    if (lt != std::string_view::npos && lt + 2 <= gt && byte(lt + 1) == '/') {
      source_ = source_.substr(0, lt);
      // The cut may lie before the start: in `</b>x>` the code starts at 4, but the last `<` is at
      // 0, and the cursor must not stay behind the shortened source.
      if (pos_ > source_.size()) pos_ = source_.size();
    }
  }
}

// Returns the text from the cursor to the next open tag, and whether there was one; the cursor
// ends up behind the tag or at the end. On a passed deadline it stops early with false and the
// text seen so far.
std::pair<std::string_view, bool> Tokenizer::skip_to_php_open() {
  size_t start = pos_;
  size_t i = pos_;
  const size_t n = source_.size();
  while (i < n) {
    if (deadline_ && i % limits::kOpenTagClockBytes == 0 && deadline_passed()) {
      pos_ = i;
      return {source_.substr(start, i - start), false};
    }
    // Look for '<' up to the next clock point.
    size_t chunk_end = n;
    if (deadline_) {
      // Ends the search at the next multiple of the clock interval, so that a long text without
      // `<` cannot skip a clock reading. With an interval of 100 and `i` at 250, the chunk ends at
      // 300.
      size_t next = (i / limits::kOpenTagClockBytes + 1) * limits::kOpenTagClockBytes;
      chunk_end = std::min(n, next);
    }
    const void* lt = std::memchr(source_.data() + i, '<', chunk_end - i);
    if (lt == nullptr) {
      i = chunk_end;
      continue;
    }
    i = static_cast<size_t>(static_cast<const char*>(lt) - source_.data());
    // The longer tags are tried first because `<?` is a prefix of both.
    if (at(i, "<?php")) {
      pos_ = i + 5;
      return {source_.substr(start, i - start), true};
    }
    if (at(i, "<?=")) {
      pos_ = i + 3;
      // `<?=` is an open tag and an echo in one, so the driver has to deliver an Echo token before
      // the expression.
      pending_.emplace_back(TokenKind::Echo);
      return {source_.substr(start, i - start), true};
    }
    if (at(i, "<?")) {
      pos_ = i + 2;
      return {source_.substr(start, i - start), true};
    }
    ++i;
  }
  pos_ = n;
  return {source_.substr(start), false};
}

void Tokenizer::skip_whitespace_and_comments() {
  const size_t n = source_.size();
  while (pos_ < n) {
    unsigned char c = byte(pos_);
    if (is_blank(c)) {
      ++pos_;
    } else if (c == '#' || (c == '/' && pos_ + 1 < n && byte(pos_ + 1) == '/')) {
      // A line comment ends in front of the line break or `?>`, without consuming it. This lets a
      // close tag inside a comment still end the PHP code.
      pos_ += c == '#' ? 1 : 2;
      while (pos_ < n) {
        unsigned char d = byte(pos_);
        if (d == '\n' || d == '\r' || (d == '?' && pos_ + 1 < n && byte(pos_ + 1) == '>')) break;
        ++pos_;
      }
    } else if (c == '/' && pos_ + 1 < n && byte(pos_ + 1) == '*') {
      size_t endc = source_.find("*/", pos_ + 2);
      pos_ = endc == std::string_view::npos ? n : endc + 2;
    } else {
      return;
    }
  }
}

// Expects the cursor on a byte that is neither blank nor the start of a comment: a slash here is
// division, and `#` would be an unexpected byte. On failure the cursor has moved on, which is what
// lets the driver carry on after an error.
std::expected<Token, VmError> Tokenizer::next_token() {
  using K = TokenKind;
  const size_t n = source_.size();
  // A loop rather than recursion: stray open tags inside code are skipped in place.
  for (;;) {
    if (pos_ >= n) return Token(K::Eof);
    unsigned char c = byte(pos_);
    // Gives -1 past the end, which equals no byte value, so the comparisons below need no bounds
    // checks of their own.
    auto peek = [&](size_t k) -> int { return pos_ + k < n ? byte(pos_ + k) : -1; };
    auto take = [&](size_t len, K k) {
      pos_ += len;
      return Token(k);
    };
    switch (c) {
      case '!':
        // Here and in the cases below, longer operators are tested before their prefixes; with the
        // order reversed, `!==` would come out as `!=` and `=`.
        if (peek(1) == '=' && peek(2) == '=') return take(3, K::NotIdentical);
        if (peek(1) == '=') return take(2, K::NotEq);
        return take(1, K::Exclaim);
      case '%':
        if (peek(1) == '=') return take(2, K::PercentAssign);
        return take(1, K::Percent);
      case '&':
        if (peek(1) == '&') return take(2, K::DoubleAmp);
        if (peek(1) == '=') return take(2, K::AmpAssign);
        return take(1, K::Amp);
      case '(':
        return take(1, K::OpenParen);
      case ')':
        return take(1, K::CloseParen);
      case ',':
        return take(1, K::Comma);
      case ';':
        return take(1, K::Semicolon);
      case '@':
        return take(1, K::At);
      case '[':
        return take(1, K::OpenBracket);
      case ']':
        return take(1, K::CloseBracket);
      case '\\':
        return take(1, K::Backslash);
      case '{':
        return take(1, K::OpenBrace);
      case '}':
        return take(1, K::CloseBrace);
      case '~':
        return take(1, K::Tilde);
      case '*':
        if (peek(1) == '*' && peek(2) == '=') return take(3, K::PowerAssign);
        if (peek(1) == '*') return take(2, K::Power);
        if (peek(1) == '=') return take(2, K::StarAssign);
        return take(1, K::Star);
      case '+':
        if (peek(1) == '+') return take(2, K::Increment);
        if (peek(1) == '=') return take(2, K::PlusAssign);
        return take(1, K::Plus);
      case '-':
        if (peek(1) == '-') return take(2, K::Decrement);
        if (peek(1) == '=') return take(2, K::MinusAssign);
        if (peek(1) == '>') return take(2, K::ObjectOp);
        return take(1, K::Minus);
      case '.':
        if (peek(1) == '=') return take(2, K::DotAssign);
        if (peek(1) == '.' && peek(2) == '.') return take(3, K::Ellipsis);
        // A dot with a digit behind it starts a number such as `.5`, not a concatenation.
        if (peek(1) >= '0' && peek(1) <= '9') return read_number();
        return take(1, K::Dot);
      case '/':
        if (peek(1) == '=') return take(2, K::SlashAssign);
        return take(1, K::Slash);
      case ':':
        if (peek(1) == ':') return take(2, K::DoubleColon);
        return take(1, K::Colon);
      case '=':
        if (peek(1) == '=' && peek(2) == '=') return take(3, K::Identical);
        if (peek(1) == '=') return take(2, K::Eq);
        if (peek(1) == '>') return take(2, K::Arrow);
        return take(1, K::Assign);
      case '>':
        if (peek(1) == '=') return take(2, K::GtEq);
        if (peek(1) == '>' && peek(2) == '=') return take(3, K::ShiftRightAssign);
        if (peek(1) == '>') return take(2, K::ShiftRight);
        return take(1, K::Gt);
      case '?':
        if (peek(1) == '>') return take(2, K::CloseTag);
        if (peek(1) == '?' && peek(2) == '=') return take(3, K::NullCoalesceAssign);
        if (peek(1) == '?') return take(2, K::DoubleQuestion);
        return take(1, K::Question);
      case '^':
        if (peek(1) == '=') return take(2, K::CaretAssign);
        return take(1, K::Caret);
      case '|':
        if (peek(1) == '=') return take(2, K::PipeAssign);
        if (peek(1) == '|') return take(2, K::DoublePipe);
        return take(1, K::Pipe);
      case '<':
        if (at(pos_, "<?php")) {
          pos_ += 5;
          while (pos_ < n && is_blank(byte(pos_))) ++pos_;
          continue;
        }
        if (at(pos_, "<?=")) return take(3, K::Echo);
        if (pos_ + 1 == n) return take(1, K::Lt);
        // `<?` counts as a stray tag when no letter follows it. With a letter, as in `<?x`, the
        // two bytes come out as Lt and Question.
        if (peek(1) == '?' && (peek(2) < 0 || !is_alpha(static_cast<unsigned char>(peek(2))))) {
          pos_ += 2;
          continue;
        }
        // Has to come before the shift operators, which would otherwise take the first two of the
        // three `<`.
        if (peek(1) == '<' && peek(2) == '<') {
          pos_ += 3;
          return read_heredoc();
        }
        if (peek(1) == '<' && peek(2) == '=') return take(3, K::ShiftLeftAssign);
        if (peek(1) == '<') return take(2, K::ShiftLeft);
        if (peek(1) == '=') return take(2, K::LtEq);
        if (peek(1) == '>') return take(2, K::NotEq);
        return take(1, K::Lt);
      case '"':
        return read_double_quoted_string();
      case '\'':
        return read_single_quoted_string();
      case '`':
        return read_backtick_string();
      case '$':
        ++pos_;
        return read_variable();
      default:
        break;
    }
    if (is_digit(c)) return read_number();
    if (is_name_start(c)) return read_identifier();
    // The position is saved for the message before the cursor steps over the byte; without that
    // step the driver would meet the same byte again.
    size_t at_pos = pos_;
    ++pos_;
    return std::unexpected(
        VmError::parse_error(fmt::format("unexpected byte 0x{:02x} at position {}", c, at_pos)));
  }
}

std::string Tokenizer::read_name_bytes() {
  size_t start = pos_;
  while (pos_ < source_.size() && is_name_byte(byte(pos_))) ++pos_;
  return std::string(source_.substr(start, pos_ - start));
}

// Keywords are looked up on the raw bytes and yield a token without text, so their original
// spelling is lost. Only other names are converted.
Token Tokenizer::read_identifier() {
  std::string name = read_name_bytes();
  if (auto k = keyword_kind(name)) return Token(*k);
  return Token::with_text(TokenKind::Identifier, bytes_to_var_name(name));
}

// Called with the cursor behind the first dollar. `$$a` gives VariableVariable and then the
// identifier `a`, since both dollars are consumed here, while `${` gives VariableVariable and
// leaves the brace for the next token.
Token Tokenizer::read_variable() {
  const size_t n = source_.size();
  if (pos_ < n && byte(pos_) == '$') {
    // "$$$a" is $ of $$a: take one dollar here and leave the rest to be read as its own
    // variable variable, so each extra dollar adds a level of indirection.
    if (pos_ + 1 < n && byte(pos_ + 1) == '$') return Token(TokenKind::VariableVariable);
    ++pos_;
    return Token(TokenKind::VariableVariable);
  }
  std::string name = read_name_bytes();
  if (!name.empty()) return Token::with_text(TokenKind::Variable, bytes_to_var_name(name));
  if (pos_ < n && byte(pos_) == '{') return Token(TokenKind::VariableVariable);
  // Blanks and comments may stand between the dollar and its brace. If no brace follows them, the
  // cursor goes back and the lone dollar becomes a string literal.
  size_t saved = pos_;
  skip_whitespace_and_comments();
  if (pos_ < n && byte(pos_) == '{') return Token(TokenKind::VariableVariable);
  pos_ = saved;
  return Token::with_text(TokenKind::StringLiteral, "$");
}

Token Tokenizer::read_number() {
  const size_t n = source_.size();
  const size_t start = pos_;
  auto peek = [&](size_t i) -> int { return i < n ? byte(i) : -1; };
  // The prefixes for binary and hexadecimal have to be checked before the octal and decimal rules,
  // which would stop after the leading zero.
  if (peek(pos_) == '0' && (peek(pos_ + 1) == 'b' || peek(pos_ + 1) == 'B')) {
    pos_ += 2;
    size_t d = pos_;
    while (pos_ < n && (byte(pos_) == '0' || byte(pos_) == '1')) ++pos_;
    return Token::integer(parse_int_base(source_.substr(d, pos_ - d), 2));
  }
  if (peek(pos_) == '0' && (peek(pos_ + 1) == 'x' || peek(pos_ + 1) == 'X')) {
    pos_ += 2;
    size_t d = pos_;
    while (pos_ < n && is_hex(byte(pos_))) ++pos_;
    return Token::integer(parse_int_base(source_.substr(d, pos_ - d), 16));
  }
  // A zero followed by an octal digit starts an octal number: `0755` is 7*64 + 5*8 + 5 = 493. A
  // fraction or exponent makes it decimal after all, so `017.5` is 17.5. In `08` the second digit
  // is not octal, and the number is read as decimal 8.
  if (peek(pos_) == '0' && peek(pos_ + 1) >= '0' && peek(pos_ + 1) <= '7') {
    ++pos_;
    size_t d = pos_;
    while (pos_ < n && byte(pos_) >= '0' && byte(pos_) <= '7') ++pos_;
    int stop = peek(pos_);
    if (stop != '.' && stop != 'e' && stop != 'E') {
      return Token::integer(parse_int_base(source_.substr(d, pos_ - d), 8));
    }
    // Falls through to the decimal rule from the stop byte; the text starts at the '0'.
  } else {
    while (pos_ < n && is_digit(byte(pos_))) ++pos_;
  }
  bool is_float = false;
  // The dot belongs to the number only if a digit follows. In `1.$x` it stays behind and becomes
  // the concatenation operator.
  if (peek(pos_) == '.' && peek(pos_ + 1) >= '0' && peek(pos_ + 1) <= '9') {
    is_float = true;
    ++pos_;
    while (pos_ < n && is_digit(byte(pos_))) ++pos_;
  }
  // An exponent makes the literal a float even without a dot, so `3e2` yields 300.0 and not an
  // integer.
  if (peek(pos_) == 'e' || peek(pos_) == 'E') {
    is_float = true;
    ++pos_;
    if (peek(pos_) == '+' || peek(pos_) == '-') ++pos_;
    while (pos_ < n && is_digit(byte(pos_))) ++pos_;
  }
  std::string_view text = source_.substr(start, pos_ - start);
  if (is_float) return Token::floating(parse_float_text(text));
  return Token::integer(parse_int_base(text, 10));
}

// ---- string literals -----------------------------------------------------------------------

std::expected<Token, VmError> Tokenizer::read_single_quoted_string() {
  const size_t n = source_.size();
  ++pos_;  // opening quote
  std::string buf;
  while (pos_ < n) {
    unsigned char c = byte(pos_);
    // Only an escaped quote or backslash is shortened. For any other byte the backslash is kept
    // and the cursor moves by one, so '\n' remains two bytes.
    if (c == '\\') {
      if (pos_ + 1 >= n) {
        buf += '\\';
        ++pos_;
        continue;
      }
      unsigned char d = byte(pos_ + 1);
      if (d == '\'' || d == '\\') {
        buf += static_cast<char>(d);
        pos_ += 2;
      } else {
        buf += '\\';
        ++pos_;
      }
      continue;
    }
    if (c == '\'') {
      ++pos_;
      return Token::with_text(TokenKind::StringLiteral, std::move(buf));
    }
    buf += static_cast<char>(c);
    ++pos_;
  }
  // The cursor has reached the end by now, so the driver drops the string and finishes with Eof.
  return std::unexpected(VmError::parse_error("unterminated single-quoted string"));
}

// Expects the cursor just behind the backslash and returns the bytes the sequence stands for. An
// unknown sequence comes back with its backslash, and a backslash at the end of the source stands
// for itself.
std::string Tokenizer::read_escape_sequence() {
  const size_t n = source_.size();
  if (pos_ >= n) return "\\";
  unsigned char c = byte(pos_++);
  switch (c) {
    case 'n':
      return "\n";
    case 't':
      return "\t";
    case 'r':
      return "\r";
    case 'v':
      return "\v";
    case 'e':
      return "\x1b";
    case 'f':
      return "\f";
    case '\\':
      return "\\";
    case '$':
      return "$";
    case '"':
      return "\"";
    case 'x':
    case 'X': {
      // One or two hex digits are taken: `\x41` is the byte 0x41, and `\x4g` is the byte 4
      // followed by an ordinary `g`. Without a digit the two characters stay as text.
      if (pos_ < n && is_hex(byte(pos_))) {
        int v = utils::hex::digit_value(static_cast<char>(byte(pos_++)));
        if (pos_ < n && is_hex(byte(pos_)))
          v = v * 16 + utils::hex::digit_value(static_cast<char>(byte(pos_++)));
        return std::string(1, static_cast<char>(v));
      }
      return std::string("\\") + static_cast<char>(c);
    }
    case 'u': {
      // Without a brace this is no code point escape, and the cursor stays behind the `u` so that
      // the following bytes are read normally.
      if (pos_ >= n || byte(pos_) != '{') return "\\u";
      ++pos_;
      size_t start = pos_;
      while (pos_ < n && byte(pos_) != '}') ++pos_;
      std::string_view digits = source_.substr(start, pos_ - start);
      if (pos_ < n) ++pos_;  // the closing brace
      uint32_t cp = 0;
      // Eight hex digits are the most that fit into the 32-bit value; longer texts are refused
      // even if they are mostly zeros.
      bool ok = !digits.empty() && digits.size() <= 8;
      for (unsigned char d : digits) {
        if (!is_hex(d)) {
          ok = false;
          break;
        }
        cp = cp * 16 + static_cast<uint32_t>(utils::hex::digit_value(static_cast<char>(d)));
      }
      if (!ok || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
      std::string out;
      utils::append_utf8(out, static_cast<char32_t>(cp));
      return out;
    }
    default:
      if (c >= '0' && c <= '7') {
        // Up to three octal digits are read and the value is cut to one byte: `\101` is 65, and
        // `\777` is 511, which becomes 255.
        unsigned v = c - '0';
        for (int k = 0; k < 2 && pos_ < n && byte(pos_) >= '0' && byte(pos_) <= '7'; ++k) {
          v = v * 8 + (byte(pos_++) - '0');
        }
        return std::string(1, static_cast<char>(v & 0xFF));
      }
      return std::string("\\") + static_cast<char>(c);
  }
}

// Reads one operand between brackets inside a braced interpolation. An empty result means that
// nothing usable stands there, and the caller then adds no operand; an error comes only from an
// unterminated single-quoted key. Digits follow the number rules here, unlike in the unbraced
// form, which keeps them as text.
std::expected<std::optional<Token>, VmError> Tokenizer::read_interpolation_index() {
  const size_t n = source_.size();
  skip_whitespace_and_comments();
  if (pos_ >= n) return std::optional<Token>{};
  unsigned char c = byte(pos_);
  if (c == '"') {
    ++pos_;
    std::string buf;
    while (pos_ < n && byte(pos_) != '"') {
      if (byte(pos_) == '\\') {
        ++pos_;
        buf += read_escape_sequence();
      } else {
        buf += source_[pos_++];
      }
    }
    if (pos_ < n) ++pos_;
    return std::optional<Token>(Token::with_text(TokenKind::StringLiteral, std::move(buf)));
  }
  if (c == '$') {
    ++pos_;
    std::string name = read_name_bytes();
    if (name.empty()) return std::optional<Token>{};
    return std::optional<Token>(Token::with_text(TokenKind::Variable, bytes_to_var_name(name)));
  }
  if (c == '\'') {
    auto t = read_single_quoted_string();
    if (!t) return std::unexpected(t.error());
    return std::optional<Token>(std::move(*t));
  }
  if (is_digit(c)) return std::optional<Token>(read_number());
  if (is_alpha(c) || c == '_') return std::optional<Token>(read_identifier());
  return std::optional<Token>{};
}

void Tokenizer::read_simple_interpolation_suffix(std::vector<Token>& toks) {
  // "$a[0]", "$a[-1]", "$a[key]", "$a[$i]" (one index) and "$o->p" (one property), as the
  // simple interpolation syntax allows; anything else after the name stays literal text.
  // A digit index is kept as text so that the key rules decide between "5" and "05".
  const size_t n = source_.size();
  // Kept for the way back: if the brackets do not hold a complete simple index, the cursor returns
  // to the `[` and the whole of it is read as text.
  const size_t start = pos_;
  if (pos_ < n && byte(pos_) == '[') {
    ++pos_;
    std::optional<Token> index;
    if (pos_ < n && (is_digit(byte(pos_)) || byte(pos_) == '-')) {
      size_t d = pos_;
      if (byte(pos_) == '-') ++pos_;
      size_t digits = pos_;
      while (pos_ < n && is_digit(byte(pos_))) ++pos_;
      // A minus sign without digits is no index, so `$a[-]` leaves the brackets as text.
      if (pos_ > digits) {
        index =
            Token::with_text(TokenKind::StringLiteral, std::string(source_.substr(d, pos_ - d)));
      }
    } else if (pos_ < n && is_name_start(byte(pos_))) {
      index = Token::with_text(TokenKind::StringLiteral, read_name_bytes());
    } else if (pos_ + 1 < n && byte(pos_) == '$' && is_name_start(byte(pos_ + 1))) {
      ++pos_;
      index = Token::with_text(TokenKind::Variable, bytes_to_var_name(read_name_bytes()));
    }
    // Tokens are added only once the closing bracket is seen, so a failed attempt leaves `toks`
    // with just the variable. For `$a[-1]` the three tokens are the brackets around the string
    // "-1".
    if (index && pos_ < n && byte(pos_) == ']') {
      ++pos_;
      toks.emplace_back(TokenKind::OpenBracket);
      toks.push_back(std::move(*index));
      toks.emplace_back(TokenKind::CloseBracket);
      return;
    }
    pos_ = start;
    return;
  }
  // The arrow needs the start of a name behind it; in "$a->" or "$a-> b" it remains text.
  if (pos_ + 2 < n && byte(pos_) == '-' && byte(pos_ + 1) == '>' && is_name_start(byte(pos_ + 2))) {
    pos_ += 2;
    toks.emplace_back(TokenKind::ObjectOp);
    toks.push_back(Token::with_text(TokenKind::Identifier, bytes_to_var_name(read_name_bytes())));
  }
}

// Keeps the rule that every operand in `pieces` is followed by a Dot, on which
// finish_double_quoted() relies. An empty buffer adds nothing, so two adjacent variables do not
// get an empty string between them.
void Tokenizer::QuotedPieces::flush_literal() {
  if (buf.empty()) return;
  pieces.push_back(Token::with_text(TokenKind::StringLiteral, std::move(buf)));
  pieces.emplace_back(TokenKind::Dot);
  // A string that was moved from has an unspecified value, so it is emptied before more text is
  // added.
  buf.clear();
}

void Tokenizer::QuotedPieces::interpolate(std::vector<Token> toks) {
  flush_literal();
  for (auto& t : toks) pieces.push_back(std::move(t));
  pieces.emplace_back(TokenKind::Dot);
}

// Reads any number of consecutive indexes, such as `[1]['k']`. The tokens go straight into `into`,
// so a caller that does not find its closing brace has to discard them itself.
std::expected<void, VmError> Tokenizer::read_interpolation_indexes(std::vector<Token>& into) {
  using K = TokenKind;
  const size_t n = source_.size();
  while (pos_ < n && byte(pos_) == '[') {
    ++pos_;
    into.emplace_back(K::OpenBracket);
    auto idx = read_interpolation_index();
    if (!idx) return std::unexpected(idx.error());
    if (*idx) into.push_back(std::move(**idx));
    if (pos_ < n && byte(pos_) == ']') {
      ++pos_;
      into.emplace_back(K::CloseBracket);
      if (pos_ < n && byte(pos_) == '[') continue;
    }
    break;
  }
  return {};
}

// Called with the cursor on the dollar sign. Depending on the next byte it hands over to the brace
// form or reads a name with at most one simple suffix; a dollar followed by anything else is
// literal text.
std::expected<void, VmError> Tokenizer::read_dollar_interpolation(QuotedPieces& q) {
  using K = TokenKind;
  const size_t n = source_.size();
  ++pos_;  // the '$'
  if (pos_ < n && byte(pos_) == '{') return read_dollar_brace_interpolation(q);
  if (pos_ < n && is_name_start(byte(pos_))) {
    std::string name = read_name_bytes();
    std::vector<Token> toks;
    toks.push_back(Token::with_text(K::Variable, bytes_to_var_name(name)));
    read_simple_interpolation_suffix(toks);
    q.interpolate(std::move(toks));
    return {};
  }
  q.buf += '$';
  return {};
}

// Called with the cursor on the brace. It tries `${name}` first, then a quoted name and then
// `${$name}` with optional indexes, and adds tokens only after the closing brace was found. If no
// form fits, the dollar becomes text and reading resumes at the brace.
std::expected<void, VmError> Tokenizer::read_dollar_brace_interpolation(QuotedPieces& q) {
  using K = TokenKind;
  const size_t n = source_.size();
  const size_t brace = pos_;
  ++pos_;
  std::string name = read_name_bytes();
  if (!name.empty() && pos_ < n && byte(pos_) == '}') {
    ++pos_;
    q.interpolate({Token::with_text(K::Variable, bytes_to_var_name(name))});
    return {};
  }
  // Complex forms, tried from just after "${".
  pos_ = brace + 1;
  bool done = false;
  if (pos_ < n && byte(pos_) == '"') {
    ++pos_;
    std::string raw;
    while (pos_ < n && byte(pos_) != '"') {
      if (byte(pos_) == '\\') {
        ++pos_;
        raw += read_escape_sequence();
      } else {
        raw += source_[pos_++];
      }
    }
    if (pos_ < n && pos_ + 1 < n && byte(pos_ + 1) == '}') {
      pos_ += 2;
      q.interpolate({Token::with_text(K::Variable,
                                      utils::utf8_lossy(raw, utils::Utf8Repair::kWholeSequence))});
      done = true;
    }
  } else if (pos_ < n && byte(pos_) == '\'') {
    auto s = read_single_quoted_string();
    // A failed read of the quoted name is not passed on; it counts as a form that does not fit,
    // because the double-quoted string around it may still be complete.
    if (s && pos_ < n && byte(pos_) == '}') {
      ++pos_;
      q.interpolate({Token::with_text(
          K::Variable, utils::utf8_lossy(s->text, utils::Utf8Repair::kWholeSequence))});
      done = true;
    }
  } else if (pos_ < n && byte(pos_) == '$') {
    ++pos_;
    std::string inner = read_name_bytes();
    if (!inner.empty()) {
      std::vector<Token> toks;
      toks.emplace_back(K::VariableVariable);
      toks.push_back(Token::with_text(K::Variable, bytes_to_var_name(inner)));
      if (auto r = read_interpolation_indexes(toks); !r) return r;
      if (pos_ < n && byte(pos_) == '}') {
        ++pos_;
        q.interpolate(std::move(toks));
        done = true;
      }
    }
  }
  if (!done) {
    pos_ = brace;
    q.buf += '$';
  }
  return {};
}

// Called with the cursor on a brace that is followed by a dollar. Unlike the dollar forms it
// writes into the piece list while reading, so it keeps a copy of the text buffer and the number
// of pieces to undo a failed attempt.
std::expected<void, VmError> Tokenizer::read_brace_interpolation(QuotedPieces& q) {
  using K = TokenKind;
  const size_t n = source_.size();
  std::string saved_buf = q.buf;
  const size_t saved_len = q.pieces.size();
  const size_t brace = pos_;
  pos_ += 2;
  std::string name = read_name_bytes();
  // A brace and dollar without a name are plain text. Only the brace is consumed here; the dollar
  // is left to the next round.
  if (name.empty()) {
    pos_ = brace;
    q.buf += '{';
    ++pos_;
    return {};
  }
  q.flush_literal();
  q.pieces.push_back(Token::with_text(K::Variable, bytes_to_var_name(name)));
  if (auto r = read_interpolation_indexes(q.pieces); !r) return r;
  // "{$o->p}", "{$o->a->b[1]}": property steps, each optionally indexed.
  while (pos_ + 2 < n && byte(pos_) == '-' && byte(pos_ + 1) == '>' &&
         is_name_start(byte(pos_ + 2))) {
    pos_ += 2;
    q.pieces.emplace_back(K::ObjectOp);
    q.pieces.push_back(Token::with_text(K::Identifier, bytes_to_var_name(read_name_bytes())));
    if (auto r = read_interpolation_indexes(q.pieces); !r) return r;
  }
  if (pos_ < n && byte(pos_) == '}') {
    ++pos_;
    q.pieces.emplace_back(K::Dot);
    return {};
  }
  // Removes everything added since the start, including the literal that was flushed. Its text
  // returns with the saved buffer, so it is neither lost nor doubled.
  q.pieces.resize(saved_len);
  q.buf = std::move(saved_buf);
  q.buf += '{';
  pos_ = brace + 1;  // at the '$', read next as an ordinary dollar sign
  return {};
}

// Closes the string and picks the smallest form for it. Plain text, even when empty, is one
// literal, and "$a" is just the variable. "a $b c" returns OpenParen and queues "a ", Dot, the
// variable, Dot, " c" and CloseParen for the driver.
Token Tokenizer::finish_double_quoted(QuotedPieces& q) {
  using K = TokenKind;
  if (q.pieces.empty()) return Token::with_text(K::StringLiteral, std::move(q.buf));
  if (!q.buf.empty()) {
    q.pieces.push_back(Token::with_text(K::StringLiteral, std::move(q.buf)));
  } else {
    // With no text left, the last Dot has no right-hand operand and must go.
    q.pieces.pop_back();  // trailing Dot
  }
  if (q.pieces.size() == 1) return std::move(q.pieces[0]);
  // Several pieces: parentheses keep the concatenation one operand.
  pending_.clear();
  pending_.reserve(q.pieces.size() + 1);
  for (auto& t : q.pieces) pending_.push_back(std::move(t));
  pending_.emplace_back(K::CloseParen);
  return Token(K::OpenParen);
}

std::expected<Token, VmError> Tokenizer::read_double_quoted_string() {
  const size_t n = source_.size();
  ++pos_;  // opening quote
  QuotedPieces q;
  while (pos_ < n) {
    const unsigned char c = byte(pos_);
    if (c == '"') {
      ++pos_;
      // The pieces move to the pending list, which needs storage of their size.
      if (value::heap_exceeded((q.pieces.size() + 1) * sizeof(Token))) [[unlikely]] {
        return std::unexpected(VmError::memory_limit(value::run_budget().memory_limit));
      }
      return finish_double_quoted(q);
    }
    if (c == '\\') {
      ++pos_;
      // Escaped bytes go directly into the text, so the dollar of `\$a` is not looked at again and
      // starts no variable.
      q.buf += read_escape_sequence();
      continue;
    }
    if (c == '$' || c == '{') {
      // One string may interpolate a variable every two bytes: its pieces must stay within
      // the run's heap like the token list does.
      if (value::heap_exceeded_by_growth(q.pieces)) [[unlikely]] {
        return std::unexpected(VmError::memory_limit(value::run_budget().memory_limit));
      }
    }
    if (c == '$') {
      if (auto r = read_dollar_interpolation(q); !r) return std::unexpected(r.error());
      continue;
    }
    // The dollar has to follow the brace immediately; in "{ $a}" the brace is text and the
    // variable is read on its own.
    if (c == '{' && pos_ + 1 < n && byte(pos_ + 1) == '$') {
      if (auto r = read_brace_interpolation(q); !r) return std::unexpected(r.error());
      continue;
    }
    q.buf += static_cast<char>(c);
    ++pos_;
  }
  return std::unexpected(VmError::parse_error("unterminated double-quoted string"));
}

// Called with the cursor behind `<<<`. It reads the label, ignores the rest of that line and
// collects whole lines until one starts with the label. The body is kept byte for byte, whether
// the label is quoted or not, and an unterminated body runs to the end of the source.
std::expected<Token, VmError> Tokenizer::read_heredoc() {
  const size_t n = source_.size();
  char quote = 0;
  if (pos_ < n && (byte(pos_) == '"' || byte(pos_) == '\'')) quote = source_[pos_++];
  size_t ls = pos_;
  while (pos_ < n && (is_alpha(byte(pos_)) || is_digit(byte(pos_)) || byte(pos_) == '_')) ++pos_;
  std::string_view label = source_.substr(ls, pos_ - ls);
  if (label.empty()) return std::unexpected(VmError::parse_error("Empty heredoc label"));
  if (quote && pos_ < n && source_[pos_] == quote) ++pos_;
  while (pos_ < n && byte(pos_) != '\n' && byte(pos_) != '\r') ++pos_;
  // The source ends on the opening line, so there is no body to read.
  if (pos_ >= n) return Token::with_text(TokenKind::StringLiteral, "");
  if (byte(pos_) == '\r' && pos_ + 1 < n && byte(pos_ + 1) == '\n') {
    pos_ += 2;
  } else {
    ++pos_;
  }
  std::string body;
  while (pos_ < n) {
    size_t p = pos_;
    while (p < n && (byte(p) == ' ' || byte(p) == '\t')) ++p;
    if (at(p, label)) {
      size_t after = p + label.size();
      // The label may be indented, but a line break, a semicolon or the end must follow it. With
      // the label `EOT`, a body line that begins with `EOTX` is therefore ordinary text.
      if (after >= n || byte(after) == '\n' || byte(after) == '\r' || byte(after) == ';') {
        pos_ = after;
        if (pos_ < n && byte(pos_) == ';') ++pos_;
        if (pos_ < n && byte(pos_) == '\r') ++pos_;
        if (pos_ < n && byte(pos_) == '\n') ++pos_;
        break;
      }
    }
    size_t e = pos_;
    while (e < n && byte(e) != '\n' && byte(e) != '\r') ++e;
    if (e < n) {
      if (byte(e) == '\r' && e + 1 < n && byte(e + 1) == '\n') {
        e += 2;
      } else {
        ++e;
      }
    }
    // The line break is copied along with its line, so mixed line endings inside the body are
    // preserved.
    body.append(source_.substr(pos_, e - pos_));
    pos_ = e;
  }
  // The last line break belongs to the closing label and not to the text: the lines "a" and "b"
  // give "a\nb". "\r\n" is tested first because it has to be removed as a unit.
  if (body.size() >= 2 && body.compare(body.size() - 2, 2, "\r\n") == 0) {
    body.resize(body.size() - 2);
  } else if (!body.empty() && (body.back() == '\n' || body.back() == '\r')) {
    body.pop_back();
  }
  return Token::with_text(TokenKind::StringLiteral, std::move(body));
}

// Returns the text between the backticks as a string literal with its backslashes kept. A
// backslash is skipped together with the next byte, so an escaped backtick does not end the text;
// without a closing one, everything up to the end is taken.
Token Tokenizer::read_backtick_string() {
  const size_t n = source_.size();
  ++pos_;
  size_t start = pos_;
  while (pos_ < n && byte(pos_) != '`') {
    if (byte(pos_) == '\\' && pos_ + 1 < n) ++pos_;
    ++pos_;
  }
  std::string raw(source_.substr(start, pos_ - start));
  if (pos_ < n) ++pos_;
  return Token::with_text(TokenKind::StringLiteral, std::move(raw));
}

}  // namespace php_vm::tokenizer
