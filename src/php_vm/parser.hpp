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
#include "php_vm/value/vm_error.hpp"

namespace php_vm::parser {

template <typename T>
using Result = std::expected<T, value::VmError>;

class Parser {
 public:
  // Borrows `tokens` for the parser's lifetime.
  Parser(tokenizer::Deadline deadline, const std::vector<tokenizer::Token>& tokens)
      : deadline_(deadline), tokens_(&tokens) {}

  // The statements of the whole text, or Timeout.
  Result<ast::StmtList> parse();

  // Statements dropped by error recovery so far, and the messages of the first few
  // (diagnostics only; the tree never depends on them).
  size_t dropped_statements() const { return dropped_; }
  const std::vector<std::string>& dropped_messages() const { return dropped_messages_; }

  // ---- frame and statements ----
  Result<ast::StmtList> parse_block_inner(bool nested_recovery);
  Result<ast::Stmt> parse_statement();
  Result<ast::Stmt> parse_echo();
  bool eat(tokenizer::TokenKind kind);
  Result<void> expect(tokenizer::TokenKind kind);
  void expect_semicolon();
  void skip_to_recovery();

  Result<ast::Stmt> parse_expression_or_assign_stmt();
  Result<std::vector<std::optional<ast::AssignTarget>>> parse_short_list_targets();
  // Converts an assignable expression into a target. On success the expression's contents
  // are moved into the target; on failure the expression is left as it was.
  Result<ast::AssignTarget> expr_to_assign_target(ast::Expr& e);

  Result<ast::Stmt> parse_if();
  Result<ast::Stmt> parse_while();
  Result<ast::Stmt> parse_do_while();
  Result<ast::Stmt> parse_for();
  Result<ast::Stmt> parse_for_inner_stmt();
  Result<ast::Stmt> parse_foreach();
  Result<std::string> parse_foreach_var(ast::StmtList& extra);
  Result<ast::Stmt> parse_switch();
  Result<ast::Stmt> parse_return();
  Result<ast::Stmt> parse_break();
  Result<ast::Stmt> parse_continue();
  Result<ast::Stmt> parse_goto();
  Result<ast::Stmt> parse_label();

  Result<ast::Stmt> parse_function_or_closure();
  Result<ast::Expr> parse_closure_expr();
  Result<std::vector<ast::FuncParam>> parse_func_params();
  void skip_type_name();
  void skip_return_type_hint();

  Result<ast::Stmt> parse_class_like();

  Result<ast::Stmt> parse_try_catch();
  Result<ast::Stmt> parse_throw();
  Result<ast::Stmt> parse_global();
  Result<ast::Stmt> parse_static();
  Result<ast::Stmt> parse_unset();
  Result<ast::Stmt> parse_namespace();
  Result<ast::Stmt> parse_use_statement();

  // ---- expressions ----
  Result<ast::Expr> parse_expression();
  Result<ast::Expr> parse_logical_expr(uint8_t min_prec);
  Result<ast::Expr> parse_assignment_expr();
  Result<ast::Expr> parse_ternary();
  Result<ast::Expr> parse_null_coalesce();
  Result<ast::Expr> parse_binop(uint8_t min_prec);
  // An operand with its right-associative `**` chain, which binds tighter than the prefix
  // operators on its left.
  Result<ast::Expr> parse_power();
  Result<ast::Expr> parse_unary();
  Result<ast::Expr> parse_postfix();
  Result<ast::Expr> apply_postfix_access(ast::Expr e);
  Result<ast::ExprList> parse_call_args();
  Result<ast::Expr> parse_primary();
  Result<ast::Expr> parse_identifier_primary();
  Result<ast::Expr> parse_variable_variable();
  Result<ast::Expr> parse_list_expr();
  Result<ast::Expr> parse_isset();
  Result<ast::Expr> parse_die();
  Result<ast::Expr> parse_new();
  Result<ast::Expr> parse_named_call_or_constant();
  Result<ast::Expr> parse_eval();
  Result<ast::Expr> parse_assert();
  Result<ast::Expr> parse_define();
  Result<ast::Expr> parse_create_function_call();
  Result<ast::Expr> parse_paren_expr();
  Result<ast::Expr> parse_array_literal_keyword();
  Result<std::vector<ast::ArrayElement>> parse_array_elements(tokenizer::TokenKind closing);

 private:
  const tokenizer::Token& cur() const;
  const tokenizer::Token& peek(size_t ahead) const;
  tokenizer::TokenKind kind() const { return cur().kind; }
  bool at(tokenizer::TokenKind k) const { return cur().kind == k; }
  void advance();
  Result<void> tick();
  Result<void> check_and_tick();
  Result<ast::Expr> nested_expression();
  void flat_skip();
  void brace_skip();
  void record_drop(const value::VmError& e);
  bool find_destructuring_assign() const;
  Result<ast::StmtList> parse_alt_body(std::initializer_list<tokenizer::TokenKind> ends);
  Result<ast::StmtList> parse_body(bool allow_colon, bool* used_colon);
  Result<ast::Expr> parse_paren_condition();
  Result<ast::Stmt> parse_jump(int which);
  Result<ast::Expr> parse_prefix_operand();
  std::string qualified_name_text();
  void skip_qualified_name();

  tokenizer::Deadline deadline_;
  const std::vector<tokenizer::Token>* tokens_;
  size_t pos_ = 0;
  uint32_t ticks_ = 0;
  uint32_t depth_ = 0;
  uint32_t stmt_depth_ = 0;  // statements being parsed inside each other
  bool timed_out_ = false;
  size_t dropped_ = 0;
  std::vector<std::string> dropped_messages_;
};

}  // namespace php_vm::parser
