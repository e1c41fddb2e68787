// The state of one PHP program run and the operations that run it: scopes and variables,
// statement lists and control flow, expressions, assignment targets, the program run with
// its destructors and shutdown functions, and the post-run extraction.
//
// An Evaluator is built by PhpVm::execute for every run and dropped when the run ends, so
// nothing of a run's PHP state (variables, functions, classes, constants) reaches the next.
// It holds exclusive access to the run's PhpVm for ticks, output and captures.
//
// Every operation returns a value or a VmError, passed up unchanged until a construct that
// takes it (try, @, a code sink) or the end of the run. Recursion over the syntax tree is
// bounded by the expression depth limit and grows the stack on demand, so no input exhausts
// the thread's stack.
//
// The implementation is split by concern: evaluator.cpp (state, variables, program run,
// extraction), evaluator_stmt.cpp (blocks and statements), evaluator_expr.cpp (expressions
// and operators), evaluator_assign.cpp (targets and array writes), evaluator_calls.cpp (call
// resolution and code sinks), evaluator_objects.cpp (classes and objects).
//
// Thread-safety: one thread, one run.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "php_vm/ast.hpp"
#include "php_vm_builtins/registry.hpp"
#include "php_vm_evaluator/capture_bound.hpp"
#include "php_vm_evaluator/limits.hpp"
#include "php_vm_evaluator/php_vm.hpp"
#include "php_vm_evaluator_intrinsics/class_table.hpp"
#include "php_vm_value/value.hpp"

namespace php_vm::value {
// The code of a closure value: parameters and body, shared by every copy of the closure.
struct ClosureCode {
  std::vector<ast::FuncParam> params;
  ast::StmtList body;
};
}  // namespace php_vm::value

namespace php_vm::evaluator {

using value::NumericValue;
using value::PhpArray;
using value::PhpArrayKey;
using value::PhpString;
using value::PhpValue;
using value::VmError;

template <typename T>
using Result = std::expected<T, VmError>;

using value::array_access;
using value::identical;
using value::php_value_to_array_key;

using StoredClass = intrinsics::StoredClass;

// Hash and equality that let the name maps be searched with a string_view.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return value::hash_bytes(s); }
};
struct NameEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};
template <typename V>
using NameMap = std::unordered_map<std::string, V, NameHash, NameEq>;
using VarMap = NameMap<PhpValue>;

// One variable scope.
struct Scope {
  // Names bound by `global` in this scope, in the order bound (duplicates kept).
  std::vector<std::string> global_names;
  VarMap vars;
  VarMap statics;

  static Scope create() { return Scope(); }
  void set(std::string name, PhpValue v) { vars.insert_or_assign(std::move(name), std::move(v)); }
  bool binds_global(std::string_view name) const noexcept;
};

// A declared function: a parameter list and a body (shared: a running body survives its
// redeclaration).
struct UserFunction {
  std::vector<ast::FuncParam> params;
  ast::StmtList body;
};
using FunctionRef = std::shared_ptr<const UserFunction>;

// How a statement or a block completed.
struct ControlFlow {
  enum class Kind : uint8_t { Normal, Break, Continue, Return, Goto };
  Kind kind = Kind::Normal;
  int64_t levels = 1;  // Break, Continue: at least 1
  PhpValue value;      // Return
  std::string label;   // Goto: as written

  static ControlFlow normal() { return ControlFlow(); }
  static ControlFlow brk(int64_t n) { return ControlFlow{Kind::Break, n, {}, {}}; }
  static ControlFlow cont(int64_t n) { return ControlFlow{Kind::Continue, n, {}, {}}; }
  static ControlFlow ret(PhpValue v) { return ControlFlow{Kind::Return, 1, std::move(v), {}}; }
  static ControlFlow go(std::string l) { return ControlFlow{Kind::Goto, 1, {}, std::move(l)}; }
  bool is_normal() const noexcept { return kind == Kind::Normal; }
};

// A statement's or block's value and how it completed.
struct Completion {
  PhpValue value;
  ControlFlow flow;
};

// The names that always reach the global scope.
bool is_superglobal(std::string_view name) noexcept;
// PHP string bytes as text: UTF-8 when valid, else each invalid sequence as U+FFFD.
std::string php_string_to_string(std::string_view bytes);
inline std::string php_string_to_string(const PhpString& s) {
  return php_string_to_string(s.view());
}
// ASCII letters lowered (function, class and label names).
std::string lower_name(std::string_view s);

class Evaluator {
 public:
  explicit Evaluator(PhpVm& vm);
  static Evaluator create(PhpVm& vm) { return Evaluator(vm); }
  Evaluator(const Evaluator&) = delete;
  Evaluator& operator=(const Evaluator&) = delete;

  // ==== State (fields in their documented order) =============================================
  std::vector<Scope> scopes;         // [0] global, back() current
  std::vector<PhpValue> this_stack;  // $this of active method calls
  std::vector<std::pair<std::string, std::vector<PhpValue>>> shutdown_functions;
  std::vector<std::vector<PhpValue>> call_args;  // arguments of active user calls
  std::optional<std::string> current_class;
  std::optional<std::string> error_handler;
  PhpVm& vm;
  VarMap constants;
  NameMap<FunctionRef> functions;  // by lowercased name
  intrinsics::ClassTable classes;  // by lowercased name
  std::unordered_set<std::string, NameHash, NameEq> globals_aliases;
  uint64_t lambda_counter = 0;
  uint64_t goto_jumps = 0;
  uint32_t call_depth = 0;
  uint32_t expr_depth = 0;
  bool halted = false;
  // Ids of the objects whose destructor has been started.
  std::unordered_set<uint64_t> destructed_objects;
  // Copies of the objects that evaluated code left in variables (first sighting each, by
  // id), for the program's destructor pass: the scope that held them may be gone by then.
  std::vector<PhpValue> objects_left_by_code;
  std::unordered_set<uint64_t> objects_left_ids;
  uint32_t destructor_rounds = 0;      // rounds of the destructor passes run so far
  builtins::BuiltinRegistry builtins;  // no state of its own

  // ==== Variables (evaluator.cpp) ================================================================
  Scope& global_scope() noexcept { return scopes.front(); }
  Scope& current_scope() noexcept { return scopes.back(); }
  // A copy of the variable's value, or null; never fails.
  PhpValue get_var(std::string_view name);
  void set_var(std::string name, PhpValue value);
  // A new array of copies of the global variables under their names.
  PhpValue globals_snapshot();

  // ==== Program run and extraction (evaluator.cpp) =============================================
  // Runs the file's program: the list, then destructors of objects held in variables or left
  // behind by evaluated code, then the registered shutdown functions, then destructors of
  // what those left behind. Each object is destructed at most once per run.
  [[nodiscard]] Result<PhpValue> execute_statements(const ast::StmtList& stmts);
  // Runs a code string handed to a sink in the current scope. The end-of-program phases
  // belong to the program: objects the code leaves in variables are only noted for them.
  [[nodiscard]] Result<PhpValue> execute_code_string(const ast::StmtList& stmts);
  void run_destructors();
  void run_shutdown_functions();
  void extract_significant_strings();
  void extract_globals_tables();

  // ==== Blocks and statements (evaluator_stmt.cpp) =============================================
  [[nodiscard]] Result<Completion> exec_stmts(const ast::StmtList& stmts);
  // The way from a list into a label that stands in one of its if/elseif/else bodies or
  // run-once blocks, at any depth: per level the statement that holds the body and which body
  // it is (0 then, 1 + i the i-th elseif, kElseBody else); then the label's position.
  struct GotoStep {
    static constexpr size_t kElseBody = SIZE_MAX;
    size_t stmt = 0;
    size_t body = 0;
  };
  struct GotoPath {
    std::vector<GotoStep> steps;
    size_t label_pos = 0;
  };
  // Runs the list, entered along `path` from `depth` on when there is one: the statement of
  // that level runs only the named body, from the label on, and the list goes on after it.
  [[nodiscard]] Result<Completion> exec_stmts_from(const ast::StmtList& stmts, const GotoPath* path,
                                                   size_t depth);
  // The statement step: one tick, then the statement on a stack with room for it.
  [[nodiscard]] Result<Completion> exec_stmt(const ast::Stmt& stmt);
  [[nodiscard]] Result<Completion> exec_stmt_inner(const ast::Stmt& stmt);
  [[nodiscard]] Result<ControlFlow> exec_switch_from(const std::vector<ast::SwitchCase>& cases,
                                                     size_t start);

  // ==== Expressions (evaluator_expr.cpp) =======================================================
  // The one entry point: tick, depth limit, stack growth, dispatch.
  [[nodiscard]] Result<PhpValue> eval_expr(const ast::Expr& e);
  [[nodiscard]] Result<PhpValue> eval_expr_inner(const ast::Expr& e);
  [[nodiscard]] Result<PhpValue> eval_concat_chain(const ast::Expr& left, const ast::Expr& right);
  [[nodiscard]] Result<PhpValue> eval_binary(const ast::expr::BinaryOp& b);
  [[nodiscard]] Result<PhpValue> eval_unary(const ast::expr::UnaryOp& u);
  [[nodiscard]] Result<PhpValue> eval_cast(const ast::expr::Cast& c);
  [[nodiscard]] Result<PhpValue> eval_array_literal(const ast::expr::ArrayLiteral& a);
  [[nodiscard]] Result<PhpValue> eval_array_access(const ast::expr::ArrayAccess& a);
  [[nodiscard]] Result<PhpValue> eval_inc_dec(const ast::Expr* target_expr, std::string_view var,
                                              bool increment, bool prefix);
  [[nodiscard]] Result<PhpValue> eval_isset(const ast::expr::Isset& i);
  [[nodiscard]] Result<PhpValue> eval_closure(const ast::expr::Closure& c);
  // The value of a compound operator applied to (current, rhs).
  static PhpValue apply_compound(ast::CompoundOp op, const PhpValue& current, const PhpValue& rhs);
  // The compound assignment shared by the statement and the expression.
  [[nodiscard]] Result<PhpValue> compound_assign(const ast::AssignTarget& target,
                                                 ast::CompoundOp op, const ast::Expr& rhs);
  // Name of the variable that ++/-- on a non-variable expression steps.
  [[nodiscard]] Result<std::string> resolve_inc_dec_target(const ast::Expr& e);
  // True when the expression is the $GLOBALS array ($GLOBALS, $_GLOBALS).
  static bool is_globals_expr(const ast::Expr& e) noexcept;

  // ==== Assignment targets and array writes (evaluator_assign.cpp) ===========================
  [[nodiscard]] Result<void> assign_target(const ast::AssignTarget& target, PhpValue value);
  // key: nullopt appends.
  [[nodiscard]] Result<void> assign_array_element(const ast::AssignTarget& base,
                                                  std::optional<PhpValue> key, PhpValue value);
  [[nodiscard]] Result<PhpValue> read_target(const ast::AssignTarget& target);
  // Writes `value` at container[keys...][final_key]; absent keys append. Fails with
  // ArraySizeLimit when a level would grow past max_array_size.
  [[nodiscard]] static Result<void> set_nested_array(PhpValue& container,
                                                     std::span<const std::optional<PhpValue>> keys,
                                                     const std::optional<PhpValue>& final_key,
                                                     PhpValue value);
  // The assignment target that an expression names (variables, elements, properties), or
  // nothing for expressions that cannot be written.
  static std::optional<ast::AssignTarget> expr_to_target(const ast::Expr& e);

  // ==== Calls and code sinks (evaluator_calls.cpp) =============================================
  // A call expression f(...) / $f(...): resolves the callee and runs it.
  [[nodiscard]] Result<PhpValue> eval_function_call(const ast::Expr& name,
                                                    const ast::ExprList& args);
  // Calls a function by its name (any case) with evaluated arguments; null when nothing
  // resolves the name.
  [[nodiscard]] Result<PhpValue> call_function_by_name(std::string_view lower,
                                                       std::vector<PhpValue> args);
  [[nodiscard]] Result<PhpValue> call_closure(const value::PhpClosure& closure,
                                              std::vector<PhpValue> args);
  // eval(...) and assert(...) with their unevaluated operand.
  [[nodiscard]] Result<PhpValue> eval_eval(const ast::Expr& code);

  // ==== Calls, code sinks and user functions: the rest (evaluator_calls.cpp) ================
  // The user-call protocol: tick, call depth, the argument list, a new scope with the bound
  // parameters; the body's returned value or the value of its last statement.
  [[nodiscard]] Result<PhpValue> call_user_function(const UserFunction& fn,
                                                    std::vector<PhpValue> args);
  // create_function with at least two argument values: the new lambda's name, or null.
  [[nodiscard]] Result<PhpValue> eval_create_function(const std::vector<PhpValue>& args);
  // Captures a code string handed over by name (eval/assert callables), then runs it.
  [[nodiscard]] Result<PhpValue> run_code_by_name(const PhpValue& code);
  // Keeps this run's eval and create_function captures within their byte bound.
  CaptureBound capture_bound;

 private:
  [[nodiscard]] Result<PhpValue> run_captured_code(std::string_view code);
  [[nodiscard]] Result<PhpValue> run_user_body(const std::vector<ast::FuncParam>& params,
                                               const ast::StmtList& body, VarMap vars,
                                               std::vector<PhpValue> args);
  void capture_eval(std::string_view code);
  void capture_lambda_body(std::string_view code);
  // The builtin library, then the safe string functions; nothing when neither handles it.
  std::optional<PhpValue> call_library(std::string_view lower, std::string_view name,
                                       const std::vector<PhpValue>& args);

 public:
  // ==== Classes and objects (evaluator_objects.cpp) ============================================
  [[nodiscard]] Result<Completion> exec_class_def(const ast::stmt::ClassDef& def);
  // Writes property `name` of the object held by `target` where the object lives.
  [[nodiscard]] Result<void> assign_object_property(const ast::AssignTarget& target,
                                                    std::string name, PhpValue value);
  [[nodiscard]] Result<PhpValue> eval_object_expr(const ast::Expr& e);
  // Runs a method on `object`: a copy of it is $this and is dropped afterwards.
  [[nodiscard]] Result<PhpValue> call_method_body(const intrinsics::FoundMethod& m,
                                                  const PhpValue& object,
                                                  std::vector<PhpValue> args);

  // ==== More of classes (evaluator_objects.cpp) and the intrinsics (intrinsics*.cpp) ========
  // Objects are values: only a constructor hands its $this back; every other method works on
  // a copy. The intrinsic entry points return nullopt when the name is not an intrinsic for
  // this call, so the call goes on along the resolution chain.
  using ClassRef = intrinsics::ClassRef;
  [[nodiscard]] Result<void> init_class_properties(const ClassRef& cls, value::PhpObject& object);
  std::optional<intrinsics::FoundMethod> find_method_in_chain(const ClassRef& cls,
                                                              std::string_view name) const;
  [[nodiscard]] Result<PhpValue> call_constructor(value::PhpObject object, const ClassRef& cls,
                                                  const std::vector<PhpValue>& args);
  [[nodiscard]] Result<PhpValue> call_static_method(const ClassRef& cls,
                                                    const intrinsics::FoundMethod& method,
                                                    const std::vector<PhpValue>& args);
  // [target, method] callables: a class name runs the method statically, an object with a copy
  // of itself as $this; anything else calls the method name as a function.
  [[nodiscard]] Result<PhpValue> call_array_callback(const PhpValue& target,
                                                     const std::string& method,
                                                     std::vector<PhpValue> args);
  [[nodiscard]] std::optional<Result<PhpValue>> eval_intrinsic_expr(std::string_view lower,
                                                                    const ast::ExprList& args);
  [[nodiscard]] std::optional<Result<PhpValue>> eval_intrinsic_value(std::string_view lower,
                                                                     std::vector<PhpValue>& values);
  [[nodiscard]] Result<PhpValue> eval_preg_replace(const std::vector<PhpValue>& values);
  [[nodiscard]] Result<PhpValue> eval_preg_replace_callback(const std::vector<PhpValue>& values);
  [[nodiscard]] Result<PhpValue> eval_extract(const PhpValue& source);
  [[nodiscard]] Result<PhpValue> eval_compact(const std::vector<PhpValue>& values);
  // The value a finished body yields: the returned value, else its last statement's value.
  static PhpValue completion_value(Completion c);

 private:
  [[nodiscard]] Result<PhpValue> eval_new(const ast::expr::New& e);
  [[nodiscard]] Result<PhpValue> eval_method_call(const ast::expr::MethodCall& e);
  [[nodiscard]] Result<PhpValue> eval_property_access(const ast::expr::PropertyAccess& e);
  [[nodiscard]] Result<PhpValue> eval_static_method_call(const ast::expr::StaticMethodCall& e);
  [[nodiscard]] Result<PhpValue> eval_static_access(const ast::expr::StaticAccess& e);
  [[nodiscard]] Result<PhpValue> eval_instanceof(const ast::expr::Instanceof& e);
  [[nodiscard]] Result<Scope> bind_method_parameters(const std::vector<ast::FuncParam>& params,
                                                     const std::vector<PhpValue>& args);
  [[nodiscard]] Result<PhpValue> read_property_holder(const ast::AssignTarget& target);
  std::string resolve_class_name(std::string_view written, bool allow_parent) const;
  // The variable that holds a static property once it was assigned: one per class for the
  // whole run, whatever scope or spelling (Foo, self, parent) the code used.
  std::string static_property_var(std::string_view class_name, std::string_view property) const;
  [[nodiscard]] Result<std::vector<PhpValue>> eval_args(const ast::ExprList& args);
  static std::string value_text(const PhpValue& v);
  bool holds_array_variable(const ast::Expr& e);
  bool is_callable_name(const std::string& lower) const;
  static bool builtin_exists(std::string_view lower);
  PhpValue member_exists(bool method, const PhpValue& target, const PhpValue& member);
  [[nodiscard]] Result<PhpValue> eval_array_splice(const ast::ExprList& args);
  [[nodiscard]] Result<PhpValue> eval_array_stack(std::string_view lower,
                                                  const ast::ExprList& args);
  [[nodiscard]] std::optional<Result<PhpValue>> eval_output_buffer(std::string_view lower);
  [[nodiscard]] Result<PhpValue> call_callable_value(const PhpValue& callable,
                                                     std::vector<PhpValue> args);
  [[nodiscard]] Result<PhpValue> call_callable_value_by_name_or_closure(const PhpValue& callable,
                                                                        std::vector<PhpValue> args);
  [[nodiscard]] Result<PhpValue> eval_sort_byref(std::string_view lower, const ast::ExprList& args);
  [[nodiscard]] Result<PhpValue> eval_assoc_sort_byref(std::string_view lower,
                                                       const ast::Expr& arg);
  [[nodiscard]] Result<PhpValue> eval_usort_call(std::string_view lower, const ast::ExprList& args);
  [[nodiscard]] Result<PhpValue> eval_array_map(const std::vector<PhpValue>& values);
  [[nodiscard]] Result<PhpValue> eval_array_filter(const std::vector<PhpValue>& values);
  [[nodiscard]] Result<PhpValue> eval_array_walk_byref(const ast::ExprList& args);
  void write_back_walked(const ast::Expr& target, PhpValue walked);
  [[nodiscard]] Result<PhpValue> eval_str_replace_arrays(std::string_view lower,
                                                         const std::vector<PhpValue>& values);
  [[nodiscard]] Result<PhpValue> run_replacement_code(const std::string& code);
  [[nodiscard]] Result<PhpValue> eval_preg_match(bool all, const ast::ExprList& args);
  [[nodiscard]] Result<PhpValue> eval_parse_str_vars(const ast::Expr& arg);
  [[nodiscard]] Result<PhpValue> eval_parse_str_byref(const ast::ExprList& args);

 public:
  // ==== end of classes and intrinsics ==========================================================

 private:
  [[nodiscard]] Result<Completion> exec_if(const ast::stmt::If& s);
  [[nodiscard]] Result<Completion> exec_while(const ast::stmt::While& s);
  [[nodiscard]] Result<Completion> exec_do_while(const ast::stmt::DoWhile& s);
  [[nodiscard]] Result<Completion> exec_for(const ast::stmt::For& s);
  [[nodiscard]] Result<Completion> exec_foreach(const ast::stmt::ForEach& s);
  [[nodiscard]] Result<Completion> exec_switch(const ast::stmt::Switch& s);
  [[nodiscard]] Result<Completion> exec_try(const ast::stmt::TryCatch& s);
  [[nodiscard]] Result<Completion> exec_assign_stmt(const ast::stmt::Assign& s);
  // Element write into the variable `name` of the current scope (single-level write).
  [[nodiscard]] Result<void> assign_named_element(std::string name, std::optional<PhpValue> key,
                                                  PhpValue value);
  // $GLOBALS['name'] = value: straight into the global scope.
  [[nodiscard]] Result<void> assign_global_by_name(std::string name, PhpValue value);
  [[nodiscard]] Result<PhpValue> eval_globals_element(const ast::expr::ArrayAccess& a,
                                                      std::string_view base);
  // Resolves a variable-variable name expression to text.
  [[nodiscard]] Result<std::string> eval_name(const ast::Expr& e);
  VarMap& map_for_write(std::string_view name);
};

}  // namespace php_vm::evaluator
