// The parser's productions (parser.cpp), visible to its unit tests, which reach single
// productions through them; nothing outside the parser uses them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "php_vm/ast.hpp"
#include "php_vm/parser.hpp"
#include "php_vm/tokenizer.hpp"
#include "php_vm_value/run_budget.hpp"
#include "php_vm_value/vm_error.hpp"

namespace php_vm::parser::detail {

// The modifiers before a class member; a member of an abstract class counts as abstract.
struct MemberModifiers {
  ast::Visibility vis;
  bool is_static;
  bool is_abstract;
};

// The productions over one token list, and the cursor, depths and flags of one parse.
class Productions {
 public:
  Productions(tokenizer::Deadline deadline, const std::vector<tokenizer::Token>& tokens,
              bool debug_lines)
      : deadline_(deadline), tokens_(&tokens), debug_lines_(debug_lines) {}

  [[nodiscard]] Result<ast::StmtList> parse();
  size_t dropped_statements() const { return dropped_; }
  std::vector<std::string> take_dropped_messages() { return std::move(dropped_messages_); }

  // Single productions, which the unit tests also reach: each parses from the current token.
  [[nodiscard]] Result<ast::Expr> parse_expression();
  // Converts an assignable expression into a target. On success the expression's contents
  // are moved into the target; on failure the expression is left as it was.
  [[nodiscard]] Result<ast::AssignTarget> expr_to_assign_target(ast::Expr& e);

 private:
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
  std::string parse_class_parent();
  void skip_interface_names();
  [[nodiscard]] Result<void> parse_class_member(ast::stmt::ClassDef& def, bool class_abstract);
  MemberModifiers parse_member_modifiers(bool class_abstract);
  [[nodiscard]] Result<ast::ClassMethod> parse_method(const MemberModifiers& mods);
  [[nodiscard]] Result<ast::ClassProperty> parse_property(bool is_static, ast::Visibility vis);
  [[nodiscard]] Result<ast::ClassConstant> parse_class_constant();
  void skip_trait_use();

  [[nodiscard]] Result<ast::Stmt> parse_try_catch();
  [[nodiscard]] Result<ast::Stmt> parse_throw();
  [[nodiscard]] Result<ast::Stmt> parse_global();
  [[nodiscard]] Result<ast::Stmt> parse_static();
  [[nodiscard]] Result<ast::Stmt> parse_unset();
  [[nodiscard]] Result<ast::Stmt> parse_namespace();
  [[nodiscard]] Result<ast::Stmt> parse_use_statement();

  // ---- expressions ----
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

}  // namespace php_vm::parser::detail
