// Syntax tree of one PHP text, as built by php_vm::parser::Parser and run by the interpreter.
//
// Ownership: every child is owned by exactly one parent (Box for a single child, inline
// vectors for lists); nothing is shared and nothing points back. The caller of
// Parser::parse owns the top-level statement list. Nodes carry no source positions.
//
// Depth: trees may be arbitrarily deep (long operator chains, deeply nested blocks).
// Destroying, copying and rendering a tree never exhausts the stack: destruction hands deep
// subtrees to a per-thread work list, copying and rendering grow the stack on demand.
//
// Thread-safety: a tree is a plain value; distinct trees may be used from distinct threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace php_vm::ast {

struct Expr;
struct Stmt;
struct AssignTarget;
struct ArrayElement;
struct FuncParam;
struct ClassMethod;
struct ClassProperty;
struct ClassConstant;
struct CatchClause;
struct SwitchCase;

// A PHP string: bytes without an encoding.
using Bytes = std::string;
using StmtList = std::vector<Stmt>;
using ExprList = std::vector<Expr>;

// True when T is one of the alternatives of the variant V.
template <typename T, typename V>
struct is_alternative;
template <typename T, typename... Ts>
struct is_alternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {
};

// An owning pointer to one child that copies deeply. Never null once constructed from a value.
template <typename T>
class Box {
 public:
  Box() = default;
  Box(T value);  // NOLINT(google-explicit-constructor): boxes are built from values freely
  Box(const Box& other);
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other);
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() const { return *p_; }
  T* operator->() const { return p_.get(); }
  T* get() const { return p_.get(); }
  explicit operator bool() const { return p_ != nullptr; }
  std::unique_ptr<T>& ptr() { return p_; }

 private:
  std::unique_ptr<T> p_;
};

enum class BinOp : uint8_t {
  Add,
  Sub,
  Mul,
  Div,
  Mod,
  Concat,
  BitAnd,
  BitOr,
  BitXor,
  ShiftLeft,
  ShiftRight,
  Equal,
  NotEqual,
  Identical,
  NotIdentical,
  Less,
  Greater,
  LessEq,
  GreaterEq,
  LogicalAnd,
  LogicalOr,
  LogicalXor,
  KeywordAnd,
  KeywordOr,
  Pow,  // a ** b: exponentiation
};

enum class UnaryOp : uint8_t { Negate, Not, BitwiseNot, Plus };

enum class CompoundOp : uint8_t {
  Concat,
  Add,
  Sub,
  Mul,
  Div,
  Mod,
  BitAnd,
  BitOr,
  BitXor,
  ShiftLeft,
  ShiftRight,
  Pow,           // a **= b
  NullCoalesce,  // a ??= b: assigns only when a is null or unset
};

enum class CastType : uint8_t { Int, Float, String, Bool, Array };

enum class Visibility : uint8_t { Public, Protected, Private };

// ---- Expression variants -------------------------------------------------------------
namespace expr {
struct IntLiteral {
  int64_t value;
};
struct FloatLiteral {
  double value;
};
struct StringLiteral {
  Bytes value;
};
struct Null {};
struct True {};
struct False {};
struct Variable {
  std::string name;
};
struct VariableVariable {
  Box<Expr> name;
};
struct Globals {};
struct ArrayAccess {
  Box<Expr> container;
  Box<Expr> index;
};
struct FunctionCall {
  Box<Expr> name;
  ExprList args;
};
struct Eval {
  Box<Expr> code;
};
struct Assert {
  Box<Expr> code;
};
struct DefineCall {
  Box<Expr> name;
  Box<Expr> value;
};
struct DefinedCall {
  Box<Expr> name;
};
struct Isset {
  ExprList args;
};
struct EmptyCheck {
  Box<Expr> operand;
};
struct Die {
  std::optional<Box<Expr>> arg;
};
struct BinaryOp {
  Box<Expr> left;
  BinOp op;
  Box<Expr> right;
};
struct UnaryOp {
  ast::UnaryOp op;
  Box<Expr> operand;
};
struct PreIncDec {
  std::string var;
  bool is_increment;
};
struct PostIncDec {
  std::string var;
  bool is_increment;
};
struct PreIncDecExpr {
  Box<Expr> expr;
  bool is_increment;
};
struct PostIncDecExpr {
  Box<Expr> expr;
  bool is_increment;
};
struct Ternary {
  Box<Expr> condition;
  std::optional<Box<Expr>> then_expr;
  Box<Expr> else_expr;
};
struct NullCoalesce {
  Box<Expr> left;
  Box<Expr> right;
};
struct ArrayLiteral {
  std::vector<ArrayElement> elements;
};
struct Cast {
  CastType type;
  Box<Expr> operand;
};
struct ErrorSuppress {
  Box<Expr> operand;
};
struct Assign {
  Box<AssignTarget> target;
  Box<Expr> value;
};
struct CompoundAssign {
  Box<AssignTarget> target;
  CompoundOp op;
  Box<Expr> value;
};
struct ListExpr {
  std::vector<std::optional<AssignTarget>> entries;
};
struct Print {
  Box<Expr> operand;
};
struct ConstantRef {
  std::string name;
};
struct New {
  std::string class_name;
  ExprList args;
};
struct MethodCall {
  Box<Expr> object;
  std::string method;
  ExprList args;
};
struct PropertyAccess {
  Box<Expr> object;
  std::string property;
};
struct StaticMethodCall {
  std::string class_name;
  std::string method;
  ExprList args;
};
struct StaticAccess {
  std::string class_name;
  std::string member;
};
struct Closure {
  std::vector<FuncParam> params;
  StmtList body;
  std::vector<std::pair<std::string, bool>> use_vars;  // (name, by reference)
};
struct This {};
struct Instanceof {
  Box<Expr> expr;
  std::string class_name;
};
}  // namespace expr

struct Expr {
  using Variant =
      std::variant<expr::IntLiteral, expr::FloatLiteral, expr::StringLiteral, expr::Null,
                   expr::True, expr::False, expr::Variable, expr::VariableVariable, expr::Globals,
                   expr::ArrayAccess, expr::FunctionCall, expr::Eval, expr::Assert,
                   expr::DefineCall, expr::DefinedCall, expr::Isset, expr::EmptyCheck, expr::Die,
                   expr::BinaryOp, expr::UnaryOp, expr::PreIncDec, expr::PostIncDec,
                   expr::PreIncDecExpr, expr::PostIncDecExpr, expr::Ternary, expr::NullCoalesce,
                   expr::ArrayLiteral, expr::Cast, expr::ErrorSuppress, expr::Assign,
                   expr::CompoundAssign, expr::ListExpr, expr::Print, expr::ConstantRef, expr::New,
                   expr::MethodCall, expr::PropertyAccess, expr::StaticMethodCall,
                   expr::StaticAccess, expr::Closure, expr::This, expr::Instanceof>;

  Variant v;

  Expr();  // Null
  template <typename T,
            typename = std::enable_if_t<is_alternative<std::decay_t<T>, Variant>::value ||
                                        std::is_same_v<std::decay_t<T>, Variant>>>
  Expr(T&& alt) : v(std::forward<T>(alt)) {}  // NOLINT(google-explicit-constructor)
  Expr(const Expr& other);
  Expr(Expr&& other) noexcept;
  Expr& operator=(const Expr& other);
  Expr& operator=(Expr&& other) noexcept;
  ~Expr();

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(v);
  }
  template <typename T>
  T* as() {
    return std::get_if<T>(&v);
  }
  template <typename T>
  const T* as() const {
    return std::get_if<T>(&v);
  }
};

struct ArrayElement {
  std::optional<Expr> key;
  Expr value;
};

struct FuncParam {
  std::string name;
  std::optional<Expr> default_value;  // shown as "default" in the debug form
  bool by_reference = false;
};

// ---- Assignment targets ----------------------------------------------------------------
namespace target {
struct Variable {
  std::string name;
};
struct VariableVariable {
  Box<Expr> name;
};
struct ArrayAccess {
  Box<AssignTarget> container;
  Expr index;
};
struct ArrayPush {
  Box<AssignTarget> container;
};
struct List {
  std::vector<std::optional<AssignTarget>> entries;
};
struct ObjectProperty {
  Box<AssignTarget> object;
  std::string property;
};
struct ObjectPropertyDynamic {
  Box<AssignTarget> object;
  Box<Expr> property;
};
struct StaticProperty {
  std::string class_name;
  std::string property;
};
}  // namespace target

struct AssignTarget {
  using Variant = std::variant<target::Variable, target::VariableVariable, target::ArrayAccess,
                               target::ArrayPush, target::List, target::ObjectProperty,
                               target::ObjectPropertyDynamic, target::StaticProperty>;
  Variant v;

  AssignTarget();
  template <typename T,
            typename = std::enable_if_t<is_alternative<std::decay_t<T>, Variant>::value ||
                                        std::is_same_v<std::decay_t<T>, Variant>>>
  AssignTarget(T&& alt) : v(std::forward<T>(alt)) {}  // NOLINT(google-explicit-constructor)
  AssignTarget(const AssignTarget& other);
  AssignTarget(AssignTarget&& other) noexcept;
  AssignTarget& operator=(const AssignTarget& other);
  AssignTarget& operator=(AssignTarget&& other) noexcept;
  ~AssignTarget();

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(v);
  }
  template <typename T>
  T* as() {
    return std::get_if<T>(&v);
  }
  template <typename T>
  const T* as() const {
    return std::get_if<T>(&v);
  }
};

// ---- Statement variants ----------------------------------------------------------------
namespace stmt {
struct Expression {
  Expr expr;
};
struct Echo {
  ExprList exprs;
};
struct Assign {
  AssignTarget target;
  Expr value;
};
struct CompoundAssign {
  AssignTarget target;
  CompoundOp op;
  Expr value;
};
struct If {
  Expr condition;
  StmtList then_body;
  std::vector<std::pair<Expr, StmtList>> elseif_clauses;
  std::optional<StmtList> else_body;
};
struct While {
  Expr condition;
  StmtList body;
};
struct DoWhile {
  StmtList body;
  Expr condition;
};
struct For {
  StmtList init;
  ExprList condition;
  StmtList update;
  StmtList body;
};
struct ForEach {
  Expr iterable;
  std::optional<std::string> key_var;
  std::string value_var;
  StmtList body;
};
struct Switch {
  Expr expr;
  std::vector<SwitchCase> cases;
};
struct Return {
  std::optional<Expr> value;
};
struct Break {
  std::optional<Expr> level;
};
struct Continue {
  std::optional<Expr> level;
};
struct FunctionDecl {
  std::string name;
  std::vector<FuncParam> params;
  StmtList body;
};
struct Global {
  std::vector<std::string> names;
};
struct StaticVar {
  std::string name;
  std::optional<Expr> value;
};
struct Unset {
  ExprList exprs;
};
struct Goto {
  std::string label;
};
struct Label {
  std::string name;
};
struct ClassDef {
  std::string name;
  std::optional<std::string> parent;
  std::vector<ClassProperty> properties;
  std::vector<ClassMethod> methods;
  std::vector<ClassConstant> constants;
};
struct TryCatch {
  StmtList try_body;
  std::vector<CatchClause> catches;
  std::optional<StmtList> finally_body;
};
struct Throw {
  Expr value;
};
struct Include {
  Expr path;
};
struct Noop {};
struct InlineHtml {
  Bytes html;
};
}  // namespace stmt

struct Stmt {
  using Variant =
      std::variant<stmt::Expression, stmt::Echo, stmt::Assign, stmt::CompoundAssign, stmt::If,
                   stmt::While, stmt::DoWhile, stmt::For, stmt::ForEach, stmt::Switch, stmt::Return,
                   stmt::Break, stmt::Continue, stmt::FunctionDecl, stmt::Global, stmt::StaticVar,
                   stmt::Unset, stmt::Goto, stmt::Label, stmt::ClassDef, stmt::TryCatch,
                   stmt::Throw, stmt::Include, stmt::Noop, stmt::InlineHtml>;
  Variant v;

  Stmt();  // Noop
  template <typename T,
            typename = std::enable_if_t<is_alternative<std::decay_t<T>, Variant>::value ||
                                        std::is_same_v<std::decay_t<T>, Variant>>>
  Stmt(T&& alt) : v(std::forward<T>(alt)) {}  // NOLINT(google-explicit-constructor)
  Stmt(const Stmt& other);
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(const Stmt& other);
  Stmt& operator=(Stmt&& other) noexcept;
  ~Stmt();

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(v);
  }
  template <typename T>
  T* as() {
    return std::get_if<T>(&v);
  }
  template <typename T>
  const T* as() const {
    return std::get_if<T>(&v);
  }
};

struct ClassMethod {
  std::string name;
  std::vector<FuncParam> params;
  StmtList body;
  bool is_static = false;
  Visibility visibility = Visibility::Public;
};

struct ClassProperty {
  std::string name;
  std::optional<Expr> default_value;  // shown as "default" in the debug form
  bool is_static = false;
  Visibility visibility = Visibility::Public;
};

struct ClassConstant {
  std::string name;
  Expr value;
};

struct CatchClause {
  std::optional<std::string> type_name;
  std::string var_name;
  StmtList body;
};

struct SwitchCase {
  std::optional<Expr> value;
  StmtList body;
};

// Debug renderings in the derived style: variant name, then the fields in parentheses
// (positional) or in braces with field names (named), e.g.
//   BinaryOp { left: Variable("a"), op: Add, right: IntLiteral(1) }
// Byte strings render as lists of decimal byte values, names as quoted escaped text.
std::string debug(const Expr& e);
std::string debug(const AssignTarget& t);
std::string debug(const Stmt& s);
std::string debug(const StmtList& list);

// Renders text in double quotes with quotes, backslashes and control characters escaped.
std::string quote_text(std::string_view text);
// Renders bytes as "[104, 105]".
std::string byte_list(std::string_view bytes);
// Shortest round-trip form of a double, always with a fraction or exponent ("1.0", "0.5").
std::string float_text(double d);

// ---- Box implementation ----------------------------------------------------------------
template <typename T>
Box<T>::Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
template <typename T>
Box<T>::Box(const Box& other) : p_(other.p_ ? std::make_unique<T>(*other.p_) : nullptr) {}
template <typename T>
Box<T>& Box<T>::operator=(const Box& other) {
  if (this != &other) p_ = other.p_ ? std::make_unique<T>(*other.p_) : nullptr;
  return *this;
}

}  // namespace php_vm::ast
