/*
 * Implements copying, moving, destruction and debug rendering for the syntax tree nodes. Each node
 * destructor goes through release, which destroys children in place up to a nesting budget and
 * queues deeper ones in a per-thread Graveyard that the outermost release empties. Copying and
 * rendering do recurse, but ask for more stack at each node. The debug functions run a Printer,
 * whose put overloads dispatch on the variant held by a node and call themselves again for its
 * children, appending everything to one string.
 */
#include "php_vm/ast.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "php_vm/limits.hpp"
#include "php_vm/stack.hpp"
#include "utils/text.hpp"

namespace php_vm::ast {
namespace {

// Nodes whose destruction would nest deeper than kMaxDestroyNesting on the call stack are
// moved here and released one by one once the outermost destructor is done.
struct Graveyard {
  // Counts the in-place releases now active on this thread; zero means that the next release is an
  // outermost one.
  uint32_t depth = 0;
  uint32_t budget = 0;  // nesting allowed below the outermost release in progress
  // Set while the lists are being emptied. Depth is back at zero then, so without this flag each
  // queued node's release would start another drain inside the running one.
  bool draining = false;
  std::vector<std::unique_ptr<Expr>> exprs;
  std::vector<std::unique_ptr<Stmt>> stmts;
  std::vector<std::unique_ptr<AssignTarget>> targets;

  bool empty() const { return exprs.empty() && stmts.empty() && targets.empty(); }
};

// One instance per thread lets trees be destroyed on several threads without locks.
thread_local Graveyard GRAVEYARD;

// Destroying an entry may push its own deep descendants onto these same lists, so the loop runs
// until all three are empty. Each entry is moved into a local and popped before it is destroyed,
// because a push could reallocate the vector that holds it.
void drain(Graveyard& g) {
  g.draining = true;
  while (!g.empty()) {
    if (!g.exprs.empty()) {
      std::unique_ptr<Expr> e = std::move(g.exprs.back());
      g.exprs.pop_back();
      e.reset();
    } else if (!g.stmts.empty()) {
      std::unique_ptr<Stmt> s = std::move(g.stmts.back());
      g.stmts.pop_back();
      s.reset();
    } else {
      std::unique_ptr<AssignTarget> t = std::move(g.targets.back());
      g.targets.pop_back();
      t.reset();
    }
  }
  g.draining = false;
}

// Picks the list at compile time; a node that is neither Expr nor Stmt is taken to be an
// AssignTarget.
template <typename Node>
void push_grave(Graveyard& g, std::unique_ptr<Node> n) {
  if constexpr (std::is_same_v<Node, Expr>) {
    g.exprs.push_back(std::move(n));
  } else if constexpr (std::is_same_v<Node, Stmt>) {
    g.stmts.push_back(std::move(n));
  } else {
    g.targets.push_back(std::move(n));
  }
}

// True for alternatives that own no other nodes, so their destruction can't recurse and needs no
// budget. Listing an alternative that does own nodes would let deep chains bypass the nesting
// limit, while leaving out a childless one only costs time.
bool is_leaf(const Expr& e) {
  return std::visit(
      [](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        return std::is_same_v<T, expr::IntLiteral> || std::is_same_v<T, expr::FloatLiteral> ||
               std::is_same_v<T, expr::StringLiteral> || std::is_same_v<T, expr::Null> ||
               std::is_same_v<T, expr::True> || std::is_same_v<T, expr::False> ||
               std::is_same_v<T, expr::Variable> || std::is_same_v<T, expr::Globals> ||
               std::is_same_v<T, expr::PreIncDec> || std::is_same_v<T, expr::PostIncDec> ||
               std::is_same_v<T, expr::ConstantRef> || std::is_same_v<T, expr::StaticAccess> ||
               std::is_same_v<T, expr::This>;
      },
      e.v);
}
// Global qualifies because its list holds plain strings, whereas Break and Continue don't, since
// their level is an expression.
bool is_leaf(const Stmt& s) {
  return s.is<stmt::Noop>() || s.is<stmt::Goto>() || s.is<stmt::Label>() ||
         s.is<stmt::InlineHtml>() || s.is<stmt::Global>();
}
bool is_leaf(const AssignTarget& t) {
  return t.is<target::Variable>() || t.is<target::StaticProperty>();
}

// A node is released in place while the nesting stays within the budget that the stack left
// at the outermost release allows; deeper nodes move to the work list, which the outermost
// release drains on a stack with room (a fresh segment when the current one is nearly full).
template <typename Node>
void release(Node& n) noexcept {
  if (is_leaf(n)) return;
  Graveyard& g = GRAVEYARD;
  // The budget is measured afresh at each outermost release, as the free stack depends on the
  // caller. Half the red zone is held back, and the comparison keeps the unsigned subtraction from
  // wrapping. Room for ten frames gives a budget of 10, unless kMaxDestroyNesting is lower.
  if (g.depth == 0) {
    size_t left = stack::remaining();
    size_t usable = left > limits::kStackRedZone / 2 ? left - limits::kStackRedZone / 2 : 0;
    size_t levels = usable / limits::kDestroyFrameBytes;
    g.budget = static_cast<uint32_t>(std::min<size_t>(levels, limits::kMaxDestroyNesting));
  }
  // With a budget of 2, the root is released at depth 0 and its child at depth 1, while a non-leaf
  // grandchild arrives at depth 2 and is queued.
  if (g.depth >= g.budget) {
    // Only the variant's content moves to a new heap node, because n itself is already being
    // destroyed and its storage is about to go.
    push_grave(g, std::make_unique<Node>(std::move(n.v)));
  } else {
    // The content moves into a local so that the children die inside this scope, while depth is
    // raised. Left in n.v, they would be destroyed after the destructor body, when this level is
    // no longer counted.
    ++g.depth;
    { typename Node::Variant children(std::move(n.v)); }
    --g.depth;
  }
  // Nested releases see a nonzero depth and leave the queue to the outermost one.
  if (g.depth == 0 && !g.draining && !g.empty()) stack::grow_if_needed([&] { drain(g); });
}

}  // namespace

// ---- special members ---------------------------------------------------------------------

Expr::Expr() : v(expr::Null{}) {}
// Starts as a childless Null and assigns inside the callback, because copying in the initializer
// would recurse before the stack could grow. Every child copied through its Box comes back to this
// constructor, so the check is repeated at each level.
Expr::Expr(const Expr& other) : v(expr::Null{}) {
  stack::grow_if_needed([&] { v = other.v; });
}
// The source keeps its alternative with emptied contents: a moved-from BinaryOp is still a
// BinaryOp, but both of its boxes are null.
Expr::Expr(Expr&& other) noexcept : v(std::move(other.v)) {}
// The copy is complete before the old content is touched. A throwing copy leaves this node
// unchanged, and other may be a descendant of this node.
Expr& Expr::operator=(const Expr& other) {
  if (this != &other) {
    Expr copy(other);
    *this = std::move(copy);
  }
  return *this;
}
// The old content is parked in a local and dies only on return. This matters when a node is
// replaced by its own child, as in moving *left of a BinaryOp into that BinaryOp: the child's
// owner must stay alive until v has been taken.
Expr& Expr::operator=(Expr&& other) noexcept {
  if (this != &other) {
    Expr old(std::move(*this));
    v = std::move(other.v);
  }
  return *this;
}
// Runs before the member v is destroyed, so for non-leaf nodes that later step finds only
// moved-from contents.
Expr::~Expr() { release(*this); }

AssignTarget::AssignTarget() : v(target::Variable{}) {}
// The placeholder variable owns no nodes, so it can be replaced cheaply once the stack has been
// checked.
AssignTarget::AssignTarget(const AssignTarget& other) : v(target::Variable{}) {
  stack::grow_if_needed([&] { v = other.v; });
}
AssignTarget::AssignTarget(AssignTarget&& other) noexcept : v(std::move(other.v)) {}
AssignTarget& AssignTarget::operator=(const AssignTarget& other) {
  if (this != &other) {
    AssignTarget copy(other);
    *this = std::move(copy);
  }
  return *this;
}
// Keeps the previous target alive until the end, since other may be the container inside it.
AssignTarget& AssignTarget::operator=(AssignTarget&& other) noexcept {
  if (this != &other) {
    AssignTarget old(std::move(*this));
    v = std::move(other.v);
  }
  return *this;
}
AssignTarget::~AssignTarget() { release(*this); }

Stmt::Stmt() : v(stmt::Noop{}) {}
// Statement bodies are vectors of Stmt, so copying a nested block re-enters here for each inner
// statement and checks the stack again.
Stmt::Stmt(const Stmt& other) : v(stmt::Noop{}) {
  stack::grow_if_needed([&] { v = other.v; });
}
Stmt::Stmt(Stmt&& other) noexcept : v(std::move(other.v)) {}
Stmt& Stmt::operator=(const Stmt& other) {
  if (this != &other) {
    Stmt copy(other);
    *this = std::move(copy);
  }
  return *this;
}
// Allows a block to be replaced by a statement from its own body, because old holds that body
// until v is set.
Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    Stmt old(std::move(*this));
    v = std::move(other.v);
  }
  return *this;
}
Stmt::~Stmt() { release(*this); }

// ---- text helpers --------------------------------------------------------------------------

std::string quote_text(std::string_view text) {
  // The dump is compared byte for byte, so bytes outside UTF-8 stay as they are.
  return utils::debug_quoted(text, {.raw_invalid = true});
}

// An empty input gives "[]".
std::string byte_list(std::string_view bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    // The step through unsigned char keeps high bytes in 0 to 255. Where char is signed, byte 0xFF
    // converted directly would become 4294967295 with a 32-bit unsigned.
    out += fmt::format("{}", static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
  }
  out += ']';
  return out;
}

std::string float_text(double d) {
  // NaN and the infinities must leave early, or the suffix step below could turn inf into inf.0.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", d);
  // A whole number such as 1.0 is formatted as "1" and becomes "1.0", which keeps it apart from an
  // integer. 1e+30 already has an exponent and stays as it is.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// ---- debug rendering -----------------------------------------------------------------------
namespace {

// The enumerator's value is the index, so the table must follow the order of the enum declaration:
// Concat is enumerator 5 and k[5] is "Concat". A new operator needs its name at the same position,
// and a value outside the enum would read past the table.
const char* name_of(BinOp op) {
  static const char* const k[] = {
      "Add",        "Sub",        "Mul",        "Div",       "Mod",
      "Concat",     "BitAnd",     "BitOr",      "BitXor",    "ShiftLeft",
      "ShiftRight", "Equal",      "NotEqual",   "Identical", "NotIdentical",
      "Less",       "Greater",    "LessEq",     "GreaterEq", "LogicalAnd",
      "LogicalOr",  "LogicalXor", "KeywordAnd", "KeywordOr", "Pow"};
  return k[static_cast<size_t>(op)];
}
const char* name_of(UnaryOp op) {
  static const char* const k[] = {"Negate", "Not", "BitwiseNot", "Plus"};
  return k[static_cast<size_t>(op)];
}
// This enum has its own order, with Concat first, so the table can't be shared with BinOp.
const char* name_of(CompoundOp op) {
  static const char* const k[] = {"Concat",     "Add",    "Sub",         "Mul",    "Div",
                                  "Mod",        "BitAnd", "BitOr",       "BitXor", "ShiftLeft",
                                  "ShiftRight", "Pow",    "NullCoalesce"};
  return k[static_cast<size_t>(op)];
}
const char* name_of(CastType t) {
  static const char* const k[] = {"Int", "Float", "String", "Bool", "Array"};
  return k[static_cast<size_t>(t)];
}
const char* name_of(Visibility v) {
  static const char* const k[] = {"Public", "Protected", "Private"};
  return k[static_cast<size_t>(v)];
}

// Builds one rendering in out. The put overloads choose the form by static type, and the _alt
// overloads describe each variant alternative. std::visit needs an _alt overload for every
// alternative, so adding one to a variant without its overload fails to compile.
class Printer {
 public:
  std::string out;

  // The stack check sits here because every nested expression passes through this call.
  void put(const Expr& e) {
    stack::grow_if_needed([&] { std::visit([&](const auto& x) { expr_alt(x); }, e.v); });
  }
  void put(const AssignTarget& t) {
    stack::grow_if_needed([&] { std::visit([&](const auto& x) { target_alt(x); }, t.v); });
  }
  void put(const Stmt& s) {
    stack::grow_if_needed([&] { std::visit([&](const auto& x) { stmt_alt(x); }, s.v); });
  }
  template <typename T>
  void put(const Box<T>& b) {
    // A box prints as its content with no wrapper of its own. An empty one prints the same text as
    // a Null expression.
    if (b) {
      put(*b);
    } else {
      out += "Null";
    }
  }
  void put(const std::string& s) { out += quote_text(s); }
  // A string literal passed to put would select this overload, since pointer to bool beats
  // conversion to std::string. Fixed text is therefore appended to out directly.
  void put(bool b) { out += b ? "true" : "false"; }
  void put(BinOp op) { out += name_of(op); }
  void put(UnaryOp op) { out += name_of(op); }
  void put(CompoundOp op) { out += name_of(op); }
  void put(CastType t) { out += name_of(t); }
  void put(Visibility v) { out += name_of(v); }
  // Keeps a missing value apart from a null one: Die without an argument gives Die(None), and with
  // a Null expression it gives Die(Some(Null)).
  template <typename T>
  void put(const std::optional<T>& o) {
    if (!o) {
      out += "None";
      return;
    }
    out += "Some(";
    put(*o);
    out += ')';
  }
  template <typename T>
  void put(const std::vector<T>& list) {
    out += '[';
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out += ", ";
      put(list[i]);
    }
    out += ']';
  }
  // Serves both elseif clauses, as condition and body, and closure variables, as name and
  // by-reference flag, for example ("x", true).
  template <typename A, typename B>
  void put(const std::pair<A, B>& p) {
    out += '(';
    put(p.first);
    out += ", ";
    put(p.second);
    out += ')';
  }
  void put(const ArrayElement& e) { named("ArrayElement", "key", e.key, "value", e.value); }
  void put(const FuncParam& p) {
    named("FuncParam", "name", p.name, "default", p.default_value, "by_reference", p.by_reference);
  }
  void put(const ClassMethod& m) {
    named("ClassMethod", "name", m.name, "params", m.params, "body", m.body, "is_static",
          m.is_static, "visibility", m.visibility);
  }
  void put(const ClassProperty& p) {
    named("ClassProperty", "name", p.name, "default", p.default_value, "is_static", p.is_static,
          "visibility", p.visibility);
  }
  void put(const ClassConstant& c) { named("ClassConstant", "name", c.name, "value", c.value); }
  void put(const CatchClause& c) {
    named("CatchClause", "type_name", c.type_name, "var_name", c.var_name, "body", c.body);
  }
  void put(const SwitchCase& c) { named("SwitchCase", "value", c.value, "body", c.body); }

 private:
  template <typename... Ts>
  void positional(const char* name, const Ts&... fields) {
    out += name;
    out += '(';
    bool first = true;
    ((out += first ? "" : ", ", first = false, put(fields)), ...);
    out += ')';
  }
  // Ends the recursion once all name and value pairs are used up.
  void fields_rest() {}
  // Takes one name and value pair per step; a name without a value matches no overload and fails
  // to compile.
  template <typename T, typename... Rest>
  void fields_rest(const char* fname, const T& value, const Rest&... rest) {
    out += ", ";
    out += fname;
    out += ": ";
    put(value);
    fields_rest(rest...);
  }
  // Takes the first pair separately, so at least one field is required and the separator can
  // always come before the later ones.
  template <typename T, typename... Rest>
  void named(const char* name, const char* fname, const T& value, const Rest&... rest) {
    out += name;
    out += " { ";
    out += fname;
    out += ": ";
    put(value);
    fields_rest(rest...);
    out += " }";
  }
  // Bytes is an alias of std::string, so overloading can't tell the two apart and byte fields must
  // call this explicitly. The text hi gives StringLiteral([104, 105]) as a literal but
  // Variable("hi") as a name.
  void bytes(const char* name, const Bytes& b) {
    out += name;
    out += '(';
    out += byte_list(b);
    out += ')';
  }

  void expr_alt(const expr::IntLiteral& x) { out += fmt::format("IntLiteral({})", x.value); }
  void expr_alt(const expr::FloatLiteral& x) { out += "FloatLiteral(" + float_text(x.value) + ")"; }
  void expr_alt(const expr::StringLiteral& x) { bytes("StringLiteral", x.value); }
  void expr_alt(const expr::Null&) { out += "Null"; }
  void expr_alt(const expr::True&) { out += "True"; }
  void expr_alt(const expr::False&) { out += "False"; }
  void expr_alt(const expr::Variable& x) { positional("Variable", x.name); }
  void expr_alt(const expr::VariableVariable& x) { positional("VariableVariable", x.name); }
  void expr_alt(const expr::Globals&) { out += "Globals"; }
  void expr_alt(const expr::ArrayAccess& x) { positional("ArrayAccess", x.container, x.index); }
  void expr_alt(const expr::FunctionCall& x) {
    named("FunctionCall", "name", x.name, "args", x.args);
  }
  void expr_alt(const expr::Eval& x) { positional("Eval", x.code); }
  void expr_alt(const expr::Assert& x) { positional("Assert", x.code); }
  void expr_alt(const expr::DefineCall& x) { positional("DefineCall", x.name, x.value); }
  void expr_alt(const expr::DefinedCall& x) { positional("DefinedCall", x.name); }
  void expr_alt(const expr::Isset& x) { positional("Isset", x.args); }
  void expr_alt(const expr::EmptyCheck& x) { positional("EmptyCheck", x.operand); }
  void expr_alt(const expr::Die& x) { positional("Die", x.arg); }
  void expr_alt(const expr::BinaryOp& x) {
    named("BinaryOp", "left", x.left, "op", x.op, "right", x.right);
  }
  void expr_alt(const expr::UnaryOp& x) { named("UnaryOp", "op", x.op, "operand", x.operand); }
  void expr_alt(const expr::PreIncDec& x) {
    named("PreIncDec", "var", x.var, "is_increment", x.is_increment);
  }
  void expr_alt(const expr::PostIncDec& x) {
    named("PostIncDec", "var", x.var, "is_increment", x.is_increment);
  }
  void expr_alt(const expr::PreIncDecExpr& x) {
    named("PreIncDecExpr", "expr", x.expr, "is_increment", x.is_increment);
  }
  void expr_alt(const expr::PostIncDecExpr& x) {
    named("PostIncDecExpr", "expr", x.expr, "is_increment", x.is_increment);
  }
  // A ternary without a middle operand shows then_expr: None.
  void expr_alt(const expr::Ternary& x) {
    named("Ternary", "condition", x.condition, "then_expr", x.then_expr, "else_expr", x.else_expr);
  }
  void expr_alt(const expr::NullCoalesce& x) {
    named("NullCoalesce", "left", x.left, "right", x.right);
  }
  void expr_alt(const expr::ArrayLiteral& x) { positional("ArrayLiteral", x.elements); }
  void expr_alt(const expr::Cast& x) { positional("Cast", x.type, x.operand); }
  void expr_alt(const expr::ErrorSuppress& x) { positional("ErrorSuppress", x.operand); }
  void expr_alt(const expr::Assign& x) { named("Assign", "target", x.target, "value", x.value); }
  void expr_alt(const expr::CompoundAssign& x) {
    named("CompoundAssign", "target", x.target, "op", x.op, "value", x.value);
  }
  // Entries are optional, so a skipped position stays visible: [Some(Variable("a")), None].
  void expr_alt(const expr::ListExpr& x) { positional("ListExpr", x.entries); }
  void expr_alt(const expr::Print& x) { positional("Print", x.operand); }
  void expr_alt(const expr::ConstantRef& x) { positional("ConstantRef", x.name); }
  void expr_alt(const expr::New& x) { named("New", "class_name", x.class_name, "args", x.args); }
  void expr_alt(const expr::MethodCall& x) {
    named("MethodCall", "object", x.object, "method", x.method, "args", x.args);
  }
  void expr_alt(const expr::PropertyAccess& x) {
    named("PropertyAccess", "object", x.object, "property", x.property);
  }
  void expr_alt(const expr::StaticMethodCall& x) {
    named("StaticMethodCall", "class_name", x.class_name, "method", x.method, "args", x.args);
  }
  void expr_alt(const expr::StaticAccess& x) {
    named("StaticAccess", "class_name", x.class_name, "member", x.member);
  }
  void expr_alt(const expr::Closure& x) {
    named("Closure", "params", x.params, "body", x.body, "use_vars", x.use_vars);
  }
  void expr_alt(const expr::This&) { out += "This"; }
  void expr_alt(const expr::Instanceof& x) {
    named("Instanceof", "expr", x.expr, "class_name", x.class_name);
  }

  // Prints the same text as the expression of that name; only the surrounding field, such as
  // target, tells them apart.
  void target_alt(const target::Variable& x) { positional("Variable", x.name); }
  void target_alt(const target::VariableVariable& x) { positional("VariableVariable", x.name); }
  void target_alt(const target::ArrayAccess& x) { positional("ArrayAccess", x.container, x.index); }
  void target_alt(const target::ArrayPush& x) { positional("ArrayPush", x.container); }
  void target_alt(const target::List& x) { positional("List", x.entries); }
  void target_alt(const target::ObjectProperty& x) {
    positional("ObjectProperty", x.object, x.property);
  }
  void target_alt(const target::ObjectPropertyDynamic& x) {
    positional("ObjectPropertyDynamic", x.object, x.property);
  }
  void target_alt(const target::StaticProperty& x) {
    positional("StaticProperty", x.class_name, x.property);
  }

  void stmt_alt(const stmt::Expression& x) { positional("Expression", x.expr); }
  void stmt_alt(const stmt::Echo& x) { positional("Echo", x.exprs); }
  // Since boxes are invisible in the output, this matches the text of an Assign expression. An
  // expression held as a statement is recognizable by its Expression(...) wrapper.
  void stmt_alt(const stmt::Assign& x) { named("Assign", "target", x.target, "value", x.value); }
  void stmt_alt(const stmt::CompoundAssign& x) {
    named("CompoundAssign", "target", x.target, "op", x.op, "value", x.value);
  }
  // An absent else prints None, while an empty else block prints Some([]).
  void stmt_alt(const stmt::If& x) {
    named("If", "condition", x.condition, "then_body", x.then_body, "elseif_clauses",
          x.elseif_clauses, "else_body", x.else_body);
  }
  void stmt_alt(const stmt::While& x) { named("While", "condition", x.condition, "body", x.body); }
  void stmt_alt(const stmt::DoWhile& x) {
    named("DoWhile", "body", x.body, "condition", x.condition);
  }
  // The condition is a list of expressions, while init and update are lists of statements, so an
  // empty header shows three empty lists.
  void stmt_alt(const stmt::For& x) {
    named("For", "init", x.init, "condition", x.condition, "update", x.update, "body", x.body);
  }
  void stmt_alt(const stmt::ForEach& x) {
    named("ForEach", "iterable", x.iterable, "key_var", x.key_var, "value_var", x.value_var, "body",
          x.body);
  }
  void stmt_alt(const stmt::Switch& x) { named("Switch", "expr", x.expr, "cases", x.cases); }
  void stmt_alt(const stmt::Return& x) { positional("Return", x.value); }
  void stmt_alt(const stmt::Break& x) { positional("Break", x.level); }
  void stmt_alt(const stmt::Continue& x) { positional("Continue", x.level); }
  void stmt_alt(const stmt::FunctionDecl& x) {
    named("FunctionDecl", "name", x.name, "params", x.params, "body", x.body);
  }
  void stmt_alt(const stmt::Global& x) { positional("Global", x.names); }
  void stmt_alt(const stmt::StaticVar& x) { positional("StaticVar", x.name, x.value); }
  void stmt_alt(const stmt::Unset& x) { positional("Unset", x.exprs); }
  void stmt_alt(const stmt::Goto& x) { positional("Goto", x.label); }
  void stmt_alt(const stmt::Label& x) { positional("Label", x.name); }
  void stmt_alt(const stmt::ClassDef& x) {
    named("ClassDef", "name", x.name, "parent", x.parent, "properties", x.properties, "methods",
          x.methods, "constants", x.constants);
  }
  void stmt_alt(const stmt::TryCatch& x) {
    named("TryCatch", "try_body", x.try_body, "catches", x.catches, "finally_body", x.finally_body);
  }
  void stmt_alt(const stmt::Throw& x) { positional("Throw", x.value); }
  void stmt_alt(const stmt::Include& x) { positional("Include", x.path); }
  void stmt_alt(const stmt::Noop&) { out += "Noop"; }
  // Uses the byte form because the HTML need not be valid UTF-8.
  void stmt_alt(const stmt::InlineHtml& x) { bytes("InlineHtml", x.html); }
};

}  // namespace

std::string debug(const Expr& e) {
  Printer p;
  p.put(e);
  // A member of a local isn't moved implicitly on return, so the explicit move saves copying the
  // whole text.
  return std::move(p.out);
}
std::string debug(const AssignTarget& t) {
  Printer p;
  p.put(t);
  return std::move(p.out);
}
std::string debug(const Stmt& s) {
  Printer p;
  p.put(s);
  return std::move(p.out);
}
// The list has no stack check of its own; each statement in it gets one through put. An empty
// program renders as "[]".
std::string debug(const StmtList& list) {
  Printer p;
  p.put(list);
  return std::move(p.out);
}

}  // namespace php_vm::ast
