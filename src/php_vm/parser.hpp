// Error-tolerant recursive-descent parser over the tokens of one PHP text.
//
// A statement that fails to parse is dropped, the parser resynchronises on a statement
// boundary and goes on; only a passed deadline (VmError Timeout) ends the parse. Expression
// nesting is bounded by limits::kMaxParseDepth; deep statement nesting and long operator
// chains run on stack segments grown on demand, so no input exhausts the thread's stack.
//
// Thread-safety: a Parser belongs to one thread and parses one token list once.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "php_vm/ast.hpp"
#include "php_vm/tokenizer.hpp"
#include "php_vm_value/run_budget.hpp"
#include "php_vm_value/vm_error.hpp"

namespace php_vm::parser {

template <typename T>
using Result = std::expected<T, value::VmError>;

class Parser {
 public:
  // Borrows `tokens` for the parser's lifetime. `debug_lines`: statements dropped by error
  // recovery are reported on the debug output (DebugSettings::vm_debug).
  Parser(tokenizer::Deadline deadline, const std::vector<tokenizer::Token>& tokens,
         bool debug_lines = false)
      : deadline_(deadline), tokens_(&tokens), debug_lines_(debug_lines) {}

  // The statements of the whole text; Timeout, or MemoryLimit when the tree outgrew the heap
  // bound of the run (value::heap_exceeded).
  [[nodiscard]] Result<ast::StmtList> parse();

  // Statements dropped by error recovery so far, and the messages of the first few
  // (diagnostics only; the tree never depends on them).
  size_t dropped_statements() const { return dropped_; }
  const std::vector<std::string>& dropped_messages() const { return dropped_messages_; }

 private:
  // The parser's unit tests reach single productions through this.
  friend struct ParserTestPeer;

  // ---- frame and statements ----
  [[nodiscard]] Result<ast::StmtList> parse_block_inner(bool nested_recovery);
  [[nodiscard]] Result<ast::Stmt> parse_statement();
  [[nodiscard]] Result<ast::Stmt> parse_echo();
  bool eat(tokenizer::TokenKind kind);
  [[nodiscard]] Result<void> expect(tokenizer::TokenKind kind);
  void expect_semicolon();
  void skip_to_recovery();

  [[nodiscard]] Result<ast::Stmt> parse_expression_or_assign_stmt();
  [[nodiscard]] Result<std::vector<std::optional<ast::AssignTarget>>> parse_short_list_targets();
  // Converts an assignable expression into a target. On success the expression's contents
  // are moved into the target; on failure the expression is left as it was.
  [[nodiscard]] Result<ast::AssignTarget> expr_to_assign_target(ast::Expr& e);

  [[nodiscard]] Result<ast::Stmt> parse_if();
  [[nodiscard]] Result<ast::Stmt> parse_while();
  [[nodiscard]] Result<ast::Stmt> parse_do_while();
  [[nodiscard]] Result<ast::Stmt> parse_for();
  [[nodiscard]] Result<ast::Stmt> parse_for_inner_stmt();
  [[nodiscard]] Result<ast::Stmt> parse_foreach();
  [[nodiscard]] Result<std::string> parse_foreach_var(ast::StmtList& extra);
  [[nodiscard]] Result<ast::Stmt> parse_switch();
  [[nodiscard]] Result<ast::Stmt> parse_return();
  [[nodiscard]] Result<ast::Stmt> parse_break();
  [[nodiscard]] Result<ast::Stmt> parse_continue();
  [[nodiscard]] Result<ast::Stmt> parse_goto();
  [[nodiscard]] Result<ast::Stmt> parse_label();

  [[nodiscard]] Result<ast::Stmt> parse_function_or_closure();
  [[nodiscard]] Result<ast::Expr> parse_closure_expr();
  [[nodiscard]] Result<std::vector<ast::FuncParam>> parse_func_params();
  void skip_type_name();
  void skip_return_type_hint();

  [[nodiscard]] Result<ast::Stmt> parse_class_like();

  [[nodiscard]] Result<ast::Stmt> parse_try_catch();
  [[nodiscard]] Result<ast::Stmt> parse_throw();
  [[nodiscard]] Result<ast::Stmt> parse_global();
  [[nodiscard]] Result<ast::Stmt> parse_static();
  [[nodiscard]] Result<ast::Stmt> parse_unset();
  [[nodiscard]] Result<ast::Stmt> parse_namespace();
  [[nodiscard]] Result<ast::Stmt> parse_use_statement();

  // ---- expressions ----
  [[nodiscard]] Result<ast::Expr> parse_expression();
  [[nodiscard]] Result<ast::Expr> parse_logical_expr(uint8_t min_prec);
  [[nodiscard]] Result<ast::Expr> parse_assignment_expr();
  [[nodiscard]] Result<ast::Expr> parse_ternary();
  [[nodiscard]] Result<ast::Expr> parse_null_coalesce();
  [[nodiscard]] Result<ast::Expr> parse_binop(uint8_t min_prec);
  // An operand with its right-associative `**` chain, which binds tighter than the prefix
  // operators on its left.
  [[nodiscard]] Result<ast::Expr> parse_power();
  [[nodiscard]] Result<ast::Expr> parse_unary();
  [[nodiscard]] Result<ast::Expr> parse_postfix();
  [[nodiscard]] Result<ast::Expr> apply_postfix_access(ast::Expr e);
  [[nodiscard]] Result<ast::ExprList> parse_call_args();
  [[nodiscard]] Result<ast::Expr> parse_primary();
  [[nodiscard]] Result<ast::Expr> parse_identifier_primary();
  [[nodiscard]] Result<ast::Expr> parse_variable_variable();
  [[nodiscard]] Result<ast::Expr> parse_list_expr();
  [[nodiscard]] Result<ast::Expr> parse_isset();
  [[nodiscard]] Result<ast::Expr> parse_die();
  [[nodiscard]] Result<ast::Expr> parse_new();
  [[nodiscard]] Result<ast::Expr> parse_named_call_or_constant();
  [[nodiscard]] Result<ast::Expr> parse_eval();
  [[nodiscard]] Result<ast::Expr> parse_assert();
  [[nodiscard]] Result<ast::Expr> parse_define();
  [[nodiscard]] Result<ast::Expr> parse_create_function_call();
  [[nodiscard]] Result<ast::Expr> parse_paren_expr();
  [[nodiscard]] Result<ast::Expr> parse_array_literal_keyword();
  [[nodiscard]] Result<std::vector<ast::ArrayElement>> parse_array_elements(
      tokenizer::TokenKind closing);

  const tokenizer::Token& cur() const;
  const tokenizer::Token& peek(size_t ahead) const;
  tokenizer::TokenKind kind() const { return cur().kind; }
  bool at(tokenizer::TokenKind k) const { return cur().kind == k; }
  void advance();
  [[nodiscard]] Result<void> tick();
  [[nodiscard]] Result<void> check_and_tick();
  [[nodiscard]] Result<ast::Expr> nested_expression();
  void flat_skip();
  void brace_skip();
  void record_drop(const value::VmError& e);
  bool find_destructuring_assign() const;
  [[nodiscard]] Result<ast::StmtList> parse_alt_body(
      std::initializer_list<tokenizer::TokenKind> ends);
  [[nodiscard]] Result<ast::StmtList> parse_body(bool allow_colon, bool* used_colon);
  [[nodiscard]] Result<ast::Expr> parse_paren_condition();
  [[nodiscard]] Result<ast::Stmt> parse_jump(int which);
  [[nodiscard]] Result<ast::Expr> parse_prefix_operand();
  std::string qualified_name_text();
  void skip_qualified_name();

  tokenizer::Deadline deadline_;
  const std::vector<tokenizer::Token>* tokens_;
  bool debug_lines_;
  size_t pos_ = 0;
  uint32_t ticks_ = 0;
  uint32_t depth_ = 0;
  uint32_t stmt_depth_ = 0;    // statements being parsed inside each other
  uint32_t prefix_depth_ = 0;  // prefix operators, exponents and dollars inside each other
  [[nodiscard]] Result<void> enter_prefix();
  [[nodiscard]] Result<ast::StmtList> parse_program();
  // False, with the parse ended as out of memory, when appending to `list` would grow its
  // storage past the run's heap bound (a long list doubles while its old storage is held).
  template <typename List>
  bool room_for(const List& list) {
    if (!value::heap_exceeded_by_growth(list)) return true;
    out_of_memory_ = true;
    timed_out_ = true;
    return false;
  }
  bool timed_out_ = false;
  bool out_of_memory_ = false;  // the run's heap bound was reached (timed_out_ is set too)
  size_t dropped_ = 0;
  std::vector<std::string> dropped_messages_;
};

}  // namespace php_vm::parser
