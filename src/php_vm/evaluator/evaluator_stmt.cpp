// Statement lists with their declaration pass and goto resolution, and the single statements.

#include "php_vm/evaluator/evaluator.hpp"
#include "php_vm/evaluator/shared_steps.hpp"
#include "php_vm/evaluator/stack_growth.hpp"

namespace php_vm::evaluator {

namespace {

using K = ControlFlow::Kind;

// Loop rule for a body's control flow: nullopt continues the loop (next iteration), a value
// ends the loop with that completion.
std::optional<Completion> loop_outcome(Completion&& c, bool* continue_loop) {
  *continue_loop = true;
  // Each loop uses up one level. With break 2 the inner loop ends and passes on a break of 1,
  // which ends the outer loop; with continue 2 the inner loop ends and the outer one goes on to
  // its next iteration.
  switch (c.flow.kind) {
    case K::Normal:
      return std::nullopt;
    case K::Break:
      *continue_loop = false;
      if (c.flow.levels <= 1) return Completion{};
      return Completion{PhpValue(), ControlFlow::brk(c.flow.levels - 1)};
    case K::Continue:
      if (c.flow.levels <= 1) return std::nullopt;
      *continue_loop = false;
      return Completion{PhpValue(), ControlFlow::cont(c.flow.levels - 1)};
    // Return, and a goto whose label the body does not hold, end the loop and travel outward
    // unchanged.
    default:
      *continue_loop = false;
      return Completion{PhpValue(), std::move(c.flow)};
  }
}

}  // namespace

// ---- Blocks ------------------------------------------------------------------------------------

Result<Completion> Evaluator::exec_stmts(const ast::StmtList& stmts) {
  const size_t n = stmts.size();
  if (n == 0) return Completion{};

  // Declarations first, so that functions and classes are callable from the list's start;
  // labels of this list only (nested bodies keep their own).
  NameMap<size_t> labels;
  for (size_t i = 0; i < n; ++i) {
    const ast::Stmt& s = stmts[i];
    if (const auto* f = s.as<ast::stmt::FunctionDecl>()) {
      std::string key = lower_name(f->name);
      // In this pass the first declaration of a name wins and a known function is kept. Running
      // the declaration statement later replaces the entry, so of two functions f in a list the
      // second takes over once execution reaches it.
      if (!functions.contains(key)) {
        functions.emplace(std::move(key),
                          std::make_shared<const UserFunction>(UserFunction{f->params, f->body}));
      }
    } else if (const auto* c = s.as<ast::stmt::ClassDef>()) {
      if (!classes.contains(c->name)) (void)exec_class_def(*c);
    } else if (const auto* l = s.as<ast::stmt::Label>()) {
      // Label names ignore case, and a repeated label keeps its last position.
      labels.insert_or_assign(lower_name(l->name), i);
    }
  }

  Completion block;
  size_t i = 0;
  while (i < n) {
    // The program may have halted inside the previous statement, so this is tested before each
    // one; the value reached so far is kept.
    if (halted) return Completion{std::move(block.value), ControlFlow::normal()};
    // exec_stmt ticks again, so a statement in a list costs two steps, while one in a switch body
    // costs one.
    if (auto t = vm.tick(); !t) return std::unexpected(std::move(t.error()));
    // The previous value is replaced either way; dropping it first keeps it from sharing
    // (and so forcing a copy of) a string or array that this statement grows in place.
    block.value = PhpValue();
    auto r = exec_stmt(stmts[i]);
    if (!r) return std::unexpected(std::move(r.error()));
    block.value = std::move(r->value);
    switch (r->flow.kind) {
      case K::Normal:
        ++i;
        break;
      case K::Goto: {
        // A label that is not in this list leaves the goto in the flow, and the enclosing list
        // then looks it up among its own labels. So a goto can jump out of nested bodies, but a
        // label inside a nested body is not found from outside.
        auto it = labels.find(lower_name(r->flow.label));
        if (it == labels.end()) return Completion{std::move(block.value), std::move(r->flow)};
        // The counter is a member, so jumps taken in different lists add up towards the same
        // limit.
        if (++goto_jumps > limits::kMaxGotoJumps) {
          return std::unexpected(VmError::instruction_limit(limits::kMaxGotoJumps));
        }
        i = it->second;
        break;
      }
      // Break, continue and return end the list at once and are left to the enclosing loop, switch
      // or call.
      default:
        return Completion{std::move(block.value), std::move(r->flow)};
    }
  }
  return Completion{std::move(block.value), ControlFlow::normal()};
}

// Nested bodies come back through here once per level, so the stack is looked after at this one
// point, before exec_stmt_inner runs.
Result<Completion> Evaluator::exec_stmt(const ast::Stmt& stmt) {
  if (auto t = vm.tick(); !t) return std::unexpected(std::move(t.error()));
  return on_enough_stack<Result<Completion>>([&] { return exec_stmt_inner(stmt); });
}

// Runs the bodies from the start case to the end of the switch, so a case without break falls
// through into the next. With three cases, a start of 1 and a break only in the last, the second
// and third bodies run. The first flow that is not normal ends the run and goes to the caller.
Result<ControlFlow> Evaluator::exec_switch_from(const std::vector<ast::SwitchCase>& cases,
                                                size_t start) {
  for (size_t c = start; c < cases.size(); ++c) {
    for (const ast::Stmt& s : cases[c].body) {
      auto r = exec_stmt(s);
      if (!r) return std::unexpected(std::move(r.error()));
      if (!r->flow.is_normal()) return std::move(r->flow);
    }
  }
  return ControlFlow::normal();
}

// ---- Statements --------------------------------------------------------------------------------

Result<Completion> Evaluator::exec_stmt_inner(const ast::Stmt& stmt) {
  namespace st = ast::stmt;
  // The branch is chosen at compile time for each statement type. The chain has no final fallback,
  // so a type added to the variant needs a branch of its own.
  return std::visit(
      [&](const auto& s) -> Result<Completion> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, st::Expression>) {
          auto v = eval_expr(s.expr);
          if (!v) return std::unexpected(std::move(v.error()));
          return Completion{std::move(*v), {}};
        } else if constexpr (std::is_same_v<T, st::Echo>) {
          // Each operand is written before the next is evaluated, so output made by a later
          // operand's evaluation follows the earlier text. If an operand fails, what came before
          // it has already been written.
          for (const auto& e : s.exprs) {
            auto v = eval_expr(e);
            if (!v) return std::unexpected(std::move(v.error()));
            if (auto w = vm.write_output(v->to_php_string().view()); !w) {
              return std::unexpected(std::move(w.error()));
            }
          }
          return Completion{};
        } else if constexpr (std::is_same_v<T, st::Assign>) {
          return exec_assign_stmt(s);
        } else if constexpr (std::is_same_v<T, st::CompoundAssign>) {
          auto v = compound_assign(s.target, s.op, s.value);
          if (!v) return std::unexpected(std::move(v.error()));
          return Completion{std::move(*v), {}};
        } else if constexpr (std::is_same_v<T, st::If>) {
          return exec_if(s);
        } else if constexpr (std::is_same_v<T, st::While>) {
          return exec_while(s);
        } else if constexpr (std::is_same_v<T, st::DoWhile>) {
          return exec_do_while(s);
        } else if constexpr (std::is_same_v<T, st::For>) {
          return exec_for(s);
        } else if constexpr (std::is_same_v<T, st::ForEach>) {
          return exec_foreach(s);
        } else if constexpr (std::is_same_v<T, st::Switch>) {
          return exec_switch(s);
        } else if constexpr (std::is_same_v<T, st::Return>) {
          PhpValue v;
          if (s.value) {
            auto r = eval_expr(*s.value);
            if (!r) return std::unexpected(std::move(r.error()));
            v = std::move(*r);
          }
          // The value goes into both fields because loop_outcome keeps only the flow, and
          // call_method_body reads the returned value from there.
          return Completion{v, ControlFlow::ret(v)};
        } else if constexpr (std::is_same_v<T, st::Break> || std::is_same_v<T, st::Continue>) {
          int64_t levels = 1;
          if (s.level) {
            auto r = eval_expr(*s.level);
            if (!r) return std::unexpected(std::move(r.error()));
            int64_t n = r->to_int();
            // Levels below 2 all mean the nearest loop: break 0 and break -3 act as break 1, while
            // break 3 keeps its 3.
            levels = n >= 2 ? n : 1;
          }
          if constexpr (std::is_same_v<T, st::Break>) {
            return Completion{PhpValue(), ControlFlow::brk(levels)};
          } else {
            return Completion{PhpValue(), ControlFlow::cont(levels)};
          }
        } else if constexpr (std::is_same_v<T, st::FunctionDecl>) {
          functions.insert_or_assign(lower_name(s.name), std::make_shared<const UserFunction>(
                                                             UserFunction{s.params, s.body}));
          return Completion{};
        } else if constexpr (std::is_same_v<T, st::Global>) {
          auto& names = current_scope().global_names;
          names.insert(names.end(), s.names.begin(), s.names.end());
          return Completion{};
        } else if constexpr (std::is_same_v<T, st::StaticVar>) {
          Scope& sc = current_scope();
          // The initialiser runs only the first time in a scope; later runs load the stored value
          // into the variable.
          if (auto it = sc.statics.find(s.name); it != sc.statics.end()) {
            sc.vars.insert_or_assign(s.name, it->second);
            return Completion{};
          }
          // The null entry is made before the initialiser runs, so if that fails the static stays
          // null and the initialiser is not tried again in this scope.
          sc.statics.insert_or_assign(s.name, PhpValue());
          if (!s.value) {
            sc.vars.insert_or_assign(s.name, PhpValue());
            return Completion{};
          }
          auto v = eval_expr(*s.value);
          if (!v) return std::unexpected(std::move(v.error()));
          // The scope may have moved while the initialiser ran (a call pushes scopes).
          Scope& now = current_scope();
          now.statics.insert_or_assign(s.name, *v);
          now.vars.insert_or_assign(s.name, std::move(*v));
          return Completion{};
        } else if constexpr (std::is_same_v<T, st::Unset>) {
          for (const auto& e : s.exprs) {
            // The template keyword is required because the type of e depends on the parameter of
            // the generic lambda.
            if (const auto* var = e.template as<ast::expr::Variable>()) {
              auto& vars = current_scope().vars;
              if (auto it = vars.find(var->name); it != vars.end()) vars.erase(it);
            }
          }
          return Completion{};
        } else if constexpr (std::is_same_v<T, st::Goto>) {
          // Only raises the jump; exec_stmts finds the label and moves there.
          return Completion{PhpValue(), ControlFlow::go(s.label)};
        } else if constexpr (std::is_same_v<T, st::Label> || std::is_same_v<T, st::Noop>) {
          // A label has no effect when run, as the declaration pass has already noted its
          // position.
          return Completion{};
        } else if constexpr (std::is_same_v<T, st::ClassDef>) {
          return exec_class_def(s);
        } else if constexpr (std::is_same_v<T, st::TryCatch>) {
          return exec_try(s);
        } else if constexpr (std::is_same_v<T, st::Throw>) {
          auto v = eval_expr(s.value);
          if (!v) return std::unexpected(std::move(v.error()));
          std::string message;
          // The error carries only text, not the thrown value: the message property if there is
          // one, else the class name, and for a value that is no object its string form. exec_try
          // builds a new object from that error.
          if (const auto* o = v->object_if()) {
            const PhpValue* m = o->get("message");
            message = m ? php_string_to_string(m->to_php_string())
                        : php_string_to_string(o->class_name());
          } else {
            message = php_string_to_string(v->to_php_string());
          }
          return std::unexpected(VmError::runtime_error(std::move(message)));
        } else if constexpr (std::is_same_v<T, st::Include>) {
          // The path is evaluated for its side effects and its value is dropped.
          auto v = eval_expr(s.path);
          if (!v) return std::unexpected(std::move(v.error()));
          return Completion{};
        } else if constexpr (std::is_same_v<T, st::InlineHtml>) {
          // Text outside the PHP tags only reaches an open output buffer.
          if (!vm.ob_stack.empty()) {
            if (auto w = vm.write_output(s.html); !w) return std::unexpected(std::move(w.error()));
          }
          return Completion{};
        }
      },
      stmt.v);
}

Result<Completion> Evaluator::exec_assign_stmt(const ast::stmt::Assign& s) {
  if (const auto* var = s.target.as<ast::target::Variable>()) {
    // Assigning $GLOBALS notes the variable as an alias instead of evaluating the right side; the
    // statement's own value is an empty array. A later assignment of something else to that name
    // removes the alias.
    if (is_globals_expr(s.value)) {
      globals_aliases.insert(var->name);
      return Completion{PhpArray(), {}};
    }
    if (!globals_aliases.empty()) {
      if (auto it = globals_aliases.find(var->name); it != globals_aliases.end()) {
        globals_aliases.erase(it);
      }
    }
  }
  auto v = eval_expr(s.value);
  if (!v) return std::unexpected(std::move(v.error()));
  // The assigned value is also the statement's value, so v may be moved from only after
  // assign_target has used it.
  if (auto w = assign_target(s.target, *v); !w) return std::unexpected(std::move(w.error()));
  return Completion{std::move(*v), {}};
}

Result<Completion> Evaluator::exec_if(const ast::stmt::If& s) {
  auto c = eval_expr(s.condition);
  if (!c) return std::unexpected(std::move(c.error()));
  if (c->to_bool()) return exec_stmts(s.then_body);
  // Conditions are evaluated in order up to the first true one, so side effects of later ones do
  // not happen.
  for (const auto& [cond, body] : s.elseif_clauses) {
    auto e = eval_expr(cond);
    if (!e) return std::unexpected(std::move(e.error()));
    if (e->to_bool()) return exec_stmts(body);
  }
  if (s.else_body) return exec_stmts(*s.else_body);
  return Completion{};
}

// Loops end at once when the program has halted (die/exit after a capture), like the
// statement lists do, so a halted `while (true)` does not spin until the step budget runs out.
Result<Completion> Evaluator::exec_while(const ast::stmt::While& s) {
  while (true) {
    if (halted) return Completion{};
    // An empty body returns from exec_stmts without a tick, so this one is what lets the step
    // budget stop a while (true) with nothing in it.
    if (auto t = vm.tick(); !t) return std::unexpected(std::move(t.error()));
    auto c = eval_expr(s.condition);
    if (!c) return std::unexpected(std::move(c.error()));
    if (!c->to_bool()) return Completion{};
    auto r = exec_stmts(s.body);
    if (!r) return std::unexpected(std::move(r.error()));
    bool go_on = false;
    // loop_outcome returns a value exactly when it clears go_on, so end may be dereferenced here.
    if (auto end = loop_outcome(std::move(*r), &go_on); !go_on) return std::move(*end);
  }
}

Result<Completion> Evaluator::exec_do_while(const ast::stmt::DoWhile& s) {
  while (true) {
    if (halted) return Completion{};
    if (auto t = vm.tick(); !t) return std::unexpected(std::move(t.error()));
    auto r = exec_stmts(s.body);
    if (!r) return std::unexpected(std::move(r.error()));
    bool go_on = false;
    if (auto end = loop_outcome(std::move(*r), &go_on); !go_on) return std::move(*end);
    // A continue in the body still reaches this test, while a break has already returned above.
    auto c = eval_expr(s.condition);
    if (!c) return std::unexpected(std::move(c.error()));
    if (!c->to_bool()) return Completion{};
  }
}

Result<Completion> Evaluator::exec_for(const ast::stmt::For& s) {
  // The init statements run once, before the first halt check and outside the loop's flow
  // handling.
  for (const auto& init : s.init) {
    auto r = exec_stmt(init);
    if (!r) return std::unexpected(std::move(r.error()));
  }
  while (true) {
    if (halted) return Completion{};
    if (auto t = vm.tick(); !t) return std::unexpected(std::move(t.error()));
    // Without a condition the loop ends only by control flow from the body, a halt or an error
    // such as a spent step budget.
    if (!s.condition.empty()) {
      // Only the last condition decides; the others are never evaluated.
      auto c = eval_expr(s.condition.back());
      if (!c) return std::unexpected(std::move(c.error()));
      if (!c->to_bool()) return Completion{};
    }
    auto r = exec_stmts(s.body);
    if (!r) return std::unexpected(std::move(r.error()));
    bool go_on = false;
    if (auto end = loop_outcome(std::move(*r), &go_on); !go_on) return std::move(*end);
    // Reached after a normal end of the body and after continue, but not after break. If the body
    // continues at $i = 1 in a loop with $i++, the next test therefore sees 2.
    for (const auto& upd : s.update) {
      auto u = exec_stmt(upd);
      if (!u) return std::unexpected(std::move(u.error()));
    }
  }
}

Result<Completion> Evaluator::exec_foreach(const ast::stmt::ForEach& s) {
  auto it = eval_expr(s.iterable);
  if (!it) return std::unexpected(std::move(it.error()));
  const PhpArray* arr = it->array_if();
  // A value that is not an array is passed over without an error, and the loop variables are left
  // untouched.
  if (!arr) return Completion{};
  // The pairs are fixed before the first iteration: this handle keeps the storage alive and
  // unchanged (a write by the body through another handle copies it first), so walking it
  // with an iterator is safe and linear even when entries were removed before.
  const PhpArray snapshot = *arr;
  for (const auto& entry : snapshot.map()) {
    if (halted) return Completion{};
    if (auto t = vm.tick(); !t) return std::unexpected(std::move(t.error()));
    // The loop variables are set with set_var like others, and nothing removes them, so they
    // remain after the loop ends.
    if (s.key_var) set_var(*s.key_var, entry.key.to_value());
    set_var(s.value_var, entry.value);
    auto r = exec_stmts(s.body);
    if (!r) return std::unexpected(std::move(r.error()));
    bool go_on = false;
    if (auto end = loop_outcome(std::move(*r), &go_on); !go_on) return std::move(*end);
  }
  return Completion{};
}

// The subject is evaluated once, and case values only up to the first loose match.
Result<Completion> Evaluator::exec_switch(const ast::stmt::Switch& s) {
  auto subject = eval_expr(s.expr);
  if (!subject) return std::unexpected(std::move(subject.error()));
  std::optional<size_t> start, dflt;
  for (size_t i = 0; i < s.cases.size(); ++i) {
    if (!s.cases[i].value) {
      // A default is only remembered here, so a matching case after it still wins. With the order
      // default, 1, 2, a subject of 2 starts at index 2, while 9 starts at index 0 and can fall
      // through into the others.
      dflt = i;
      continue;
    }
    auto v = eval_expr(*s.cases[i].value);
    if (!v) return std::unexpected(std::move(v.error()));
    if (PhpValue::eq_loose(*subject, *v)) {
      start = i;
      break;
    }
  }
  if (!start) start = dflt;
  // No match and no default: the switch does nothing.
  if (!start) return Completion{};
  auto r = exec_switch_from(s.cases, *start);
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->kind == K::Normal || r->kind == K::Break) return Completion{};
  return Completion{PhpValue(), std::move(*r)};
}

// Runs the finally body on each path: after a try body without an error, after an error that is
// not caught, and after the catch body.
Result<Completion> Evaluator::exec_try(const ast::stmt::TryCatch& s) {
  auto run_finally = [&] {
    if (s.finally_body) (void)exec_stmts(*s.finally_body);
  };
  auto r = exec_stmts(s.try_body);
  // A return, break or goto in the try body is no error; it sits in the flow of r and is handed on
  // after the finally body has run.
  if (r) {
    run_finally();
    return r;
  }
  // Budget errors pass through uncaught, as otherwise a program could catch its own limit inside a
  // loop and keep running.
  if (is_budget_error(r.error()) || s.catches.empty()) {
    run_finally();
    return r;
  }
  const ast::CatchClause& clause = s.catches.front();
  // The error holds no PHP object, so one is made: its class is the clause's type name or
  // Exception, its message the error's text and its code 0.
  value::PhpObject exception(clause.type_name ? *clause.type_name : std::string("Exception"));
  exception.set("message", PhpValue::from_string(r.error().to_string()));
  exception.set("code", PhpValue::from_int(0));
  set_var(clause.var_name, std::move(exception));
  auto c = exec_stmts(clause.body);
  // Runs before c is returned, so it also happens when the catch body itself fails or returns.
  run_finally();
  return c;
}

}  // namespace php_vm::evaluator
