/*
 * Turns a token list into a statement list by recursive descent, with one routine per construct
 * and a ladder of routines for expressions: keyword operators, assignment, ternary, null
 * coalescing, binary operators, power, prefix, postfix, primary. Control starts in Parser::parse,
 * which builds a Productions object whose cursor, counters and stop flag are shared by the
 * routines. A statement that fails with an ordinary error is recorded, its tokens are skipped and
 * parsing goes on. A time-out or an exhausted heap sets timed_out_, after which the cursor reads
 * as end of input and the call chain unwinds. Assignment targets are first parsed as expressions,
 * then checked by assignable and converted.
 */
#include "php_vm/parser.hpp"

#include <fmt/format.h>

#include "php_vm/debug.hpp"
#include "php_vm/limits.hpp"
#include "php_vm/parser_internal.hpp"
#include "php_vm/stack.hpp"
#include "php_vm_value/run_budget.hpp"
#include "utils/error.hpp"
#include "utils/text.hpp"

namespace php_vm::parser {

using ast::Expr;
using ast::Stmt;
using ast::StmtList;
using tokenizer::Token;
using K = tokenizer::TokenKind;
using value::VmError;
namespace ex = ast::expr;
namespace st = ast::stmt;
namespace tg = ast::target;
using detail::MemberModifiers;
using detail::Productions;

namespace {

// A single shared end token, so cur and peek can return a reference even when there is no real
// token at that position.
const Token& eof_token() {
  static const Token kEof(K::Eof);
  return kEof;
}

// The wanted kind is wrapped in a bare Token so that both halves of the message go through the
// same debug rendering.
VmError expected_error(K want, const Token& got) {
  return VmError::parse_error(
      fmt::format("expected {}, got {}", tokenizer::debug(Token(want)), tokenizer::debug(got)));
}

// Tells errors that must end the whole parse from those that cost one statement. The recovery
// loops test this before recording a drop; a stop treated as an ordinary error would be logged as
// a dropped statement.
bool is_timeout_kind(const VmError& e) {
  return e.is(VmError::Kind::Timeout) || e.is(VmError::Kind::InstructionLimit);
}

// Runs f() with enough stack, growing it when needed.
template <typename F>
auto with_stack(F&& f) -> decltype(f()) {
  // The callback handed to grow_if_needed returns nothing, so the result travels through this
  // optional. The dereference below relies on the callback having run by the time grow_if_needed
  // returns.
  std::optional<decltype(f())> out;
  stack::grow_if_needed([&] { out.emplace(f()); });
  return std::move(*out);
}

// Gives the operator behind a compound assignment token, or nullopt for anything else. Plain "="
// also gives nullopt, so callers that accept both kinds of assignment test K::Assign separately.
std::optional<ast::CompoundOp> compound_op(K k) {
  switch (k) {
    case K::PlusAssign:
      return ast::CompoundOp::Add;
    case K::MinusAssign:
      return ast::CompoundOp::Sub;
    case K::StarAssign:
      return ast::CompoundOp::Mul;
    case K::SlashAssign:
      return ast::CompoundOp::Div;
    case K::DotAssign:
      return ast::CompoundOp::Concat;
    case K::AmpAssign:
      return ast::CompoundOp::BitAnd;
    case K::PipeAssign:
      return ast::CompoundOp::BitOr;
    case K::CaretAssign:
      return ast::CompoundOp::BitXor;
    case K::PercentAssign:
      return ast::CompoundOp::Mod;
    case K::ShiftLeftAssign:
      return ast::CompoundOp::ShiftLeft;
    case K::ShiftRightAssign:
      return ast::CompoundOp::ShiftRight;
    case K::PowerAssign:
      return ast::CompoundOp::Pow;
    case K::NullCoalesceAssign:
      return ast::CompoundOp::NullCoalesce;
    default:
      return std::nullopt;
  }
}

// A larger prec binds tighter. parse_binop and parse_logical_expr ask for prec + 1 on the
// right-hand side, which makes operators of equal prec group to the left.
struct BinEntry {
  uint8_t prec;
  ast::BinOp op;
};

std::optional<BinEntry> binop_entry(K k) {
  using B = ast::BinOp;
  switch (k) {
    case K::DoublePipe:
      return BinEntry{4, B::LogicalOr};
    case K::DoubleAmp:
      return BinEntry{5, B::LogicalAnd};
    case K::Pipe:
      return BinEntry{6, B::BitOr};
    case K::Caret:
      return BinEntry{7, B::BitXor};
    case K::Amp:
      return BinEntry{8, B::BitAnd};
    case K::Eq:
      return BinEntry{9, B::Equal};
    case K::NotEq:
      return BinEntry{9, B::NotEqual};
    case K::Identical:
      return BinEntry{9, B::Identical};
    case K::NotIdentical:
      return BinEntry{9, B::NotIdentical};
    case K::Lt:
      return BinEntry{10, B::Less};
    case K::Gt:
      return BinEntry{10, B::Greater};
    case K::LtEq:
      return BinEntry{10, B::LessEq};
    case K::GtEq:
      return BinEntry{10, B::GreaterEq};
    case K::ShiftLeft:
      return BinEntry{11, B::ShiftLeft};
    case K::ShiftRight:
      return BinEntry{11, B::ShiftRight};
    case K::Plus:
      return BinEntry{12, B::Add};
    case K::Minus:
      return BinEntry{12, B::Sub};
    // Concatenation shares level 12 with plus and minus, so a mixed run groups from the left: "a"
    // . 1 + 2 becomes ("a" . 1) + 2.
    case K::Dot:
      return BinEntry{12, B::Concat};
    case K::Star:
      return BinEntry{13, B::Mul};
    case K::Slash:
      return BinEntry{13, B::Div};
    case K::Percent:
      return BinEntry{13, B::Mod};
    default:
      return std::nullopt;
  }
}

// Levels 1 to 3, kept apart from binop_entry because these operators sit above assignment in the
// ladder. "$a = 1 and f()" therefore groups as ($a = 1) and f(), while "$a = 1 && f()" assigns the
// result of the whole &&.
std::optional<BinEntry> keyword_entry(K k) {
  switch (k) {
    case K::KeywordOr:
      return BinEntry{1, ast::BinOp::KeywordOr};
    case K::KeywordXor:
      return BinEntry{2, ast::BinOp::LogicalXor};
    case K::KeywordAnd:
      return BinEntry{3, ast::BinOp::KeywordAnd};
    default:
      return std::nullopt;
  }
}

// Recognises the word between the parentheses of a cast, ignoring ASCII case, so "INT" and
// "Integer" both give Int. On nullopt parse_unary treats the parentheses as an ordinary grouped
// expression.
std::optional<ast::CastType> cast_type(const std::string& word) {
  std::string l = word;
  for (auto& c : l) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (l == "int" || l == "integer") return ast::CastType::Int;
  if (l == "float" || l == "double") return ast::CastType::Float;
  if (l == "string") return ast::CastType::String;
  if (l == "bool" || l == "boolean") return ast::CastType::Bool;
  if (l == "array") return ast::CastType::Array;
  return std::nullopt;
}

// Folds A to Z and leaves other bytes alone, so the result does not depend on the locale and
// multi-byte text passes through unchanged.
std::string lower_ascii(std::string s) {
  for (auto& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return s;
}

// Member names after "->" that are keyword tokens.
const char* member_keyword(K k) {
  // Gives a fixed lowercase spelling, since the token's own text is not consulted. A null result
  // tells parse_postfix that the token is not a member name, and it goes on to try the "->{" form.
  switch (k) {
    case K::If:
      return "if";
    case K::Else:
      return "else";
    case K::ElseIf:
      return "elseif";
    case K::While:
      return "while";
    case K::For:
      return "for";
    case K::ForEach:
      return "foreach";
    case K::As:
      return "as";
    case K::Do:
      return "do";
    case K::Return:
      return "return";
    case K::Function:
      return "function";
    case K::Echo:
      return "echo";
    case K::Print:
      return "print";
    case K::List:
      return "list";
    case K::Switch:
      return "switch";
    case K::Case:
      return "case";
    case K::Default:
      return "default";
    case K::Break:
      return "break";
    case K::Continue:
      return "continue";
    case K::Goto:
      return "goto";
    case K::Global:
      return "global";
    case K::Static:
      return "static";
    case K::Isset:
      return "isset";
    case K::Unset:
      return "unset";
    case K::Empty:
      return "empty";
    case K::Die:
      return "die";
    case K::Class:
      return "class";
    case K::Interface:
      return "interface";
    case K::Trait:
      return "trait";
    case K::Abstract:
      return "abstract";
    case K::Try:
      return "try";
    case K::Catch:
      return "catch";
    case K::Finally:
      return "finally";
    case K::Throw:
      return "throw";
    case K::Final:
      return "final";
    case K::Namespace:
      return "namespace";
    case K::Use:
      return "use";
    case K::Instanceof:
      return "instanceof";
    case K::New:
      return "new";
    case K::Include:
      return "include";
    case K::IncludeOnce:
      return "include_once";
    case K::Require:
      return "require";
    case K::RequireOnce:
      return "require_once";
    default:
      return nullptr;
  }
}

// Decides whether a "(" after an expression starts a call. BinaryOp is listed because parentheses
// leave no node behind: ('str' . 'len')($s) reaches this test as a concatenation. For kinds
// outside the list parse_postfix leaves the "(" unread.
bool is_callable_kind(const Expr& e) {
  return e.is<ex::StringLiteral>() || e.is<ex::Variable>() || e.is<ex::VariableVariable>() ||
         e.is<ex::ArrayAccess>() || e.is<ex::FunctionCall>() || e.is<ex::BinaryOp>() ||
         e.is<ex::MethodCall>() || e.is<ex::PropertyAccess>() || e.is<ex::StaticAccess>() ||
         e.is<ex::Closure>();
}

// Decides whether "{" after an expression is an index, as in $s{0}, or belongs to whatever
// follows. Compared with is_callable_kind it adds Globals and leaves out BinaryOp and Closure.
// Widening the list would let an expression swallow the opening brace of a block.
bool is_brace_indexable(const Expr& e) {
  return e.is<ex::StringLiteral>() || e.is<ex::Variable>() || e.is<ex::VariableVariable>() ||
         e.is<ex::Globals>() || e.is<ex::ArrayAccess>() || e.is<ex::FunctionCall>() ||
         e.is<ex::MethodCall>() || e.is<ex::PropertyAccess>() || e.is<ex::StaticAccess>();
}

// Whether expr_to_assign_target would succeed; walks the container chain without recursion.
bool assignable(const Expr& e) {
  // Follows container links down to the root, which decides the answer. For $a[0]->b the walk goes
  // PropertyAccess, ArrayAccess, Variable and succeeds; for f()[0] it ends at FunctionCall and
  // fails. A kind accepted here must have a branch in convert_target, which does no checking of
  // its own.
  const Expr* cur = &e;
  for (;;) {
    if (cur->is<ex::Variable>() || cur->is<ex::VariableVariable>() || cur->is<ex::Globals>() ||
        cur->is<ex::This>() || cur->is<ex::ListExpr>()) {
      return true;
    }
    if (const auto* a = cur->as<ex::ArrayAccess>()) {
      cur = a->container.get();
    } else if (const auto* s = cur->as<ex::ErrorSuppress>()) {
      cur = s->operand.get();
    } else if (const auto* p = cur->as<ex::PropertyAccess>()) {
      cur = p->object.get();
    } else if (const auto* sa = cur->as<ex::StaticAccess>()) {
      // Static properties carry a leading "$" in member and class constants do not, so A::$x can
      // be assigned to and A::X cannot. The empty test has to come first because the next operand
      // reads the first character.
      return !sa->member.empty() && sa->member[0] == '$';
    } else {
      return false;
    }
    if (cur == nullptr) return false;
  }
}

// Requires: assignable(e). Moves the expression's parts into the target.
ast::AssignTarget convert_target(Expr&& e) {
  // Recurses once per container level, so a long chain such as $a[0][1][2] needs the stack growth
  // at each step. The parts are moved out, leaving the source expression unusable afterwards.
  return with_stack([&]() -> ast::AssignTarget {
    if (auto* v = e.as<ex::Variable>()) return tg::Variable{std::move(v->name)};
    if (auto* vv = e.as<ex::VariableVariable>()) return tg::VariableVariable{std::move(vv->name)};
    if (e.is<ex::Globals>()) return tg::Variable{"GLOBALS"};
    if (e.is<ex::This>()) return tg::Variable{"this"};
    if (auto* a = e.as<ex::ArrayAccess>()) {
      ast::AssignTarget base = convert_target(std::move(*a->container));
      // parse_postfix records empty brackets as an index of Null, so "$a[] = 1" arrives here as an
      // ArrayAccess with that marker and becomes a push.
      if (a->index->is<ex::Null>())
        return tg::ArrayPush{ast::Box<ast::AssignTarget>(std::move(base))};
      return tg::ArrayAccess{ast::Box<ast::AssignTarget>(std::move(base)), std::move(*a->index)};
    }
    // The suppressor has no counterpart among targets, so "@$a" converts to the same target as
    // "$a".
    if (auto* s = e.as<ex::ErrorSuppress>()) return convert_target(std::move(*s->operand));
    if (auto* l = e.as<ex::ListExpr>()) return tg::List{std::move(l->entries)};
    if (auto* p = e.as<ex::PropertyAccess>()) {
      ast::AssignTarget base = convert_target(std::move(*p->object));
      if (!p->property.empty() && p->property[0] == '$') {
        // $o->$name = v: the member is named by the variable's value.
        return tg::ObjectPropertyDynamic{ast::Box<ast::AssignTarget>(std::move(base)),
                                         ast::Box<Expr>(Expr(ex::Variable{p->property.substr(1)}))};
      }
      return tg::ObjectProperty{ast::Box<ast::AssignTarget>(std::move(base)),
                                std::move(p->property)};
    }
    // The last kind assignable lets through, which is why the pointer is used without a null test.
    // substr(1) drops the leading "$" that assignable has already confirmed.
    auto* sa = e.as<ex::StaticAccess>();
    return tg::StaticProperty{std::move(sa->class_name), sa->member.substr(1)};
  });
}

// A debug line's fields end at their first NUL byte, as they always have.
std::string_view c_text(const std::string& s) { return std::string_view(s.c_str()); }

}  // namespace

// ---- cursor and helpers --------------------------------------------------------------------

const Token& Productions::cur() const {
  // Once the parse has been stopped the cursor reports end of input whatever pos_ holds. The loops
  // below that end on Eof rely on this to finish without testing timed_out_ themselves.
  if (timed_out_ || pos_ >= tokens_->size()) return eof_token();
  return (*tokens_)[pos_];
}

const Token& Productions::peek(size_t ahead) const {
  // Counts from the cursor without moving it, so peek(1) is the token after the current one. Past
  // the end, or after a stop, it gives the end token.
  if (timed_out_ || pos_ + ahead >= tokens_->size()) return eof_token();
  return (*tokens_)[pos_ + ahead];
}

void Productions::advance() {
  // Stops at the end of the list, so extra calls at end of input do nothing. It does not look at
  // timed_out_; the cursor may still move after a stop, but cur no longer shows what is there.
  if (pos_ < tokens_->size()) ++pos_;
}

Result<void> Productions::tick() {
  // A tree too large for the run's heap ends the parse the way a time-out does (everything
  // unwinds at once); parse() reports it as MemoryLimit.
  if (value::heap_exceeded()) [[unlikely]] {
    // Both flags are needed: timed_out_ makes the routines unwind, and out_of_memory_ lets parse
    // replace the time-out with a memory error at the top. This test comes before the deadline
    // test so that it also applies to a parse with no deadline.
    out_of_memory_ = true;
    timed_out_ = true;
    return std::unexpected(VmError::timeout());
  }
  if (!deadline_) return {};
  // Reading the clock is limited to one tick in kParserClockTicks, so a passed deadline can go
  // unnoticed for up to that many ticks. Ticks are not counted when there is no deadline.
  ++ticks_;
  if (ticks_ % limits::kParserClockTicks == 0 && tokenizer::Clock::now() > *deadline_) {
    timed_out_ = true;
    return std::unexpected(VmError::timeout());
  }
  return {};
}

Result<void> Productions::check_and_tick() {
  // For use after tokens have been consumed outside a loop: it reports a stop that has already
  // happened before counting another step.
  if (timed_out_) return std::unexpected(VmError::timeout());
  return tick();
}

bool Productions::eat(K k) {
  if (kind() == k) {
    advance();
    return true;
  }
  return false;
}

// On a mismatch the cursor stays on the offending token, so error recovery starts its skipping
// from there.
Result<void> Productions::expect(K k) {
  if (kind() == k) {
    advance();
    return {};
  }
  return std::unexpected(expected_error(k, cur()));
}

// The terminator is optional here. If neither ";" nor a closing tag is present nothing is consumed
// and no error is raised, and the next statement begins at the current token.
void Productions::expect_semicolon() {
  if (!timed_out_ && (at(K::Semicolon) || at(K::CloseTag))) advance();
}

// Skips through the next ";" or closing tag, or up to a "}" or the end, ignoring nesting. The
// brace is left in place so the enclosing block can close on it, which also means this may consume
// nothing; callers handle that with a forced advance.
void Productions::flat_skip() {
  if (timed_out_) return;
  for (;;) {
    K k = kind();
    if (k == K::CloseBrace || k == K::Eof) return;
    advance();
    if (k == K::Semicolon || k == K::CloseTag) return;
  }
}

// Like flat_skip but steps over balanced braces. From "{ a; b; } c;" the depth goes to 1, both
// inner semicolons are ignored, the depth returns to 0, and skipping ends after "c;". A "}" met at
// depth 0 closes the enclosing block and is left unread.
void Productions::brace_skip() {
  if (timed_out_) return;
  size_t depth = 0;
  for (;;) {
    K k = kind();
    if (k == K::Eof) return;
    if (k == K::OpenBrace) {
      ++depth;
    } else if (k == K::CloseBrace) {
      if (depth == 0) return;
      --depth;
    } else if (k == K::Semicolon || k == K::CloseTag) {
      if (depth == 0) {
        advance();
        return;
      }
    }
    advance();
  }
}

void Productions::skip_to_recovery() { flat_skip(); }

void Productions::record_drop(const VmError& e) {
  // The count covers every drop, while the stored messages stop at kMaxRecordedErrors, so the two
  // can differ in number.
  ++dropped_;
  if (dropped_messages_.size() < limits::kMaxRecordedErrors)
    dropped_messages_.push_back(e.message());
}

// ---- top level and blocks ------------------------------------------------------------------

Result<StmtList> Productions::parse() {
  auto program = parse_program();
  // Tested whether or not parse_program succeeded, because a stop inside a routine whose result is
  // ignored can surface as a normal return with the statements read so far.
  if (out_of_memory_)
    return std::unexpected(VmError::memory_limit(value::run_budget().memory_limit));
  return program;
}

Result<StmtList> Productions::parse_program() {
  StmtList out;
  for (;;) {
    // A stop seen here ends the loop with the statements collected up to now, not with an error.
    // Errors that arrive through parse_statement are judged further down.
    if (timed_out_ || at(K::Eof)) return out;
    QV_TRY_VOID(tick());
    size_t start = pos_;
    auto s = parse_statement();
    if (s) {
      // A refusal from room_for is passed up as a time-out error, so that enclosing recovery loops
      // do not take it for a bad statement and carry on.
      if (!room_for(out)) return std::unexpected(VmError::timeout());
      out.push_back(std::move(*s));
      continue;
    }
    if (is_timeout_kind(s.error())) return std::unexpected(VmError::timeout());
    // Reports the token at which the failed statement began, not the one that caused the error.
    // The views from c_text point into strings that live until the end of the call.
    if (debug_lines_) {
      std::string tok = start < tokens_->size() ? tokenizer::debug((*tokens_)[start]) : "EOF";
      write_debug_line(fmt::format("DBG parse_error at pos {}: {} token={}\n", start,
                                   c_text(s.error().debug()), c_text(tok)));
    }
    record_drop(s.error());
    flat_skip();
    // Guarantees progress. With a stray "}" at top level parse_statement fails without consuming
    // it and flat_skip stops in front of it, so without this step the loop would repeat for ever
    // at the same position.
    if (pos_ == start && pos_ < tokens_->size()) advance();
  }
}

// Reads "{ statements }" including both braces. The flag picks how an inner error is skipped:
// function and method bodies pass true to count braces, the other callers pass false.
Result<StmtList> Productions::parse_block_inner(bool nested_recovery) {
  if (!at(K::OpenBrace)) return std::unexpected(expected_error(K::OpenBrace, cur()));
  advance();
  StmtList out;
  for (;;) {
    // A block cut short by the end of input is accepted as it stands. A stopped parse also lands
    // here, since the cursor then reads Eof, and returns its statements as a success; the caller
    // finds out through timed_out_ or its next tick.
    if (at(K::CloseBrace) || at(K::Eof)) {
      if (!timed_out_ && at(K::CloseBrace)) advance();
      return out;
    }
    QV_TRY_VOID(tick());
    size_t start = pos_;
    auto s = parse_statement();
    if (s) {
      if (!room_for(out)) return std::unexpected(VmError::timeout());
      out.push_back(std::move(*s));
      continue;
    }
    if (is_timeout_kind(s.error())) return std::unexpected(VmError::timeout());
    if (debug_lines_) {
      // Unlike the top-level loop, this names the token where parsing stopped, not the first token
      // of the statement.
      std::string tok = pos_ < tokens_->size() ? tokenizer::debug((*tokens_)[pos_]) : "EOF";
      write_debug_line(fmt::format("DBG block_parse_error: {} token={}\n",
                                   c_text(s.error().debug()), c_text(tok)));
    }
    record_drop(s.error());
    // If the failure sits before an inner "{ a; b; }", flat_skip would stop after "a;" and the
    // inner "}" would then close this block too early. brace_skip passes the group as a unit, at
    // the price of also dropping tokens up to the next ";" at the outer level.
    if (nested_recovery) {
      brace_skip();
    } else {
      flat_skip();
    }
    if (pos_ == start && pos_ < tokens_->size()) advance();
  }
}

Result<Stmt> Productions::parse_statement() {
  // Tested before the increment, so at most kMaxStatementNesting calls are active at once. The
  // error is an ordinary one: the innermost statement is dropped and the surrounding blocks
  // recover.
  if (stmt_depth_ >= limits::kMaxStatementNesting) {
    return std::unexpected(VmError::parse_error("statement nesting too deep"));
  }
  ++stmt_depth_;
  // Restores the depth on each way out, including the early returns hidden in the QV_TRY macros.
  struct Leave {
    uint32_t& depth;
    ~Leave() { --depth; }
  } leave{stmt_depth_};
  return with_stack([&]() -> Result<Stmt> {
    if (timed_out_) return std::unexpected(VmError::timeout());
    for (;;) {
      QV_TRY_VOID(tick());
      switch (kind()) {
        case K::Public:
        case K::Private:
        case K::Protected:
          // Modifiers outside a class body are stepped over and the loop dispatches again on what
          // follows. Interface and trait bodies depend on this, because parse_class_like reads
          // them as plain statement blocks: "public static function f();" ends up in
          // parse_function_or_closure.
          advance();
          eat(K::Static);
          continue;
        case K::Identifier:
          // A name followed by a single colon is a label. A::b() is not mistaken for one, since
          // "::" is a token of its own kind.
          if (peek(1).is(K::Colon)) return parse_label();
          return parse_expression_or_assign_stmt();
        case K::If:
          return parse_if();
        case K::While:
          return parse_while();
        case K::For:
          return parse_for();
        case K::ForEach:
          return parse_foreach();
        case K::Do:
          return parse_do_while();
        case K::Switch:
          return parse_switch();
        case K::Break:
          return parse_break();
        case K::Continue:
          return parse_continue();
        case K::Return:
          return parse_return();
        case K::Goto:
          return parse_goto();
        case K::Function:
          return parse_function_or_closure();
        case K::Class:
        case K::Interface:
        case K::Trait:
          return parse_class_like();
        case K::Abstract:
        case K::Final:
          if (peek(1).is(K::Class)) return parse_class_like();
          return parse_expression_or_assign_stmt();
        case K::Try:
          return parse_try_catch();
        case K::Throw:
          return parse_throw();
        case K::Global:
          return parse_global();
        case K::Static:
          return parse_static();
        case K::Unset:
          return parse_unset();
        case K::Namespace:
          return parse_namespace();
        case K::Use:
          return parse_use_statement();
        case K::Echo:
          return parse_echo();
        case K::Include:
        case K::IncludeOnce:
        case K::Require:
        case K::RequireOnce: {
          advance();
          QV_TRY(Expr e, parse_expression());
          expect_semicolon();
          return Stmt(st::Include{std::move(e)});
        }
        case K::EndIf:
        case K::EndWhile:
        case K::EndFor:
        case K::EndForEach:
        case K::EndSwitch:
          // A closing keyword that belongs to an open alternative-syntax body is consumed by the
          // routine that opened it. One that arrives here matches nothing and is turned into a
          // no-op.
          advance();
          expect_semicolon();
          return Stmt(st::Noop{});
        case K::Const: {
          advance();
          eat(K::Identifier);
          if (eat(K::Assign)) {
            QV_TRY(Expr discarded, parse_expression());
            (void)discarded;
          }
          expect_semicolon();
          return Stmt(st::Noop{});
        }
        case K::InlineHtml: {
          std::string html = cur().text;
          advance();
          return Stmt(st::InlineHtml{std::move(html)});
        }
        case K::OpenBrace: {
          QV_TRY(StmtList body, parse_block_inner(false));
          if (body.empty()) return Stmt(st::Noop{});
          // A bare block is expressed as do { ... } while (false), which runs its statements
          // exactly once. parse_static and parse_namespace group statements the same way.
          return Stmt(st::DoWhile{std::move(body), Expr(ex::False{})});
        }
        case K::Semicolon:
        case K::CloseTag:
          advance();
          return Stmt(st::Noop{});
        // Reached by an "else" that no parse_if has claimed. Its body is consumed and thrown away
        // so that it does not run as ordinary statements; an "else if" is instead parsed as an if
        // of its own and kept.
        case K::Else: {
          advance();
          if (at(K::If)) return parse_if();
          if (at(K::OpenBrace)) {
            (void)parse_block_inner(false);
          } else if (!at(K::Semicolon) && !at(K::Eof)) {
            // The result is thrown away, but a stop must not be: the error is inspected so that a
            // time-out still reaches the recovery loop above.
            auto discarded = parse_statement();
            if (!discarded && is_timeout_kind(discarded.error())) {
              return std::unexpected(VmError::timeout());
            }
          }
          return Stmt(st::Noop{});
        }
        case K::ElseIf: {
          advance();
          if (eat(K::OpenParen)) {
            (void)parse_expression();
            eat(K::CloseParen);
          }
          if (!timed_out_ && !at(K::Eof) && !at(K::Semicolon)) {
            if (at(K::OpenBrace)) {
              (void)parse_block_inner(false);
            } else {
              (void)parse_statement();
            }
          }
          // The results above were ignored, so the flag is the remaining sign that the parse was
          // stopped.
          if (timed_out_) return std::unexpected(VmError::timeout());
          return Stmt(st::Noop{});
        }
        case K::Catch: {
          advance();
          if (eat(K::OpenParen)) {
            while (!at(K::CloseParen) && !at(K::Eof)) advance();
            eat(K::CloseParen);
          }
          if (at(K::OpenBrace)) (void)parse_block_inner(false);
          if (timed_out_) return std::unexpected(VmError::timeout());
          return Stmt(st::Noop{});
        }
        default:
          return parse_expression_or_assign_stmt();
      }
    }
  });
}

Result<Stmt> Productions::parse_echo() {
  advance();
  ast::ExprList list;
  QV_TRY(Expr first, parse_expression());
  list.push_back(std::move(first));
  // Reads further operands after commas. With no comma and no terminator the loop ends quietly, so
  // "echo $a" just before a "}" or the end of input is complete.
  while (!timed_out_) {
    if (eat(K::Comma)) {
      QV_TRY(Expr next, parse_expression());
      if (!room_for(list)) return std::unexpected(VmError::timeout());
      list.push_back(std::move(next));
      continue;
    }
    if (at(K::Semicolon) || at(K::CloseTag)) advance();
    break;
  }
  return Stmt(st::Echo{std::move(list)});
}

// ---- expression statements and targets -----------------------------------------------------

namespace {
// An assignment used as a statement needs no result value, so its boxed parts are lifted into the
// matching statement node. Other expressions are wrapped in st::Expression.
Stmt stmt_from_expr(Expr e) {
  if (auto* a = e.as<ex::Assign>()) {
    return st::Assign{std::move(*a->target), std::move(*a->value)};
  }
  if (auto* c = e.as<ex::CompoundAssign>()) {
    return st::CompoundAssign{std::move(*c->target), c->op, std::move(*c->value)};
  }
  return st::Expression{std::move(e)};
}
}  // namespace

// Looks ahead for "[...] =" without moving the cursor. For "[$a, [$b]] = f()" the depth runs 1, 2,
// 1, 0, and the token after the last "]" is "=", so the answer is true. A pattern longer than
// kDestructuringLookahead tokens is not recognised and is parsed as an expression.
bool Productions::find_destructuring_assign() const {
  if (!at(K::OpenBracket)) return false;
  int depth = 0;
  for (size_t i = 0; i < limits::kDestructuringLookahead; ++i) {
    const Token& t = peek(i);
    if (t.is(K::Eof)) return false;
    if (t.is(K::OpenBracket)) ++depth;
    // The first balanced "]" settles the question either way: "[1, 2][0]" gives false at once
    // because "[" follows it.
    if (t.is(K::CloseBracket) && --depth == 0) return peek(i + 1).is(K::Assign);
  }
  return false;
}

Result<Stmt> Productions::parse_expression_or_assign_stmt() {
  if (timed_out_) return std::unexpected(VmError::timeout());
  if (at(K::List)) {
    QV_TRY_VOID(tick());
    QV_TRY(Expr e, parse_logical_expr(1));
    if (!timed_out_ && (at(K::Semicolon) || at(K::CloseTag))) advance();
    return stmt_from_expr(std::move(e));
  }
  // This has to be decided before the expression parser runs. There "[" yields an ArrayLiteral,
  // which is not assignable, and parse_assignment_expr would keep the right-hand value and lose
  // the targets.
  if (find_destructuring_assign()) {
    QV_TRY(auto entries, parse_short_list_targets());
    QV_TRY_VOID(expect(K::Assign));
    QV_TRY(Expr value, parse_expression());
    expect_semicolon();
    return Stmt(st::Assign{tg::List{std::move(entries)}, std::move(value)});
  }
  QV_TRY_VOID(tick());
  QV_TRY(Expr e, parse_logical_expr(1));
  if (auto op = compound_op(kind())) {
    advance();
    QV_TRY(ast::AssignTarget target, expr_to_assign_target(e));
    QV_TRY_VOID(check_and_tick());
    QV_TRY(Expr value, parse_logical_expr(1));
    if (!timed_out_ && (at(K::Semicolon) || at(K::CloseTag))) advance();
    return Stmt(st::CompoundAssign{std::move(target), *op, std::move(value)});
  }
  if (!timed_out_ && (at(K::Semicolon) || at(K::CloseTag))) advance();
  return stmt_from_expr(std::move(e));
}

// Must be entered at "[", and consumes through the matching "]". "[$a, , $b]" gives three entries
// with the middle one empty, while a trailing comma as in "[$a, ]" adds none because the "]" is
// tested before another entry is read.
Result<std::vector<std::optional<ast::AssignTarget>>> Productions::parse_short_list_targets() {
  advance();  // '['
  std::vector<std::optional<ast::AssignTarget>> entries;
  for (;;) {
    if (timed_out_) return std::unexpected(VmError::timeout());
    if (at(K::Comma)) {
      entries.emplace_back();
      advance();
      continue;
    }
    if (at(K::CloseBracket)) break;
    // A "[" at the start of an entry may be a nested pattern or an expression beginning with an
    // array literal. It counts as nested when its matching bracket ends the entry, so "[[$a], $b]"
    // recurses for the inner part.
    if (at(K::OpenBracket) && [&] {
          // A nested list: its matching bracket is followed by ']' or ','.
          int depth = 0;
          for (size_t i = 0; i < limits::kDestructuringLookahead; ++i) {
            const Token& t = peek(i);
            if (t.is(K::Eof)) return false;
            if (t.is(K::OpenBracket)) ++depth;
            if (t.is(K::CloseBracket) && --depth == 0) {
              return peek(i + 1).is(K::CloseBracket) || peek(i + 1).is(K::Comma);
            }
          }
          return false;
        }()) {
      QV_TRY(auto nested, with_stack([&] { return parse_short_list_targets(); }));
      entries.emplace_back(tg::List{std::move(nested)});
    } else {
      QV_TRY_VOID(tick());
      QV_TRY(Expr e, parse_logical_expr(1));
      auto t = expr_to_assign_target(e);
      if (t) {
        entries.emplace_back(std::move(*t));
      } else {
        // An entry that cannot be a target still takes up its slot, so the entries after it keep
        // their positions.
        entries.emplace_back();
      }
    }
    if (eat(K::Comma)) continue;
    break;
  }
  if (at(K::CloseBracket)) {
    advance();
    return entries;
  }
  return std::unexpected(expected_error(K::CloseBracket, cur()));
}

Result<ast::AssignTarget> Productions::expr_to_assign_target(Expr& e) {
  // On failure the expression is untouched and its text goes into the message. On success it has
  // been moved from, and the caller must not read it again.
  if (!assignable(e)) {
    return std::unexpected(
        VmError::parse_error(fmt::format("invalid assignment target: {}", ast::debug(e))));
  }
  return convert_target(std::move(e));
}

// ---- control flow --------------------------------------------------------------------------

Result<Expr> Productions::parse_paren_condition() {
  QV_TRY_VOID(expect(K::OpenParen));
  QV_TRY(Expr e, parse_expression());
  QV_TRY_VOID(expect(K::CloseParen));
  return e;
}

// Collects statements until one of the given kinds, which is left unread so the caller can tell
// "else" from "endif", for example. The end of input is accepted as an end too. Errors are dropped
// and skipped as in the block loops.
Result<StmtList> Productions::parse_alt_body(std::initializer_list<K> ends) {
  StmtList out;
  for (;;) {
    K k = kind();
    if (k == K::Eof) return out;
    for (K e : ends) {
      if (k == e) return out;
    }
    size_t start = pos_;
    auto s = parse_statement();
    if (s) {
      if (!room_for(out)) return std::unexpected(VmError::timeout());
      out.push_back(std::move(*s));
      continue;
    }
    if (is_timeout_kind(s.error())) return std::unexpected(VmError::timeout());
    record_drop(s.error());
    skip_to_recovery();
    // Needed when recovery stops before a "}" that is not among the end kinds, since otherwise the
    // same token would fail again without end.
    if (pos_ == start) advance();
  }
}

// Reads a braced block or a single statement. When a colon is allowed and present it consumes just
// the colon, sets the flag and returns an empty list: the caller knows which closing keyword to
// look for and must read the body itself.
Result<StmtList> Productions::parse_body(bool allow_colon, bool* used_colon) {
  if (used_colon) *used_colon = false;
  if (at(K::OpenBrace)) return parse_block_inner(false);
  if (allow_colon && at(K::Colon)) {
    advance();
    if (used_colon) *used_colon = true;
    return StmtList{};  // the caller reads the alternative body
  }
  QV_TRY(Stmt s, parse_statement());
  StmtList out;
  out.push_back(std::move(s));
  return out;
}

Result<Stmt> Productions::parse_if() {
  advance();
  QV_TRY(Expr cond, parse_paren_condition());
  st::If node{std::move(cond), {}, {}, std::nullopt};
  if (at(K::Colon)) {
    advance();
    // Stops in front of "else", "elseif" or "endif", and the loop below decides which one it is.
    QV_TRY(node.then_body, parse_alt_body({K::Else, K::ElseIf, K::EndIf}));
    for (;;) {
      if (timed_out_) break;
      if (at(K::Else) || at(K::ElseIf)) {
        bool is_elseif = at(K::ElseIf);
        advance();
        // "elseif" is one token and "else if" is two, so the second form needs one more advance
        // before its condition. Both end up in the same clause list.
        if (is_elseif || at(K::If)) {
          if (!is_elseif) advance();
          QV_TRY(Expr c, parse_paren_condition());
          QV_TRY_VOID(expect(K::Colon));
          QV_TRY(StmtList body, parse_alt_body({K::Else, K::ElseIf, K::EndIf}));
          node.elseif_clauses.emplace_back(std::move(c), std::move(body));
          continue;
        }
        eat(K::Colon);
        // After a plain "else" nothing but "endif" can end the chain, so the other two kinds are
        // not passed as ends. An "elseif" found in this body goes to the stray case in
        // parse_statement.
        QV_TRY(StmtList body, parse_alt_body({K::EndIf}));
        node.else_body = std::move(body);
        break;
      }
      break;
    }
    eat(K::EndIf);
    expect_semicolon();
    return Stmt(std::move(node));
  }
  QV_TRY(node.then_body, parse_body(false, nullptr));
  for (;;) {
    if (timed_out_) break;
    // An "else" is taken by the innermost if still reading its clauses, which settles "if ($a) if
    // ($b) x(); else y();" in favour of the second if. "else if" is flattened into a clause here
    // rather than parsed as a nested statement, so long chains do not add nesting depth.
    if (at(K::Else)) {
      advance();
      if (at(K::If)) {
        advance();
        QV_TRY(Expr c, parse_paren_condition());
        QV_TRY(StmtList body, parse_body(false, nullptr));
        node.elseif_clauses.emplace_back(std::move(c), std::move(body));
        continue;
      }
      QV_TRY(StmtList body, parse_body(false, nullptr));
      node.else_body = std::move(body);
      break;
    }
    if (at(K::ElseIf)) {
      advance();
      QV_TRY(Expr c, parse_paren_condition());
      QV_TRY(StmtList body, parse_body(false, nullptr));
      node.elseif_clauses.emplace_back(std::move(c), std::move(body));
      continue;
    }
    break;
  }
  return Stmt(std::move(node));
}

Result<Stmt> Productions::parse_while() {
  advance();
  QV_TRY(Expr cond, parse_paren_condition());
  bool colon = false;
  QV_TRY(StmtList body, parse_body(true, &colon));
  // parse_body has consumed only the colon in this case, so the empty body it returned is replaced
  // by the statements up to the closing keyword.
  if (colon) {
    QV_TRY(body, parse_alt_body({K::EndWhile}));
    eat(K::EndWhile);
    expect_semicolon();
  }
  return Stmt(st::While{std::move(cond), std::move(body)});
}

Result<Stmt> Productions::parse_do_while() {
  advance();
  // The body is read as a braced block, so a single unbraced statement gives a parse error at its
  // first token.
  QV_TRY(StmtList body, parse_block_inner(false));
  QV_TRY_VOID(expect(K::While));
  QV_TRY(Expr cond, parse_paren_condition());
  expect_semicolon();
  return Stmt(st::DoWhile{std::move(body), std::move(cond)});
}

Result<Stmt> Productions::parse_for() {
  advance();
  QV_TRY_VOID(expect(K::OpenParen));
  st::For node;
  // Each of the three sections may be empty, hence the test before the first item; "for (;;)"
  // leaves the three lists empty. Commas separate further items within a section.
  if (!at(K::Semicolon)) {
    QV_TRY(Stmt s, parse_for_inner_stmt());
    node.init.push_back(std::move(s));
    while (eat(K::Comma)) {
      QV_TRY(Stmt s2, parse_for_inner_stmt());
      node.init.push_back(std::move(s2));
    }
  }
  QV_TRY_VOID(expect(K::Semicolon));
  if (!at(K::Semicolon)) {
    QV_TRY(Expr c, parse_expression());
    node.condition.push_back(std::move(c));
    while (eat(K::Comma)) {
      QV_TRY(Expr c2, parse_expression());
      node.condition.push_back(std::move(c2));
    }
  }
  QV_TRY_VOID(expect(K::Semicolon));
  if (!at(K::CloseParen)) {
    QV_TRY(Stmt s, parse_for_inner_stmt());
    node.update.push_back(std::move(s));
    while (eat(K::Comma)) {
      QV_TRY(Stmt s2, parse_for_inner_stmt());
      node.update.push_back(std::move(s2));
    }
  }
  QV_TRY_VOID(expect(K::CloseParen));
  if (eat(K::Colon)) {
    QV_TRY(node.body, parse_alt_body({K::EndFor}));
    eat(K::EndFor);
    expect_semicolon();
  } else {
    QV_TRY(node.body, parse_body(false, nullptr));
  }
  return Stmt(std::move(node));
}

// Reads one item of the first or last section of a for header. No terminator is consumed, because
// the caller has to see whether ",", ";" or ")" comes next.
Result<Stmt> Productions::parse_for_inner_stmt() {
  if (timed_out_) return std::unexpected(VmError::timeout());
  QV_TRY(Expr e, parse_expression());
  if (auto op = compound_op(kind())) {
    advance();
    QV_TRY(ast::AssignTarget t, expr_to_assign_target(e));
    QV_TRY(Expr v, parse_expression());
    return Stmt(st::CompoundAssign{std::move(t), *op, std::move(v)});
  }
  if (at(K::Assign)) {
    advance();
    QV_TRY(ast::AssignTarget t, expr_to_assign_target(e));
    QV_TRY(Expr v, parse_expression());
    return Stmt(st::Assign{std::move(t), std::move(v)});
  }
  return Stmt(st::Expression{std::move(e)});
}

Result<Stmt> Productions::parse_foreach() {
  advance();
  QV_TRY_VOID(expect(K::OpenParen));
  QV_TRY(Expr iterable, parse_expression());
  QV_TRY_VOID(expect(K::As));
  eat(K::Amp);
  StmtList extra;
  QV_TRY(std::string first, parse_foreach_var(extra));
  std::optional<std::string> key;
  // The first name is taken as the value until "=>" shows that it was the key. For "$m as $k =>
  // $v" value starts as k, then k moves to key and v takes its place.
  std::string value = std::move(first);
  if (eat(K::Arrow)) {
    eat(K::Amp);
    QV_TRY(std::string second, parse_foreach_var(extra));
    key = std::move(value);
    value = std::move(second);
  }
  QV_TRY_VOID(expect(K::CloseParen));
  bool colon = false;
  QV_TRY(StmtList body, parse_body(true, &colon));
  if (colon) {
    QV_TRY(body, parse_alt_body({K::EndForEach}));
    eat(K::EndForEach);
    expect_semicolon();
  }
  // The assignments gathered from the header go in front of the body, so they run at the start of
  // each iteration before the body reads the variable.
  if (!extra.empty()) {
    for (auto& s : body) extra.push_back(std::move(s));
    body = std::move(extra);
  }
  return Stmt(st::ForEach{std::move(iterable), std::move(key), std::move(value), std::move(body)});
}

// A plain variable gives its name directly. For a variable variable the loop is made to write a
// temporary instead, and an assignment from that temporary is added to extra: "foreach ($a as
// $$n)" behaves like a loop over $__foreach_tmp__ whose body begins with $$n = $__foreach_tmp__.
Result<std::string> Productions::parse_foreach_var(StmtList& extra) {
  if (at(K::Variable)) {
    std::string name = cur().text;
    advance();
    return name;
  }
  if (at(K::VariableVariable)) {
    QV_TRY(Expr e, parse_primary());
    auto t = expr_to_assign_target(e);
    if (t) extra.push_back(st::Assign{std::move(*t), Expr(ex::Variable{"__foreach_tmp__"})});
    return std::string("__foreach_tmp__");
  }
  return std::unexpected(VmError::parse_error("expected variable after 'as'"));
}

Result<Stmt> Productions::parse_switch() {
  advance();
  QV_TRY(Expr subject, parse_paren_condition());
  bool alt = false;
  // Either form of opening is accepted and remembered, since it decides which closing token and
  // terminator are consumed at the end.
  if (eat(K::Colon)) {
    alt = true;
  } else {
    QV_TRY_VOID(expect(K::OpenBrace));
  }
  std::vector<ast::SwitchCase> cases;
  for (;;) {
    if (at(K::EndSwitch) || at(K::CloseBrace) || at(K::Eof)) {
      if (alt) {
        eat(K::EndSwitch);
        expect_semicolon();
      } else {
        eat(K::CloseBrace);
      }
      break;
    }
    // A clause whose value stays unset is the default clause.
    ast::SwitchCase c;
    if (at(K::Default)) {
      advance();
    } else if (at(K::Case)) {
      advance();
      QV_TRY(Expr v, parse_expression());
      c.value = std::move(v);
    } else {
      return std::unexpected(VmError::parse_error("expected 'case' or 'default' in switch"));
    }
    // ":", ";" or a closing tag may end the label, and a missing one is tolerated.
    if (at(K::Semicolon) || at(K::CloseTag) || at(K::Colon)) advance();
    // Stops before the next clause or the end of the switch without consuming it. A "break;" is an
    // ordinary statement of the body, so a clause without one just ends where the next begins.
    QV_TRY(c.body, parse_alt_body({K::Case, K::Default, K::EndSwitch, K::CloseBrace}));
    cases.push_back(std::move(c));
  }
  return Stmt(st::Switch{std::move(subject), std::move(cases)});
}

// Shared by the three jump statements: 0 gives Return, 1 gives Break, anything else Continue. An
// absent operand stays nullopt, and a "}" that ends the statement is left for the enclosing block.
Result<Stmt> Productions::parse_jump(int which) {
  advance();
  std::optional<Expr> operand;
  if (at(K::CloseBrace) || at(K::Semicolon) || at(K::Eof)) {
    eat(K::Semicolon);
  } else {
    QV_TRY(Expr e, parse_expression());
    operand = std::move(e);
    expect_semicolon();
  }
  if (which == 0) return Stmt(st::Return{std::move(operand)});
  if (which == 1) return Stmt(st::Break{std::move(operand)});
  return Stmt(st::Continue{std::move(operand)});
}

Result<Stmt> Productions::parse_return() { return parse_jump(0); }
Result<Stmt> Productions::parse_break() { return parse_jump(1); }
Result<Stmt> Productions::parse_continue() { return parse_jump(2); }

Result<Stmt> Productions::parse_goto() {
  advance();
  if (!at(K::Identifier))
    return std::unexpected(VmError::parse_error("expected label after 'goto'"));
  std::string label = cur().text;
  advance();
  expect_semicolon();
  return Stmt(st::Goto{std::move(label)});
}

// Steps over the name and the colon without checking them; parse_statement has already seen both
// before calling this.
Result<Stmt> Productions::parse_label() {
  std::string name = cur().text;
  advance();
  advance();
  return Stmt(st::Label{std::move(name)});
}

// ---- functions -----------------------------------------------------------------------------

Result<Stmt> Productions::parse_function_or_closure() {
  // Steps over "function". parse_static also calls this with the cursor on that keyword, after
  // consuming "static".
  advance();
  eat(K::Amp);
  if (at(K::OpenParen)) {
    QV_TRY(Expr c, parse_closure_expr());
    return Stmt(st::Expression{std::move(c)});
  }
  if (!at(K::Identifier)) return std::unexpected(VmError::parse_error("expected function name"));
  std::string name = cur().text;
  advance();
  QV_TRY_VOID(expect(K::OpenParen));
  QV_TRY(auto params, parse_func_params());
  QV_TRY_VOID(expect(K::CloseParen));
  skip_return_type_hint();
  StmtList body;
  // A declaration may end in ";" and then has an empty body. This lets method signatures of
  // interfaces through, which arrive here as plain statements.
  if (at(K::Semicolon)) {
    advance();
  } else {
    // Brace-counting recovery keeps a bad statement with an inner block from ending the function
    // body at the inner "}".
    QV_TRY(body, parse_block_inner(true));
  }
  return Stmt(st::FunctionDecl{std::move(name), std::move(params), std::move(body)});
}

// Must be entered at the "(" of the parameters, with "function" and an optional "&" already
// consumed by the caller.
Result<Expr> Productions::parse_closure_expr() {
  QV_TRY_VOID(expect(K::OpenParen));
  QV_TRY(auto params, parse_func_params());
  QV_TRY_VOID(expect(K::CloseParen));
  std::vector<std::pair<std::string, bool>> uses;
  if (at(K::Use)) {
    advance();
    QV_TRY_VOID(expect(K::OpenParen));
    for (;;) {
      // The flag is read before the name, so "use ($a, &$b)" gives (a, false) and (b, true). A
      // trailing comma is harmless: the next round finds no variable and leaves the loop for the
      // ")" check.
      bool by_ref = eat(K::Amp);
      if (!at(K::Variable)) break;
      uses.emplace_back(cur().text, by_ref);
      advance();
      if (!eat(K::Comma)) break;
    }
    QV_TRY_VOID(expect(K::CloseParen));
  }
  skip_return_type_hint();
  QV_TRY(StmtList body, parse_block_inner(false));
  return Expr(ex::Closure{std::move(params), std::move(body), std::move(uses)});
}

// Keeps the name, default value and by-reference mark of each parameter and skips its type. For
// "?A|B &$x = 1" the order of tests below is nullable mark, first type, further types, "...", "&",
// name, default. The closing ")" is left for the caller.
Result<std::vector<ast::FuncParam>> Productions::parse_func_params() {
  std::vector<ast::FuncParam> params;
  if (at(K::CloseParen)) return params;
  for (;;) {
    ast::FuncParam p;
    eat(K::Question);
    skip_type_name();
    while (at(K::Pipe)) {
      advance();
      if (at(K::Backslash) || at(K::Identifier)) {
        skip_qualified_name();
      } else if (at(K::Static)) {
        advance();
      }
    }
    eat(K::Ellipsis);
    if (eat(K::Amp)) p.by_reference = true;
    if (!at(K::Variable)) return std::unexpected(VmError::parse_error("expected parameter name"));
    p.name = cur().text;
    advance();
    if (eat(K::Assign)) {
      QV_TRY(Expr d, parse_expression());
      p.default_value = std::move(d);
    }
    params.push_back(std::move(p));
    if (!eat(K::Comma)) return params;
  }
}

// Steps over names such as \A\B, with or without the leading separator, and does nothing if no
// name is present.
void Productions::skip_qualified_name() {
  eat(K::Backslash);
  while (at(K::Identifier)) {
    advance();
    if (!eat(K::Backslash)) break;
  }
}

// Differs from skip_qualified_name in accepting "static" as a type. With an untyped parameter the
// cursor is already on the variable and nothing moves.
void Productions::skip_type_name() {
  if (timed_out_) return;
  if (eat(K::Static)) return;
  if (at(K::Backslash)) {
    advance();
  } else if (!at(K::Identifier)) {
    return;
  }
  while (at(K::Identifier)) {
    advance();
    if (!eat(K::Backslash)) break;
  }
}

void Productions::skip_return_type_hint() {
  if (timed_out_ || !at(K::Colon)) return;
  // Looks past the colon before consuming it. If the next token cannot start a type, the colon
  // stays in place for the caller to deal with.
  K next = peek(1).kind;
  if (next != K::Question && next != K::Backslash && next != K::Identifier && next != K::Static) {
    return;
  }
  advance();
  eat(K::Question);
  for (;;) {
    skip_type_name();
    if (!eat(K::Pipe)) break;
  }
}

// ---- classes -------------------------------------------------------------------------------

Result<Stmt> Productions::parse_class_like() {
  bool class_abstract = false;
  // Remembered because it becomes the starting value of each member's abstract flag, which in turn
  // allows a method to end in ";" without a body.
  if (eat(K::Abstract)) class_abstract = true;
  eat(K::Final);
  if (!at(K::Class) && !at(K::Interface) && !at(K::Trait)) {
    return std::unexpected(VmError::parse_error("expected class, interface, or trait"));
  }
  bool is_class = at(K::Class);
  advance();
  if (!at(K::Identifier)) {
    return std::unexpected(VmError::parse_error("expected class/interface/trait name"));
  }
  st::ClassDef def;
  def.name = cur().text;
  advance();
  if (eat(K::Extends)) def.parent = parse_class_parent();
  if (eat(K::Implements)) skip_interface_names();
  // The body of an interface or trait is parsed as a statement block so that the cursor passes it
  // correctly, and then nothing is defined. parse_statement copes with the member modifiers by
  // stepping over them.
  if (!is_class) {
    QV_TRY(StmtList discarded, parse_block_inner(false));
    (void)discarded;
    return Stmt(st::Noop{});
  }
  QV_TRY_VOID(expect(K::OpenBrace));
  for (;;) {
    if (at(K::CloseBrace)) {
      advance();
      return Stmt(std::move(def));
    }
    // Unlike a statement block, a class without its closing brace is an error, so the statement is
    // dropped and no partial class is returned.
    if (at(K::Eof)) return std::unexpected(expected_error(K::CloseBrace, cur()));
    QV_TRY_VOID(tick());
    // Each branch of parse_class_member consumes at least one token or fails, which is what keeps
    // this loop moving. A failing member drops the whole class, not just that member.
    QV_TRY_VOID(parse_class_member(def, class_abstract));
  }
}

// The name after "extends"; the further names of an interface's list are skipped.
std::string Productions::parse_class_parent() {
  // Built with its separators, so "\A\B" is returned in that form. Without a name after the
  // keyword the result is empty.
  std::string parent;
  if (eat(K::Backslash)) parent += '\\';
  while (at(K::Identifier)) {
    parent += cur().text;
    advance();
    if (eat(K::Backslash)) {
      parent += '\\';
    } else {
      break;
    }
  }
  while (eat(K::Comma)) skip_qualified_name();
  return parent;
}

// One loop covers both separators. In "\A\B, C" the backslash after A continues the same name, the
// comma after B starts the next, and the token after C is neither, which ends the list.
void Productions::skip_interface_names() {
  eat(K::Backslash);
  if (!at(K::Identifier)) return;
  for (;;) {
    advance();  // the identifier
    if (at(K::Comma)) {
      advance();
      eat(K::Backslash);
    } else if (!eat(K::Backslash)) {
      break;
    }
    if (!at(K::Identifier)) break;
  }
}

// One member of a class body after its modifiers: a method, a property, a constant or a trait
// use; any other token is stepped over.
Result<void> Productions::parse_class_member(st::ClassDef& def, bool class_abstract) {
  const MemberModifiers mods = parse_member_modifiers(class_abstract);
  if (at(K::Function)) {
    QV_TRY(ast::ClassMethod method, parse_method(mods));
    def.methods.push_back(std::move(method));
  } else if (at(K::Variable)) {
    QV_TRY(ast::ClassProperty p, parse_property(mods.is_static, mods.vis));
    if (at(K::Semicolon) || at(K::CloseTag)) advance();
    // "var" arrives as an ordinary identifier, so it is compared by text, ignoring case. Such a
    // property is public and not static whatever modifiers came before it.
    def.properties.push_back(std::move(p));
  } else if (at(K::Identifier) && lower_ascii(cur().text) == "var") {
    advance();
    if (at(K::Variable)) {
      QV_TRY(ast::ClassProperty p, parse_property(false, ast::Visibility::Public));
      expect_semicolon();
      def.properties.push_back(std::move(p));
    } else {
      advance();
    }
  } else if (at(K::Const)) {
    QV_TRY(ast::ClassConstant constant, parse_class_constant());
    def.constants.push_back(std::move(constant));
  } else if (at(K::Use)) {
    skip_trait_use();
  } else {
    advance();
  }
  return {};
}

MemberModifiers Productions::parse_member_modifiers(bool class_abstract) {
  // Starts as a public, non-static member that is abstract if its class is. Modifiers may come in
  // whatever order they like; a later visibility replaces an earlier one, and "final" is consumed
  // without being recorded.
  MemberModifiers mods{ast::Visibility::Public, false, class_abstract};
  for (;;) {
    if (at(K::Public)) {
      mods.vis = ast::Visibility::Public;
    } else if (at(K::Protected)) {
      mods.vis = ast::Visibility::Protected;
    } else if (at(K::Private)) {
      mods.vis = ast::Visibility::Private;
    } else if (at(K::Static)) {
      mods.is_static = true;
    } else if (at(K::Abstract)) {
      mods.is_abstract = true;
    } else if (!at(K::Final)) {
      return mods;
    }
    advance();
  }
}

Result<ast::ClassMethod> Productions::parse_method(const MemberModifiers& mods) {
  advance();
  eat(K::Amp);
  std::string name;
  if (at(K::Identifier)) {
    name = cur().text;
  } else {
    name = tokenizer::debug(cur());
  }
  advance();
  QV_TRY_VOID(expect(K::OpenParen));
  QV_TRY(auto params, parse_func_params());
  QV_TRY_VOID(expect(K::CloseParen));
  if (at(K::Colon)) {
    advance();
    eat(K::Question);
    while (at(K::Identifier)) {
      advance();
      if (!eat(K::Backslash)) break;
    }
    eat(K::Static);
  }
  StmtList body;
  // The missing body is accepted just for abstract members. Otherwise a ";" here makes
  // parse_block_inner fail with a message asking for "{".
  if (mods.is_abstract && at(K::Semicolon)) {
    advance();
  } else {
    QV_TRY(body, parse_block_inner(true));
  }
  return ast::ClassMethod{std::move(name), std::move(params), std::move(body), mods.is_static,
                          mods.vis};
}

// Requires: at a variable. The property and its default value; the terminator is left.
Result<ast::ClassProperty> Productions::parse_property(bool is_static, ast::Visibility vis) {
  ast::ClassProperty p{cur().text, std::nullopt, is_static, vis};
  advance();
  if (eat(K::Assign)) {
    QV_TRY(Expr d, parse_expression());
    p.default_value = std::move(d);
  }
  return p;
}

Result<ast::ClassConstant> Productions::parse_class_constant() {
  advance();
  std::string name = at(K::Identifier) ? cur().text : std::string("UNKNOWN");
  // The name token is consumed whatever its kind, so that the "=" check below looks at the right
  // place.
  advance();
  QV_TRY_VOID(expect(K::Assign));
  QV_TRY(Expr v, parse_expression());
  if (at(K::Semicolon) || at(K::CloseTag)) advance();
  return ast::ClassConstant{std::move(name), std::move(v)};
}

// A trait use, with its block of adaptations, is skipped whole.
void Productions::skip_trait_use() {
  advance();
  while (!at(K::OpenBrace) && !at(K::Semicolon) && !at(K::Eof)) advance();
  // The block is passed by looking for its first "}", which suffices because adaptation rules
  // contain no braces of their own.
  if (at(K::OpenBrace)) {
    advance();
    while (!at(K::CloseBrace) && !at(K::Eof)) advance();
    eat(K::CloseBrace);
  }
  eat(K::Semicolon);
}

// ---- exceptions, scope, namespaces ---------------------------------------------------------

Result<Stmt> Productions::parse_try_catch() {
  advance();
  st::TryCatch node;
  QV_TRY(node.try_body, parse_block_inner(false));
  // Takes catch clauses in order and stops after a "finally". A "catch" that follows it is left to
  // the stray case in parse_statement. Having neither clause is accepted.
  while (!timed_out_) {
    if (at(K::Catch)) {
      advance();
      QV_TRY_VOID(expect(K::OpenParen));
      ast::CatchClause c;
      eat(K::Backslash);
      if (at(K::Identifier)) {
        c.type_name = cur().text;
        advance();
        while (eat(K::Backslash)) eat(K::Identifier);
        while (eat(K::Pipe)) {
          eat(K::Backslash);
          if (at(K::Identifier)) skip_qualified_name();
        }
      }
      // A clause may leave out the variable, and then the name "e" is filled in so that var_name
      // is set in both cases.
      if (at(K::Variable)) {
        c.var_name = cur().text;
        advance();
      } else {
        c.var_name.assign(1,
                          'e');  // not a literal assign: sidesteps a g++ 12 -Wrestrict false alarm
      }
      QV_TRY_VOID(expect(K::CloseParen));
      QV_TRY(c.body, parse_block_inner(false));
      node.catches.push_back(std::move(c));
    } else if (at(K::Finally)) {
      advance();
      QV_TRY(StmtList f, parse_block_inner(false));
      node.finally_body = std::move(f);
      break;
    } else {
      break;
    }
  }
  return Stmt(std::move(node));
}

Result<Stmt> Productions::parse_throw() {
  advance();
  QV_TRY(Expr e, parse_expression());
  expect_semicolon();
  return Stmt(st::Throw{std::move(e)});
}

Result<Stmt> Productions::parse_global() {
  advance();
  if (timed_out_) return std::unexpected(VmError::timeout());
  std::vector<std::string> names;
  for (;;) {
    QV_TRY_VOID(tick());
    if (at(K::Variable)) {
      names.push_back(cur().text);
      advance();
    } else if (at(K::VariableVariable)) {
      advance();
      if (at(K::OpenBrace)) {
        advance();
        // ${'name'} with a literal string names a variable outright, so it joins the list like a
        // plain one, after its bytes have been repaired into valid UTF-8.
        if (at(K::StringLiteral)) {
          std::string lit = cur().text;
          advance();
          if (at(K::CloseBrace)) {
            advance();
            names.push_back(utils::utf8_lossy(lit, utils::Utf8Repair::kWholeSequence));
          }
        } else {
          if (!timed_out_) (void)parse_expression();
          eat(K::CloseBrace);
        }
      } else {
        (void)parse_primary();
      }
    } else {
      return std::unexpected(VmError::parse_error("expected variable name after 'global'"));
    }
    // Results are ignored above, so a stop has to be picked up from the flag before more names are
    // read.
    if (timed_out_) break;
    if (eat(K::Comma)) continue;
    if (at(K::Semicolon) || at(K::CloseTag)) advance();
    break;
  }
  return Stmt(st::Global{std::move(names)});
}

Result<Stmt> Productions::parse_static() {
  advance();
  // "static function" at the start of a statement is a function or closure, not a variable
  // declaration.
  if (at(K::Function)) return parse_function_or_closure();
  std::vector<st::StaticVar> vars;
  for (;;) {
    if (!at(K::Variable))
      return std::unexpected(VmError::parse_error("expected variable after 'static'"));
    st::StaticVar v{cur().text, std::nullopt};
    advance();
    if (eat(K::Assign)) {
      QV_TRY(Expr init, parse_expression());
      v.value = std::move(init);
    }
    vars.push_back(std::move(v));
    if (!eat(K::Comma)) break;
  }
  if (at(K::Semicolon) || at(K::CloseTag)) advance();
  // A single declaration is returned as itself. Several, as in "static $a = 1, $b;", are grouped
  // in a do-while(false) block, since one StaticVar node holds one variable.
  if (vars.size() == 1) return Stmt(std::move(vars[0]));
  StmtList body;
  for (auto& v : vars) body.push_back(std::move(v));
  return Stmt(st::DoWhile{std::move(body), Expr(ex::False{})});
}

Result<Stmt> Productions::parse_unset() {
  advance();
  QV_TRY_VOID(expect(K::OpenParen));
  ast::ExprList list;
  QV_TRY(Expr first, parse_expression());
  list.push_back(std::move(first));
  while (eat(K::Comma)) {
    QV_TRY(Expr e, parse_expression());
    if (!room_for(list)) return std::unexpected(VmError::timeout());
    list.push_back(std::move(e));
  }
  QV_TRY_VOID(expect(K::CloseParen));
  expect_semicolon();
  return Stmt(st::Unset{std::move(list)});
}

Result<Stmt> Productions::parse_namespace() {
  advance();
  // The name is stepped over and not stored. The braced form still has to run its statements,
  // hence the run-once block below; the other form leaves nothing to do.
  while (at(K::Identifier)) {
    advance();
    if (!eat(K::Backslash)) break;
  }
  if (at(K::OpenBrace)) {
    QV_TRY(StmtList body, parse_block_inner(false));
    return Stmt(st::DoWhile{std::move(body), Expr(ex::False{})});
  }
  if (at(K::Semicolon) || at(K::CloseTag)) advance();
  return Stmt(st::Noop{});
}

Result<Stmt> Productions::parse_use_statement() {
  advance();
  if (timed_out_) return Stmt(st::Noop{});
  // The semicolon is noted before advancing so that it is itself consumed before the loop ends.
  while (!at(K::Eof)) {
    bool semi = at(K::Semicolon);
    advance();
    if (semi) break;
  }
  return Stmt(st::Noop{});
}

// ---- expressions: the precedence ladder ---------------------------------------------------

Result<Expr> Productions::parse_expression() {
  if (timed_out_) return std::unexpected(VmError::timeout());
  QV_TRY_VOID(tick());
  return parse_logical_expr(1);
}

Result<Expr> Productions::nested_expression() { return parse_expression(); }

// Climbs over the keyword operators. For "a or b and c" the right side of "or" is read with
// minimum 2, which takes in "and" at level 3 and gives a or (b and c). For "a and b or c" the
// right side of "and" asks for 4 and stops, giving (a and b) or c.
Result<Expr> Productions::parse_logical_expr(uint8_t min_prec) {
  QV_TRY(Expr left, parse_assignment_expr());
  for (;;) {
    auto entry = keyword_entry(kind());
    if (!entry || entry->prec < min_prec) return left;
    advance();
    QV_TRY(Expr right, parse_logical_expr(static_cast<uint8_t>(entry->prec + 1)));
    left = Expr(ex::BinaryOp{std::move(left), entry->op, std::move(right)});
  }
}

Result<Expr> Productions::parse_assignment_expr() {
  // Bounds the recursion through nested expressions and chained assignments. The guard object is
  // created after this test, so the failing path undoes its own increment.
  if (++depth_ > limits::kMaxParseDepth) {
    --depth_;
    return std::unexpected(VmError::parse_error("maximum parse depth exceeded"));
  }
  struct Restore {
    uint32_t& d;
    ~Restore() { --d; }
  } restore{depth_};

  auto left = with_stack([&] { return parse_ternary(); });
  if (!left || timed_out_) return left;
  K k = kind();
  std::optional<ast::CompoundOp> op = compound_op(k);
  if (k != K::Assign && !op) return left;
  // Decided while the left side is still intact. The conversion, which moves it, waits until the
  // value has been parsed.
  bool ok = assignable(*left);
  advance();
  // The recursion makes assignment group to the right: "$a = $b = 1" assigns ($b = 1) to $a.
  QV_TRY(Expr value, parse_assignment_expr());
  // When the left side cannot be a target, the value alone stands for the whole expression.
  if (!ok) return value;
  ast::AssignTarget t = convert_target(std::move(*left));
  if (op) return Expr(ex::CompoundAssign{std::move(t), *op, std::move(value)});
  return Expr(ex::Assign{std::move(t), std::move(value)});
}

Result<Expr> Productions::parse_ternary() {
  QV_TRY(Expr cond, parse_null_coalesce());
  if (timed_out_ || !at(K::Question)) return cond;
  advance();
  // The short form "a ?: b" stores nullopt as its middle part, which tells it apart from a ternary
  // with an explicit middle.
  if (at(K::Colon)) {
    advance();
    QV_TRY(Expr els, with_stack([&] { return parse_ternary(); }));
    return Expr(ex::Ternary{std::move(cond), std::nullopt, std::move(els)});
  }
  // The middle part lies between two delimiters, so it may be a full expression, assignments and
  // keyword operators included.
  QV_TRY(Expr then, parse_expression());
  if (!at(K::Colon)) return std::unexpected(expected_error(K::Colon, cur()));
  advance();
  // The third part recurses at the same level, so "a ? b : c ? d : e" is built as a ? b : (c ? d :
  // e).
  QV_TRY(Expr els, with_stack([&] { return parse_ternary(); }));
  return Expr(ex::Ternary{std::move(cond), ast::Box<Expr>(std::move(then)), std::move(els)});
}

Result<Expr> Productions::parse_null_coalesce() {
  QV_TRY(Expr left, parse_binop(0));
  if (!timed_out_ && at(K::DoubleQuestion)) {
    advance();
    QV_TRY(Expr right, with_stack([&] { return parse_null_coalesce(); }));
    return Expr(ex::NullCoalesce{std::move(left), std::move(right)});
  }
  return left;
}

// Precedence climbing. For "1 + 2 * 3 - 4" the right side of "+" is read with minimum 13, takes "2
// * 3", and stops at "-" on level 12. Back at the outer call "-" is accepted, giving (1 + (2 * 3))
// - 4.
Result<Expr> Productions::parse_binop(uint8_t min_prec) {
  QV_TRY(Expr left, parse_power());
  for (;;) {
    if (timed_out_) return std::unexpected(VmError::timeout());
    QV_TRY_VOID(tick());
    // Tested before the table and without a level, so the innermost active call takes it: in "$a
    // && $x instanceof C" it applies to $x, not to the && expression.
    if (at(K::Instanceof)) {
      advance();
      std::string name = qualified_name_text();
      left = Expr(ex::Instanceof{std::move(left), std::move(name)});
      if (timed_out_) return std::unexpected(VmError::timeout());
      continue;
    }
    auto entry = binop_entry(kind());
    if (!entry) return left;
    if (entry->prec < min_prec) return left;
    advance();
    QV_TRY(Expr right,
           with_stack([&] { return parse_binop(static_cast<uint8_t>(entry->prec + 1)); }));
    K k = kind();
    auto op = compound_op(k);
    // An assignment right after an operand belongs to that operand, so "$a && $b = f()" becomes $a
    // && ($b = f()). If it were left to parse_assignment_expr, the left side there would be the
    // whole && node, which is not assignable.
    if ((k == K::Assign || op) && assignable(right)) {
      advance();
      QV_TRY_VOID(check_and_tick());
      QV_TRY(Expr value, parse_logical_expr(1));
      ast::AssignTarget t = convert_target(std::move(right));
      if (op) {
        right = Expr(ex::CompoundAssign{std::move(t), *op, std::move(value)});
      } else {
        right = Expr(ex::Assign{std::move(t), std::move(value)});
      }
    }
    left = Expr(ex::BinaryOp{std::move(left), entry->op, std::move(right)});
  }
}

// Collects a name with its separators, such as "\A\B", consuming it as it goes. The result is
// empty when the cursor is not on a name.
std::string Productions::qualified_name_text() {
  std::string name;
  if (eat(K::Backslash)) name += '\\';
  while (at(K::Identifier)) {
    name += cur().text;
    advance();
    if (eat(K::Backslash)) {
      name += '\\';
    } else {
      break;
    }
  }
  return name;
}

// Limits nesting through prefix operators, powers and variable variables, which can recurse
// without passing parse_assignment_expr. A PrefixLeave must be created after this succeeds and not
// before, since a refused call has not incremented the counter.
Result<void> Productions::enter_prefix() {
  if (prefix_depth_ >= limits::kMaxPrefixNesting) {
    return std::unexpected(VmError::parse_error("prefix operators nested too deep"));
  }
  ++prefix_depth_;
  return {};
}

namespace {
struct PrefixLeave {
  uint32_t& depth;
  ~PrefixLeave() { --depth; }
};
}  // namespace

// Groups to the right, so "2 ** 3 ** 2" is 2 ** (3 ** 2). The sign in "-2 ** 2" is read by
// parse_unary, whose operand comes back through here, giving -(2 ** 2); an exponent may have a
// sign of its own, as in "2 ** -1".
Result<Expr> Productions::parse_power() {
  QV_TRY_VOID(enter_prefix());
  PrefixLeave leave{prefix_depth_};
  return with_stack([&]() -> Result<Expr> {
    QV_TRY(Expr base, parse_unary());
    if (timed_out_ || !at(K::Power)) return base;
    advance();
    QV_TRY(Expr exponent, parse_power());
    return Expr(ex::BinaryOp{std::move(base), ast::BinOp::Pow, std::move(exponent)});
  });
}

// The operand of a prefix operator. An assignment written directly after it belongs to the
// operand, as in `!$x = f()`.
Result<Expr> Productions::parse_prefix_operand() {
  QV_TRY(Expr operand, parse_power());
  if (timed_out_) return operand;
  K k = kind();
  auto op = compound_op(k);
  if ((k == K::Assign || op) && assignable(operand)) {
    advance();
    // Reads the value at assignment level, so "!$x = $a ? $b : $c" negates the assignment of the
    // whole ternary, while a following "and" stays outside.
    QV_TRY(Expr value, parse_assignment_expr());
    ast::AssignTarget t = convert_target(std::move(operand));
    if (op) return Expr(ex::CompoundAssign{std::move(t), *op, std::move(value)});
    return Expr(ex::Assign{std::move(t), std::move(value)});
  }
  return operand;
}

Result<Expr> Productions::parse_unary() {
  return with_stack([&]() -> Result<Expr> {
    if (timed_out_) return parse_postfix();
    while (at(K::Amp)) advance();
    // Leading "&" marks have been stepped over by now, as in "= &$b". A binary "&" does not get
    // this far, because parse_binop consumes it before reading the right operand.
    switch (kind()) {
      case K::Plus:
      case K::Minus:
      case K::Exclaim:
      case K::Tilde: {
        K k = kind();
        advance();
        QV_TRY(Expr operand, parse_prefix_operand());
        ast::UnaryOp op = k == K::Plus      ? ast::UnaryOp::Plus
                          : k == K::Minus   ? ast::UnaryOp::Negate
                          : k == K::Exclaim ? ast::UnaryOp::Not
                                            : ast::UnaryOp::BitwiseNot;
        return Expr(ex::UnaryOp{op, std::move(operand)});
      }
      case K::At: {
        advance();
        // Uses parse_power and not parse_prefix_operand, so in "@$a = 1" the "=" is still unread
        // on return. parse_assignment_expr picks it up, and assignable looks through the
        // suppressor to find $a.
        QV_TRY(Expr operand, parse_power());
        return Expr(ex::ErrorSuppress{std::move(operand)});
      }
      case K::Increment:
      case K::Decrement: {
        bool inc = at(K::Increment);
        advance();
        if (at(K::Variable)) {
          std::string name = cur().text;
          advance();
          // An element or property needs the general node that holds an expression; a plain
          // variable is stored by name. The names this and GLOBALS are mapped by hand because the
          // token is read here without going through parse_primary.
          if (at(K::OpenBracket) || at(K::ObjectOp)) {
            Expr base = name == "this"      ? Expr(ex::This{})
                        : name == "GLOBALS" ? Expr(ex::Globals{})
                                            : Expr(ex::Variable{name});
            QV_TRY(Expr access, apply_postfix_access(std::move(base)));
            return Expr(ex::PreIncDecExpr{std::move(access), inc});
          }
          return Expr(ex::PreIncDec{std::move(name), inc});
        }
        if (at(K::VariableVariable)) {
          QV_TRY(Expr vv, parse_primary());
          return Expr(ex::PreIncDecExpr{std::move(vv), inc});
        }
        return std::unexpected(VmError::parse_error(inc ? "expected variable after '++'"
                                                        : "expected variable after '--'"));
      }
      case K::OpenParen:
        // Three tokens are needed to see a cast: "(", a word and ")". If the word is not a cast
        // type nothing has been consumed, and "(FOO)" is parsed as a constant in parentheses.
        if (peek(1).is(K::Identifier) && peek(2).is(K::CloseParen)) {
          if (auto ct = cast_type(peek(1).text)) {
            advance();
            advance();
            advance();
            QV_TRY(Expr operand, parse_prefix_operand());
            return Expr(ex::Cast{*ct, std::move(operand)});
          }
        }
        return parse_postfix();
      case K::Print: {
        advance();
        QV_TRY_VOID(tick());
        QV_TRY(Expr operand, parse_logical_expr(1));
        return Expr(ex::Print{std::move(operand)});
      }
      default:
        return parse_postfix();
    }
  });
}

// ---- postfix chains ------------------------------------------------------------------------

Result<ast::ExprList> Productions::parse_call_args() {
  ast::ExprList args;
  if (at(K::CloseParen)) return args;
  for (;;) {
    eat(K::Ellipsis);
    QV_TRY(Expr a, nested_expression());
    if (!room_for(args)) return std::unexpected(VmError::timeout());
    args.push_back(std::move(a));
    if (!eat(K::Comma)) return args;
  }
}

// Wraps the expression once per suffix, from left to right: "$o->list()[0]" becomes a MethodCall,
// then an ArrayAccess around it. A token that cannot continue the chain is left unread for the
// operator levels above.
Result<Expr> Productions::parse_postfix() {
  QV_TRY(Expr e, parse_primary());
  for (;;) {
    switch (kind()) {
      case K::Increment:
      case K::Decrement: {
        bool inc = at(K::Increment);
        advance();
        // A plain variable is recorded by name, anything else keeps its expression in the general
        // node.
        if (auto* v = e.as<ex::Variable>()) {
          e = Expr(ex::PostIncDec{std::move(v->name), inc});
        } else {
          e = Expr(ex::PostIncDecExpr{std::move(e), inc});
        }
        continue;
      }
      case K::OpenParen: {
        if (!is_callable_kind(e)) return e;
        advance();
        QV_TRY(auto args, parse_call_args());
        QV_TRY_VOID(expect(K::CloseParen));
        e = Expr(ex::FunctionCall{std::move(e), std::move(args)});
        continue;
      }
      case K::OpenBracket: {
        advance();
        // Empty brackets are stored with a Null index, the marker that convert_target turns into a
        // push.
        if (eat(K::CloseBracket)) {
          e = Expr(ex::ArrayAccess{std::move(e), Expr(ex::Null{})});
          continue;
        }
        QV_TRY(Expr idx, nested_expression());
        QV_TRY_VOID(expect(K::CloseBracket));
        e = Expr(ex::ArrayAccess{std::move(e), std::move(idx)});
        continue;
      }
      case K::OpenBrace: {
        if (!is_brace_indexable(e)) return e;
        advance();
        QV_TRY(Expr idx, nested_expression());
        QV_TRY_VOID(expect(K::CloseBrace));
        e = Expr(ex::ArrayAccess{std::move(e), std::move(idx)});
        continue;
      }
      case K::ObjectOp: {
        advance();
        std::string member;
        if (at(K::Identifier)) {
          member = cur().text;
          advance();
        } else if (at(K::Variable)) {
          // $o->$p: the member is named by the variable's value.
          member = "$" + cur().text;
          advance();
        } else if (const char* kw = member_keyword(kind())) {
          member = kw;
          advance();
        } else if (at(K::OpenBrace)) {
          advance();
          QV_TRY(Expr name, nested_expression());
          (void)name;
          QV_TRY_VOID(expect(K::CloseBrace));
          e = Expr(ex::Null{});
          continue;
        } else {
          return e;
        }
        // The token after the name decides between a method call and a property, so the name is
        // read first and kept in member.
        if (at(K::OpenParen)) {
          advance();
          QV_TRY(auto args, parse_call_args());
          QV_TRY_VOID(expect(K::CloseParen));
          e = Expr(ex::MethodCall{std::move(e), std::move(member), std::move(args)});
        } else {
          e = Expr(ex::PropertyAccess{std::move(e), std::move(member)});
        }
        continue;
      }
      case K::DoubleColon: {
        std::optional<std::string> cls;
        // A bare class name arrives as a ConstantRef, because parse_named_call_or_constant
        // produces one for an identifier with no "(" after it. "$this::" is treated as "self::".
        if (auto* c = e.as<ex::ConstantRef>()) cls = c->name;
        if (e.is<ex::This>()) cls = "self";
        if (!cls) {
          K next = peek(1).kind;
          advance();
          if (next == K::Identifier || next == K::Variable || next == K::Class) {
            advance();
            if (eat(K::OpenParen)) {
              QV_TRY(auto args, parse_call_args());
              (void)args;
              QV_TRY_VOID(expect(K::CloseParen));
            }
            e = Expr(ex::Null{});
            continue;
          }
          return e;
        }
        advance();
        std::string member;
        if (at(K::Identifier)) {
          member = cur().text;
        } else if (at(K::Variable)) {
          // Token text for a variable has no "$", so it is put back here. That prefix is what
          // separates A::$x from the constant A::x in assignable and convert_target.
          member = "$" + cur().text;
        } else if (at(K::Class)) {
          member = "class";
        } else {
          return e;
        }
        advance();
        if (at(K::OpenParen)) {
          advance();
          QV_TRY(auto args, parse_call_args());
          QV_TRY_VOID(expect(K::CloseParen));
          e = Expr(ex::StaticMethodCall{std::move(*cls), std::move(member), std::move(args)});
        } else {
          e = Expr(ex::StaticAccess{std::move(*cls), std::move(member)});
        }
        continue;
      }
      default:
        return e;
    }
  }
}

// A reduced postfix loop for the operand of a prefix "++" or "--": index and property steps are
// followed, while calls and postfix increments are not consumed.
Result<Expr> Productions::apply_postfix_access(Expr e) {
  for (;;) {
    if (at(K::OpenBracket)) {
      advance();
      if (eat(K::CloseBracket)) {
        e = Expr(ex::ArrayAccess{std::move(e), Expr(ex::Null{})});
        continue;
      }
      QV_TRY(Expr idx, nested_expression());
      QV_TRY_VOID(expect(K::CloseBracket));
      e = Expr(ex::ArrayAccess{std::move(e), std::move(idx)});
      continue;
    }
    if (at(K::ObjectOp)) {
      advance();
      if (at(K::Identifier) || at(K::Variable)) {
        std::string member = at(K::Variable) ? "$" + cur().text : cur().text;
        advance();
        e = Expr(ex::PropertyAccess{std::move(e), std::move(member)});
        continue;
      }
      return e;
    }
    return e;
  }
}

// ---- primary expressions -------------------------------------------------------------------

Result<Expr> Productions::parse_primary() {
  return with_stack([&]() -> Result<Expr> {
    // The reference points into the token list and stays on this token even after advance, but the
    // branches copy what they need first.
    const Token& t = cur();
    switch (t.kind) {
      case K::IntLiteral: {
        int64_t v = t.int_value;
        advance();
        return Expr(ex::IntLiteral{v});
      }
      case K::FloatLiteral: {
        double v = t.float_value;
        advance();
        return Expr(ex::FloatLiteral{v});
      }
      case K::StringLiteral: {
        std::string v = t.text;
        advance();
        return Expr(ex::StringLiteral{std::move(v)});
      }
      case K::Identifier:
        return parse_identifier_primary();
      case K::Variable: {
        std::string name = t.text;
        advance();
        // These two names have nodes of their own, so the later checks on targets and on "::" can
        // recognise them by type and not by text.
        if (name == "this") return Expr(ex::This{});
        if (name == "GLOBALS") return Expr(ex::Globals{});
        return Expr(ex::Variable{std::move(name)});
      }
      case K::VariableVariable:
        return parse_variable_variable();
      case K::Function:
        // "function" is a value just when a closure follows, with or without the by-reference
        // mark. A named function inside an expression is an error.
        if (peek(1).is(K::Amp) || peek(1).is(K::OpenParen)) {
          advance();
          eat(K::Amp);
          return parse_closure_expr();
        }
        return std::unexpected(
            VmError::parse_error("unexpected token: " + tokenizer::debug(cur())));
      case K::Eval:
        // Without a following "(" the word is read as the name of a constant. The same rule
        // applies to the next two cases.
        if (peek(1).is(K::OpenParen)) return parse_eval();
        advance();
        return Expr(ex::ConstantRef{"eval"});
      case K::Assert:
        if (peek(1).is(K::OpenParen)) return parse_assert();
        advance();
        return Expr(ex::ConstantRef{"assert"});
      case K::CreateFunction:
        if (peek(1).is(K::OpenParen)) return parse_create_function_call();
        advance();
        return Expr(ex::ConstantRef{"create_function"});
      case K::Define:
        return parse_define();
      case K::List:
        return parse_list_expr();
      case K::Isset:
        return parse_isset();
      case K::Empty: {
        advance();
        QV_TRY_VOID(expect(K::OpenParen));
        QV_TRY(Expr e, parse_expression());
        QV_TRY_VOID(expect(K::CloseParen));
        return Expr(ex::EmptyCheck{std::move(e)});
      }
      case K::Die:
        return parse_die();
      case K::New:
        return parse_new();
      case K::Include:
      case K::IncludeOnce:
      case K::Require:
      case K::RequireOnce: {
        advance();
        QV_TRY(Expr e, nested_expression());
        (void)e;
        return Expr(ex::Null{});
      }
      case K::Backslash:
        // The leading separator is dropped, so "\strlen($s)" and "strlen($s)" give the same node.
        advance();
        if (at(K::Identifier)) return parse_named_call_or_constant();
        return std::unexpected(VmError::parse_error("expected identifier after '\\'"));
      case K::OpenParen:
        return parse_paren_expr();
      // Brackets in an expression are an array literal. Statements that begin with a destructuring
      // pattern are caught earlier, in parse_expression_or_assign_stmt.
      case K::OpenBracket: {
        advance();
        QV_TRY(auto elems, parse_array_elements(K::CloseBracket));
        QV_TRY_VOID(expect(K::CloseBracket));
        return Expr(ex::ArrayLiteral{std::move(elems)});
      }
      case K::Eof:
        return std::unexpected(VmError::parse_error("unexpected end of input"));
      default:
        return std::unexpected(VmError::parse_error("unexpected token: " + tokenizer::debug(t)));
    }
  });
}

// true, false, null, array(...), or a named call or constant.
Result<Expr> Productions::parse_identifier_primary() {
  // The lowered copy is used for the comparison alone, so "TRUE" and "Null" match. Other names
  // keep their original spelling, which parse_named_call_or_constant reads from the token again.
  std::string l = lower_ascii(cur().text);
  if (l == "true") {
    advance();
    return Expr(ex::True{});
  }
  if (l == "false") {
    advance();
    return Expr(ex::False{});
  }
  if (l == "null") {
    advance();
    return Expr(ex::Null{});
  }
  if (l == "array") return parse_array_literal_keyword();
  return parse_named_call_or_constant();
}

// "$$name", "${expr}", "$$$name"...
Result<Expr> Productions::parse_variable_variable() {
  // Each further "$" re-enters this routine through parse_primary, so the nesting limit is applied
  // here as well.
  QV_TRY_VOID(enter_prefix());
  PrefixLeave leave{prefix_depth_};
  advance();
  if (at(K::Identifier) || at(K::Variable)) {
    std::string name = cur().text;
    advance();
    return Expr(ex::VariableVariable{Expr(ex::Variable{std::move(name)})});
  }
  if (at(K::OpenBrace)) {
    advance();
    QV_TRY(Expr inner, parse_expression());
    QV_TRY_VOID(expect(K::CloseBrace));
    return Expr(ex::VariableVariable{std::move(inner)});
  }
  QV_TRY(Expr inner, parse_primary());
  return Expr(ex::VariableVariable{std::move(inner)});
}

// list(a, , b): the assignment targets, empty slots kept.
Result<Expr> Productions::parse_list_expr() {
  advance();
  QV_TRY_VOID(expect(K::OpenParen));
  std::vector<std::optional<ast::AssignTarget>> slots;
  for (;;) {
    // In "list($a, , $b)" the second round finds a comma where an entry should be, adds an empty
    // slot and lets the shared eat below consume the comma, for three slots in total. A trailing
    // comma meets the ")" test first and adds none.
    if (at(K::Comma)) {
      slots.emplace_back();
    } else if (at(K::CloseParen)) {
      break;
    } else {
      // A nested list(...) comes back as a ListExpr, which converts to a nested target. An entry
      // that cannot be a target leaves an empty slot, so later entries keep their positions.
      QV_TRY(Expr e, nested_expression());
      auto tgt = expr_to_assign_target(e);
      if (tgt) {
        slots.emplace_back(std::move(*tgt));
      } else {
        slots.emplace_back();
      }
    }
    if (!eat(K::Comma)) break;
  }
  QV_TRY_VOID(expect(K::CloseParen));
  return Expr(ex::ListExpr{std::move(slots)});
}

// isset(a, b, ...).
Result<Expr> Productions::parse_isset() {
  advance();
  QV_TRY_VOID(expect(K::OpenParen));
  ast::ExprList args;
  QV_TRY(Expr first, parse_expression());
  args.push_back(std::move(first));
  while (eat(K::Comma)) {
    QV_TRY(Expr e, nested_expression());
    if (!room_for(args)) return std::unexpected(VmError::timeout());
    args.push_back(std::move(e));
  }
  QV_TRY_VOID(expect(K::CloseParen));
  return Expr(ex::Isset{std::move(args)});
}

// die / exit, with or without a parenthesised status.
Result<Expr> Productions::parse_die() {
  advance();
  if (eat(K::OpenParen)) {
    // "die" and "die()" both give an absent status, so they cannot be told apart afterwards.
    if (eat(K::CloseParen)) return Expr(ex::Die{std::nullopt});
    QV_TRY(Expr e, parse_expression());
    QV_TRY_VOID(expect(K::CloseParen));
    return Expr(ex::Die{ast::Box<Expr>(std::move(e))});
  }
  return Expr(ex::Die{std::nullopt});
}

// new Name(args), new static(...); a dynamic class name parses and is dropped.
Result<Expr> Productions::parse_new() {
  advance();
  std::string name;
  if (at(K::Identifier) || at(K::Backslash)) {
    if (eat(K::Backslash)) name += '\\';
    if (at(K::Identifier)) {
      name += cur().text;
      advance();
    }
    // The separator is added along with the identifier after it, so a trailing backslash is
    // consumed but does not end up in the name.
    while (at(K::Backslash)) {
      advance();
      if (at(K::Identifier)) {
        name += '\\';
        name += cur().text;
        advance();
      }
    }
  } else if (at(K::Static)) {
    advance();
    name = "static";
  } else {
    QV_TRY(Expr cls, parse_primary());
    (void)cls;
    if (eat(K::OpenParen)) {
      QV_TRY(auto args, parse_call_args());
      (void)args;
      QV_TRY_VOID(expect(K::CloseParen));
    }
    return Expr(ex::Null{});
  }
  ast::ExprList args;
  // The argument list is optional: "new A" and "new A()" produce the same node. It is read here so
  // that the parentheses are not left for the postfix loop.
  if (eat(K::OpenParen)) {
    QV_TRY(args, parse_call_args());
    QV_TRY_VOID(expect(K::CloseParen));
  }
  return Expr(ex::New{std::move(name), std::move(args)});
}

Result<Expr> Productions::parse_named_call_or_constant() {
  std::string name = cur().text;
  advance();
  if (!at(K::OpenParen)) return Expr(ex::ConstantRef{std::move(name)});
  advance();
  QV_TRY(auto args, parse_call_args());
  QV_TRY_VOID(expect(K::CloseParen));
  // Just the one-argument form gets its own node; with another number of arguments it remains an
  // ordinary call. The name is compared ignoring case and moved afterwards.
  if (lower_ascii(name) == "defined" && args.size() == 1) {
    return Expr(ex::DefinedCall{std::move(args[0])});
  }
  // A named call stores its name as a string literal callee, the same shape that 'f'($x) produces
  // in parse_postfix.
  return Expr(ex::FunctionCall{Expr(ex::StringLiteral{std::move(name)}), std::move(args)});
}

Result<Expr> Productions::parse_eval() {
  advance();
  QV_TRY_VOID(expect(K::OpenParen));
  QV_TRY(Expr e, nested_expression());
  QV_TRY_VOID(expect(K::CloseParen));
  return Expr(ex::Eval{std::move(e)});
}

Result<Expr> Productions::parse_assert() {
  advance();
  QV_TRY_VOID(expect(K::OpenParen));
  QV_TRY(Expr e, nested_expression());
  QV_TRY_VOID(expect(K::CloseParen));
  return Expr(ex::Assert{std::move(e)});
}

Result<Expr> Productions::parse_define() {
  advance();
  QV_TRY_VOID(expect(K::OpenParen));
  QV_TRY(Expr name, nested_expression());
  QV_TRY_VOID(expect(K::Comma));
  QV_TRY(Expr value, nested_expression());
  // A third argument is accepted and thrown away. An ordinary error inside it is ignored as well,
  // leaving the ")" check below to decide whether the call is well formed; a time-out is still
  // passed on.
  if (eat(K::Comma)) {
    auto discarded = parse_expression();
    if (!discarded && is_timeout_kind(discarded.error())) {
      return std::unexpected(VmError::timeout());
    }
  }
  QV_TRY_VOID(expect(K::CloseParen));
  return Expr(ex::DefineCall{std::move(name), std::move(value)});
}

Result<Expr> Productions::parse_create_function_call() {
  advance();
  QV_TRY_VOID(expect(K::OpenParen));
  ast::ExprList args;
  if (!at(K::CloseParen)) {
    QV_TRY(Expr first, nested_expression());
    args.push_back(std::move(first));
    while (eat(K::Comma)) {
      // Allows a trailing comma before ")", which parse_call_args does not do.
      if (at(K::CloseParen)) break;
      QV_TRY(Expr e, nested_expression());
      if (!room_for(args)) return std::unexpected(VmError::timeout());
      args.push_back(std::move(e));
    }
  }
  QV_TRY_VOID(expect(K::CloseParen));
  return Expr(ex::FunctionCall{Expr(ex::StringLiteral{"create_function"}), std::move(args)});
}

// Returns the inner expression without a node for the parentheses. Callers therefore judge "($a)"
// exactly as "$a", for instance when testing whether it can be assigned to or called.
Result<Expr> Productions::parse_paren_expr() {
  advance();
  QV_TRY(Expr e, nested_expression());
  QV_TRY_VOID(expect(K::CloseParen));
  return e;
}

Result<Expr> Productions::parse_array_literal_keyword() {
  advance();
  QV_TRY_VOID(expect(K::OpenParen));
  QV_TRY(auto elems, parse_array_elements(K::CloseParen));
  QV_TRY_VOID(expect(K::CloseParen));
  return Expr(ex::ArrayLiteral{std::move(elems)});
}

// Serves both [...] and array(...), which differ in the closing kind. "[1, 'k' => 2,]" gives one
// element without a key and one with key 'k'; the trailing comma is fine because the closing token
// is tested before each element. That token is left for the caller.
Result<std::vector<ast::ArrayElement>> Productions::parse_array_elements(K closing) {
  std::vector<ast::ArrayElement> elems;
  for (;;) {
    if (at(closing)) return elems;
    QV_TRY(Expr first, nested_expression());
    if (eat(K::Arrow)) {
      QV_TRY(Expr value, nested_expression());
      if (!room_for(elems)) return std::unexpected(VmError::timeout());
      elems.push_back(ast::ArrayElement{std::move(first), std::move(value)});
    } else {
      if (!room_for(elems)) return std::unexpected(VmError::timeout());
      elems.push_back(ast::ArrayElement{std::nullopt, std::move(first)});
    }
    if (!eat(K::Comma)) return elems;
  }
}

// ---- public entry ------------------------------------------------------------------------

Result<StmtList> Parser::parse() {
  // A fresh Productions for each call, so cursor, depth counters and stop flags start anew.
  Productions p(deadline_, *tokens_, debug_lines_);
  auto program = p.parse();
  // Copied out before returning and regardless of the outcome, so the drop count and messages are
  // also available after a failed parse.
  dropped_ = p.dropped_statements();
  dropped_messages_ = p.take_dropped_messages();
  return program;
}

}  // namespace php_vm::parser
