/*
 * Pins down what the tokenizer gives for short PHP texts, mostly by comparing the debug form of
 * the whole token list with an expected string. lex() runs a fresh Tokenizer without a deadline
 * and turns an error into text too, so a failed run shows up as an ordinary mismatch. b() and S()
 * spell out the byte payloads in the expected strings. The later tests check what that comparison
 * cannot show: which text reaches the installed library, the deadline, the conversion of names and
 * the equality of tokens.
 */
#include "php_vm/tokenizer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "php_vm_builtins_hooks/library.hpp"

namespace php_vm::tokenizer {
namespace {

// Takes a new Tokenizer per call because one instance lexes a single text. With no deadline set, a
// Timeout here could only mean that the lexer stopped advancing.
std::string lex(std::string_view src) {
  Tokenizer t(src);
  auto r = t.tokenize_with_deadline(std::nullopt);
  if (!r) return "ERROR " + r.error().debug();
  return debug(*r);
}

// "[104, 105]" for "hi": the debug form of a byte string.
std::string b(std::string_view s) {
  std::string out = "[";
  for (size_t i = 0; i < s.size(); ++i) {
    if (i) out += ", ";
    // Without the cast a byte such as 0xE9 would print as -23 where char is signed, instead of
    // 233.
    out += std::to_string(static_cast<unsigned char>(s[i]));
  }
  return out + "]";
}
std::string S(std::string_view s) { return "StringLiteral(" + b(s) + ")"; }

struct Case {
  // A std::string rather than a C string, so that a source may hold NUL bytes and keep its full
  // length.
  std::string src;
  std::string want;
};

// A text without an open tag can still be lexed as code: "$x = 1; ..." gives tokens, while
// "<b>42</b>" gives only Eof. Text before the first open tag is dropped, but text after a close
// tag is kept as InlineHtml. The close tag itself leaves no token and ends a # comment, and "<?="
// turns into Echo. Only the lower-case __halt_compiler ends the list.
TEST(Tokenizer, TagsAndInlineHtml) {
  const std::vector<Case> cases = {
      {"", "Eof"},
      {"   \n\t ", "Eof"},
      {"<b>42</b>", "Eof"},
      {"<div>hello", "Identifier(\"hello\"), Eof"},
      {"hello <?php echo 1;", "Echo, IntLiteral(1), Semicolon, Eof"},
      {"<?= $x ?>after", "Echo, Variable(\"x\"), InlineHtml(" + b("after") + "), Eof"},
      {"<?php a ?>b<?= c",
       "Identifier(\"a\"), InlineHtml(" + b("b") + "), Echo, Identifier(\"c\"), Eof"},
      {"$x = 1; __HALT_COMPILER(); rest",
       "Variable(\"x\"), Assign, IntLiteral(1), Semicolon, Identifier(\"__HALT_COMPILER\"), "
       "OpenParen, CloseParen, Semicolon, Identifier(\"rest\"), Eof"},
      {"$x = 1; __halt_compiler(); rest",
       "Variable(\"x\"), Assign, IntLiteral(1), Semicolon, Identifier(\"__halt_compiler\"), Eof"},
      {"$a = 1; echo $a;</script>",
       "Variable(\"a\"), Assign, IntLiteral(1), Semicolon, Echo, Variable(\"a\"), Semicolon, Eof"},
      {"<?php 1; /* open comment", "IntLiteral(1), Semicolon, Eof"},
      {"<?php # note ?>tail", "InlineHtml(" + b("tail") + "), Eof"},
      {"<?php <?php 1", "IntLiteral(1), Eof"},
      {"<?php <?xml", "Lt, Question, Identifier(\"xml\"), Eof"},
      {"<?php 1 ?>", "IntLiteral(1), Eof"},
  };
  // EXPECT_EQ goes on after a mismatch, so one run reports all failing rows, with the source
  // printed to tell them apart.
  for (const auto& c : cases) EXPECT_EQ(lex(c.src), c.want) << c.src;
}

// Sequences without a token kind of their own split into the longest known parts, so "<=>" is LtEq
// and Gt. Keywords match in any letter case and exit shares the kind Die, while True stays an
// Identifier with its spelling. A $ that starts no variable becomes the string "$".
TEST(Tokenizer, OperatorsVariablesAndKeywords) {
  // The backslash in "?\?=" keeps the C++ compiler from reading a trigraph in modes that have
  // them. The source with \v and NUL needs an explicit length, since the std::string would
  // otherwise end at the NUL; "\0003" is the octal escape \000 followed by the digit 3.
  const std::vector<Case> cases = {
      {"<?php <=>", "LtEq, Gt, Eof"},
      {"<?php a?->b", "Identifier(\"a\"), Question, ObjectOp, Identifier(\"b\"), Eof"},
      {"<?php ** **= ?\?= ?? ... .. <> <<= >>=",
       "Power, PowerAssign, NullCoalesceAssign, DoubleQuestion, Ellipsis, Dot, Dot, NotEq, "
       "ShiftLeftAssign, ShiftRightAssign, Eof"},
      {"<?php ECHO Echo echo exit True", "Echo, Echo, Echo, Die, Identifier(\"True\"), Eof"},
      {"<?php $$a", "VariableVariable, Identifier(\"a\"), Eof"},
      {"<?php $$$a", "VariableVariable, VariableVariable, Identifier(\"a\"), Eof"},
      {"<?php ${'x'}", "VariableVariable, OpenBrace, " + S("x") + ", CloseBrace, Eof"},
      {"<?php $ ;", S("$") + ", Semicolon, Eof"},
      {"<?php $caf\xe9", "Variable(\"caf_xe9\"), Eof"},
      {std::string("<?php 1\v2\0003", 12), "IntLiteral(1), IntLiteral(2), IntLiteral(3), Eof"},
      {"<?php 1_000", "IntLiteral(1), Identifier(\"_000\"), Eof"},
  };
  for (const auto& c : cases) EXPECT_EQ(lex(c.src), c.want) << c.src;
}

// A leading 0 followed by an octal digit reads octal digits only: 0777 is 7*64 + 7*8 + 7 = 511,
// and 0789 stops before the 8 and leaves 89 as a second literal. 08 is read as decimal, and so is
// 017e2, because an exponent makes it a float. An exponent without digits gives 0.0, and an
// integer past the 64-bit range gives 0.
TEST(Tokenizer, Numbers) {
  const std::vector<Case> cases = {
      {"<?php 0x1F", "IntLiteral(31), Eof"},
      {"<?php 0b101", "IntLiteral(5), Eof"},
      {"<?php 0777", "IntLiteral(511), Eof"},
      {"<?php 08", "IntLiteral(8), Eof"},
      {"<?php 0789", "IntLiteral(7), IntLiteral(89), Eof"},
      {"<?php 017e2", "FloatLiteral(1700.0), Eof"},
      {"<?php 9223372036854775808", "IntLiteral(0), Eof"},
      {"<?php 9223372036854775807", "IntLiteral(9223372036854775807), Eof"},
      {"<?php 1.", "IntLiteral(1), Dot, Eof"},
      {"<?php .5", "FloatLiteral(0.5), Eof"},
      {"<?php 1e3", "FloatLiteral(1000.0), Eof"},
      {"<?php 1e", "FloatLiteral(0.0), Eof"},
      {"<?php 2e+", "FloatLiteral(0.0), Eof"},
      {"<?php 0x", "IntLiteral(0), Eof"},
  };
  for (const auto& c : cases) EXPECT_EQ(lex(c.src), c.want) << c.src;
}

TEST(Tokenizer, StringLiterals) {
  // The literal "A" stands apart from the \xBD before it because a C++ hex escape would take the A
  // as a further digit.
  const std::vector<Case> cases = {
      {"<?php 'it\\'s \\\\ \\n'", S("it's \\ \\n") + ", Eof"},
      {"<?php \"\\x41\\x4G\\x\"", S("A\x04G\\x") + ", Eof"},
      {"<?php \"\\u{1F600}\"", S("\xF0\x9F\x98\x80") + ", Eof"},
      {"<?php \"\\u{D800}\\u{}\"", S("\xEF\xBF\xBD\xEF\xBF\xBD") + ", Eof"},
      {"<?php \"\\u41\"", S("\\u41") + ", Eof"},
      {"<?php \"\\101\\0\\777\\400\"", S(std::string("A\0\xFF\0", 4)) + ", Eof"},
      {"<?php \"\\e\\v\\f\\q\\{\"", S("\x1b\v\f\\q\\{") + ", Eof"},
      {"<?php \"\"", S("") + ", Eof"},
      {"<?php \"\\u{41", "Eof"},  // an unterminated \u{ swallows the rest
      {"<?php \"\\u{110000}\\u{41}\\u{zz}\"", S("\xEF\xBF\xBD"
                                                "A"
                                                "\xEF\xBF\xBD") +
                                                  ", Eof"},
      {"<?php `ls -la`", S("ls -la") + ", Eof"},
      {"<?php `a\\`b", S("a\\`b") + ", Eof"},
      {"<?php \"abc", "Eof"},
      {"<?php 'abc", "Eof"},
  };
  for (const auto& c : cases) EXPECT_EQ(lex(c.src), c.want) << c.src;
}

// Interpolated pieces are joined with Dot and, when there are several, kept in one pair of
// parentheses so that the whole string is one operand.
TEST(Tokenizer, Interpolation) {
  // Parentheses appear once the result has more than one token, so "$b" has none while "$a[0]" has
  // them although it is a single piece. Without braces an index is string text ("0", "-1", "key")
  // and at most one suffix is taken, which leaves "->q" of "$o->p->q" literal. Inside braces the
  // index is lexed as code, so 1 is an IntLiteral.
  const std::vector<Case> cases = {
      {"<?php \"a$b c\"",
       "OpenParen, " + S("a") + ", Dot, Variable(\"b\"), Dot, " + S(" c") + ", CloseParen, Eof"},
      {"<?php \"$b\"", "Variable(\"b\"), Eof"},
      {"<?php \"$a$b\"", "OpenParen, Variable(\"a\"), Dot, Variable(\"b\"), CloseParen, Eof"},
      {"<?php \"x{$a[1]['k']}y\"",
       "OpenParen, " + S("x") +
           ", Dot, Variable(\"a\"), OpenBracket, IntLiteral(1), CloseBracket, OpenBracket, " +
           S("k") + ", CloseBracket, Dot, " + S("y") + ", CloseParen, Eof"},
      {"<?php \"$a[0]\"",
       "OpenParen, Variable(\"a\"), OpenBracket, " + S("0") + ", CloseBracket, CloseParen, Eof"},
      {"<?php \"$a[-1]$a[key]$a[$i]\"",
       "OpenParen, Variable(\"a\"), OpenBracket, " + S("-1") +
           ", CloseBracket, Dot, Variable(\"a\"), OpenBracket, " + S("key") +
           ", CloseBracket, Dot, Variable(\"a\"), OpenBracket, Variable(\"i\"), CloseBracket, "
           "CloseParen, Eof"},
      {"<?php \"$a[ 0]$a[\"", "OpenParen, Variable(\"a\"), Dot, " + S("[ 0]") +
                                  ", Dot, Variable(\"a\"), Dot, " + S("[") + ", CloseParen, Eof"},
      {"<?php \"$o->p->q\"", "OpenParen, Variable(\"o\"), ObjectOp, Identifier(\"p\"), Dot, " +
                                 S("->q") + ", CloseParen, Eof"},
      {"<?php \"$o->\"", "OpenParen, Variable(\"o\"), Dot, " + S("->") + ", CloseParen, Eof"},
      {"<?php \"{$o->p}\"",
       "OpenParen, Variable(\"o\"), ObjectOp, Identifier(\"p\"), CloseParen, Eof"},
      {"<?php \"{$o->a[1]->b}\"",
       "OpenParen, Variable(\"o\"), ObjectOp, Identifier(\"a\"), OpenBracket, IntLiteral(1), "
       "CloseBracket, ObjectOp, Identifier(\"b\"), CloseParen, Eof"},
      {"<?php \"${name}\"", "Variable(\"name\"), Eof"},
      {"<?php \"${$n}\"", "OpenParen, VariableVariable, Variable(\"n\"), CloseParen, Eof"},
      {"<?php \"${'x'}\"", "Variable(\"x\"), Eof"},
      {"<?php \"${ x}\"", S("${ x}") + ", Eof"},
      {"<?php \"$1\"", S("$1") + ", Eof"},
      {"<?php \"$\"", S("$") + ", Eof"},
      {"<?php \"$ \"", S("$ ") + ", Eof"},
      {"<?php \"{$}\"", S("{$}") + ", Eof"},
      {"<?php \"x$caf\xe9\"",
       "OpenParen, " + S("x") + ", Dot, Variable(\"caf_xe9\"), CloseParen, Eof"},
  };
  for (const auto& c : cases) EXPECT_EQ(lex(c.src), c.want) << c.src;
}

// The line break before the closing label is not part of the body, whether \n or \r\n, and the
// label's indentation is not stripped from the body lines. A label followed by ")" does not close,
// so that body runs to the end of the input. A blank after "<<<" means no heredoc starts.
TEST(Tokenizer, Heredoc) {
  const std::vector<Case> cases = {
      {"<?php <<<EOT\n  one\ntwo\n  EOT;\necho 1;",
       S("  one\ntwo") + ", Echo, IntLiteral(1), Semicolon, Eof"},
      {"<?php <<<'EOT'\n$a {$b}\nEOT\n", S("$a {$b}") + ", Eof"},
      {"<?php <<<\"EOT\"\r\nx\r\nEOT;", S("x") + ", Eof"},
      {"<?php <<< EOT\n1;\nEOT;",
       "Identifier(\"EOT\"), IntLiteral(1), Semicolon, Identifier(\"EOT\"), Semicolon, Eof"},
      {"<?php f(<<<EOT\nbody\nEOT);\n1;",
       "Identifier(\"f\"), OpenParen, " + S("body\nEOT);\n1;") + ", Eof"},
      {"<?php <<<EOT", S("") + ", Eof"},
  };
  for (const auto& c : cases) EXPECT_EQ(lex(c.src), c.want) << c.src;
}

TEST(Tokenizer, Utf16LittleEndianText) {
  // FF FE is the byte order mark of UTF-16 little endian; the loop then writes each ASCII
  // character as a unit with a zero high byte.
  std::string src = "\xFF\xFE";
  for (char c : std::string("<?php1")) {
    src += c;
    src += '\0';
  }
  EXPECT_EQ(lex(src), "IntLiteral(1), Eof");
  // A unit whose high byte is not 0 becomes '?'; a final odd byte is ignored.
  std::string wide("\xFF\xFE<\0?\0p\0h\0p\0 \0$\0\x41\x01x", 19);
  // After conversion the text is "<?php $?": the unit 0x0141 became the question mark, and a $
  // with no name after it is the string "$".
  EXPECT_EQ(lex(wide), S("$") + ", Question, Eof");
}

// Lives outside the recorder because store_file_source is const and could not append to a plain
// member. While it is null, nothing is recorded.
std::vector<std::string>* g_seen = nullptr;

class RecordingLibrary final : public builtins::Library {
 public:
  void reset_run_state() const noexcept override {}
  void store_file_source(std::string_view code) const override {
    // Copies the bytes, so the checks at the end do not depend on what the view pointed to.
    if (g_seen) g_seen->emplace_back(code);
  }
  std::optional<std::string> execute(std::string_view,
                                     std::span<const std::string>) const override {
    return std::nullopt;
  }
};

// The recorder sees the first two texts only; the third is lexed after the former library is back,
// which shows that nothing is recorded then.
TEST(Tokenizer, HandsEachTextToTheBuiltinLibrary) {
  std::vector<std::string> seen;
  g_seen = &seen;
  const RecordingLibrary recorder;
  const builtins::Library* before = builtins::install_library(&recorder);
  (void)lex("<?php echo 1;");
  (void)lex(
      std::string("\xFF\xFE"
                  "a\0",
                  4));
  // Restored before the checks, since a failing ASSERT_EQ leaves the test at once and the
  // installed pointer would outlive the local recorder. g_seen is cleared early for the same
  // reason.
  builtins::install_library(before);
  (void)lex("<?php 2;");
  g_seen = nullptr;
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "<?php echo 1;");
  EXPECT_EQ(seen[1], "a");  // the converted text, not the wide one
}

TEST(Tokenizer, PastDeadlineTimesOut) {
  std::string src = "<?php ";
  // Gives about 10,000 tokens, so the test still holds if the clock is read only once in many
  // tokens.
  for (int i = 0; i < 5000; ++i) src += "$a; ";
  Tokenizer t(src);
  auto r = t.tokenize_with_deadline(Clock::now() - std::chrono::seconds(1));
  // An ASSERT, because error() may only be called when there is no value.
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(value::VmError::Kind::Timeout));

  // The open-tag search also stops at the deadline; what follows is bounded by the
  // main loop's own clock check.
  std::string html = "<p>";
  // About 100,000 bytes without an open tag, which keeps the run in the tag search.
  for (int i = 0; i < 20000; ++i) html += "word ";
  Tokenizer t2(html);
  auto r2 = t2.tokenize_with_deadline(Clock::now() - std::chrono::seconds(1));
  ASSERT_FALSE(r2.has_value());
  EXPECT_TRUE(r2.error().is(value::VmError::Kind::Timeout));
}

TEST(Tokenizer, VarNameBytes) {
  EXPECT_EQ(bytes_to_var_name("abc"), "abc");
  EXPECT_EQ(bytes_to_var_name("a\xe9\xff"), "a_xe9_xff");
}

TEST(Tokenizer, TokenEqualityComparesPayload) {
  EXPECT_EQ(Token::integer(1), Token::integer(1));
  EXPECT_FALSE(Token::integer(1) == Token::integer(2));
  EXPECT_FALSE(Token::with_text(TokenKind::Identifier, "a") ==
               Token::with_text(TokenKind::Identifier, "b"));
  // A kind without payload compares equal because its payload fields keep their defaults.
  EXPECT_EQ(Token(TokenKind::Dot), Token(TokenKind::Dot));
}

}  // namespace
}  // namespace php_vm::tokenizer
