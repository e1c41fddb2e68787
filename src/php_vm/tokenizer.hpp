// Tolerant PHP tokenizer: any byte string becomes a token list ending with Eof. Text outside
// the PHP tags becomes InlineHtml or is dropped, bytes that start no token are skipped and
// malformed literals are dropped; only a passed deadline (or a lexer that stops advancing)
// fails the run, with VmError Timeout.
//
// Interpolated double-quoted strings become ordinary tokens: "a$b" is lexed as
// ( "a" . $b ), the parentheses keeping the pieces one operand.
//
// Thread-safety: a Tokenizer belongs to one thread and lexes one text once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "php_vm_value/vm_error.hpp"

namespace php_vm::tokenizer {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// Token kinds in their fixed order (later code relies on the ranges of this order). The one
// list gives both the enum and the names kind_name() returns.
#define QV_PHP_TOKEN_KINDS(X)     \
  X(IntLiteral)                   \
  X(FloatLiteral)                 \
  X(StringLiteral)                \
  X(Identifier)                   \
  X(Variable)                     \
  X(VariableVariable)             \
  /* keywords */                  \
  X(If)                           \
  X(Else)                         \
  X(ElseIf)                       \
  X(While)                        \
  X(For)                          \
  X(ForEach)                      \
  X(As)                           \
  X(Do)                           \
  X(Return)                       \
  X(Function)                     \
  X(Eval)                         \
  X(Assert)                       \
  X(Echo)                         \
  X(Print)                        \
  X(Define)                       \
  X(List)                         \
  X(Switch)                       \
  X(Case)                         \
  X(Default)                      \
  X(Break)                        \
  X(Continue)                     \
  X(Goto)                         \
  X(Global)                       \
  X(Static)                       \
  X(Isset)                        \
  X(Unset)                        \
  X(Empty)                        \
  X(Die)                          \
  X(CreateFunction)               \
  X(Class)                        \
  X(Interface)                    \
  X(Trait)                        \
  X(Abstract)                     \
  X(Extends)                      \
  X(Implements)                   \
  X(Try)                          \
  X(Catch)                        \
  X(Finally)                      \
  X(Throw)                        \
  X(Final)                        \
  X(Namespace)                    \
  X(Use)                          \
  X(Instanceof)                   \
  X(New)                          \
  X(Include)                      \
  X(IncludeOnce)                  \
  X(Require)                      \
  X(RequireOnce)                  \
  X(EndIf)                        \
  X(EndWhile)                     \
  X(EndFor)                       \
  X(EndForEach)                   \
  X(EndSwitch)                    \
  X(Public)                       \
  X(Private)                      \
  X(Protected)                    \
  X(Const)                        \
  X(KeywordAnd)                   \
  X(KeywordOr)                    \
  X(KeywordXor)                   \
  X(InlineHtml)                   \
  /* operators and punctuation */ \
  X(Backslash)                    \
  X(Ellipsis)                     \
  X(Plus)                         \
  X(Minus)                        \
  X(Star)                         \
  X(Power)                        \
  X(Slash)                        \
  X(Percent)                      \
  X(Dot)                          \
  X(Amp)                          \
  X(Pipe)                         \
  X(Caret)                        \
  X(Tilde)                        \
  X(Exclaim)                      \
  X(At)                           \
  X(DoubleAmp)                    \
  X(DoublePipe)                   \
  X(ShiftLeft)                    \
  X(ShiftRight)                   \
  X(Eq)                           \
  X(NotEq)                        \
  X(Identical)                    \
  X(NotIdentical)                 \
  X(Lt)                           \
  X(Gt)                           \
  X(LtEq)                         \
  X(GtEq)                         \
  X(Assign)                       \
  X(PlusAssign)                   \
  X(MinusAssign)                  \
  X(StarAssign)                   \
  X(SlashAssign)                  \
  X(DotAssign)                    \
  X(AmpAssign)                    \
  X(PipeAssign)                   \
  X(CaretAssign)                  \
  X(PercentAssign)                \
  X(ShiftLeftAssign)              \
  X(ShiftRightAssign)             \
  X(PowerAssign)                  \
  X(NullCoalesceAssign)           \
  X(Increment)                    \
  X(Decrement)                    \
  X(OpenParen)                    \
  X(CloseParen)                   \
  X(OpenBracket)                  \
  X(CloseBracket)                 \
  X(OpenBrace)                    \
  X(CloseBrace)                   \
  X(Semicolon)                    \
  X(Comma)                        \
  X(Arrow)                        \
  X(ObjectOp)                     \
  X(DoubleColon)                  \
  X(Question)                     \
  X(Colon)                        \
  X(DoubleQuestion)               \
  X(OpenTag)                      \
  X(CloseTag)                     \
  X(Eof)

enum class TokenKind : uint8_t {
#define QV_PHP_TOKEN_KIND_ENUMERATOR(name) name,
  QV_PHP_TOKEN_KINDS(QV_PHP_TOKEN_KIND_ENUMERATOR)
#undef QV_PHP_TOKEN_KIND_ENUMERATOR
};

inline constexpr size_t kTokenKindCount = static_cast<size_t>(TokenKind::Eof) + 1;

const char* kind_name(TokenKind k);

// One token. Payload: int_value (IntLiteral), float_value (FloatLiteral), text (the bytes
// of StringLiteral and InlineHtml, the ASCII name of Identifier and Variable).
struct Token {
  TokenKind kind = TokenKind::Eof;
  int64_t int_value = 0;
  double float_value = 0.0;
  std::string text;

  Token() = default;
  explicit Token(TokenKind k) : kind(k) {}
  static Token integer(int64_t v) {
    Token t(TokenKind::IntLiteral);
    t.int_value = v;
    return t;
  }
  static Token floating(double v) {
    Token t(TokenKind::FloatLiteral);
    t.float_value = v;
    return t;
  }
  static Token with_text(TokenKind k, std::string s) {
    Token t(k);
    t.text = std::move(s);
    return t;
  }

  bool is(TokenKind k) const { return kind == k; }
  // Same kind and equal payload.
  friend bool operator==(const Token& a, const Token& b);
};

// Debug form: the kind name, plus the payload in parentheses for the data-carrying kinds,
// e.g. Identifier("foo"), StringLiteral([104, 105]), IntLiteral(3).
std::string debug(const Token& t);
std::string debug(const std::vector<Token>& tokens);

// Bytes to an ASCII name: every byte 0x80-0xFF becomes "_x" and two lowercase hex digits.
std::string bytes_to_var_name(std::string_view bytes);

class Tokenizer {
 public:
  // Borrows `source` for the tokenizer's lifetime.
  explicit Tokenizer(std::string_view source) : source_(source) {}

  // The whole token list, ending with Eof, or Timeout. Call once per tokenizer.
  [[nodiscard]] std::expected<std::vector<Token>, value::VmError> tokenize_with_deadline(
      Deadline deadline);

 private:
  // Bytes from the position up to the next open tag, and whether a tag was found.
  std::pair<std::string_view, bool> skip_to_php_open();
  void skip_whitespace_and_comments();
  // Reads one token at a position that is not a blank.
  [[nodiscard]] std::expected<Token, value::VmError> next_token();
  Token read_variable();  // position just after '$'
  Token read_number();
  Token read_identifier();

  [[nodiscard]] std::expected<Token, value::VmError> read_single_quoted_string();
  [[nodiscard]] std::expected<Token, value::VmError> read_double_quoted_string();
  // The steps of a double-quoted string: what has been read so far, the "$name" and "${...}"
  // forms, the "{$...}" form, bracketed indexes after a name, and the closing quote.
  struct QuotedPieces {
    std::vector<Token> pieces;  // the concatenation so far, each piece followed by a Dot
    std::string buf;            // literal bytes not yet a piece
    void flush_literal();
    void interpolate(std::vector<Token> toks);
  };
  [[nodiscard]] std::expected<void, value::VmError> read_dollar_interpolation(QuotedPieces& q);
  [[nodiscard]] std::expected<void, value::VmError> read_dollar_brace_interpolation(
      QuotedPieces& q);
  [[nodiscard]] std::expected<void, value::VmError> read_brace_interpolation(QuotedPieces& q);
  [[nodiscard]] std::expected<void, value::VmError> read_interpolation_indexes(
      std::vector<Token>& into);
  Token finish_double_quoted(QuotedPieces& q);
  // The one index or property that may follow a simply interpolated "$name".
  void read_simple_interpolation_suffix(std::vector<Token>& toks);
  std::string read_escape_sequence();  // position just after '\'
  [[nodiscard]] std::expected<std::optional<Token>, value::VmError> read_interpolation_index();
  [[nodiscard]] std::expected<Token, value::VmError> read_heredoc();  // position just after "<<<"

  bool deadline_passed() const;
  void apply_no_tag_rule();
  bool at(size_t i, std::string_view s) const;
  unsigned char byte(size_t i) const { return static_cast<unsigned char>(source_[i]); }
  std::string read_name_bytes();
  Token read_backtick_string();

  std::vector<Token> pending_;
  Deadline deadline_;
  std::string_view source_;
  size_t pos_ = 0;
};

}  // namespace php_vm::tokenizer
