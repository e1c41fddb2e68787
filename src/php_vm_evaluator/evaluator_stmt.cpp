// Statement lists with their declaration pass and goto resolution, and the single statements.

#include <algorithm>
#include <memory>

#include "php_vm_evaluator/evaluator.hpp"
#include "php_vm_evaluator/shared_steps.hpp"
#include "php_vm_evaluator/stack_growth.hpp"

namespace php_vm::evaluator {

namespace {

using K = ControlFlow::Kind;

// Loop rule for a body's control flow: nullopt continues the loop (next iteration), a value
// ends the loop with that completion.
std::optional<Completion> loop_outcome(Completion&& c, bool* continue_loop) {
  *continue_loop = true;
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
    default:
      *continue_loop = false;
      return Completion{PhpValue(), std::move(c.flow)};
  }
}

using GotoStep = Evaluator::GotoStep;
using GotoPath = Evaluator::GotoPath;

// The body of a run-once block (a bare `{ ... }`), which a goto may enter like an if body.
const ast::StmtList* run_once_body(const ast::Stmt& s) {
  const auto* d = s.as<ast::stmt::DoWhile>();
  if (d == nullptr || d->condition.as<ast::expr::False>() == nullptr) return nullptr;
  return &d->body;
}

// Calls f(which, body) for every body of the statement that a goto may enter from outside:
// the branches of an if and the body of a run-once block. Loops, switch and try are not
// entered, as PHP refuses such jumps.
template <typename F>
void for_each_enterable_body(const ast::Stmt& s, F&& f) {
  if (const auto* c = s.as<ast::stmt::If>()) {
    f(size_t{0}, c->then_body);
    for (size_t k = 0; k < c->elseif_clauses.size(); ++k) f(k + 1, c->elseif_clauses[k].second);
    if (c->else_body) f(GotoStep::kElseBody, *c->else_body);
  } else if (const ast::StmtList* body = run_once_body(s)) {
    f(size_t{0}, *body);
  }
}

bool has_enterable_body(const ast::Stmt& s) {
  return s.as<ast::stmt::If>() != nullptr || run_once_body(s) != nullptr;
}

const ast::StmtList* enterable_body(const ast::Stmt& s, size_t which) {
  const ast::StmtList* found = nullptr;
  for_each_enterable_body(s, [&](size_t w, const ast::StmtList& body) {
    if (w == which) found = &body;
  });
  return found;
}

// The labels that stand in the enterable bodies nested in one list, at any depth (those of
// the list itself are in its own index). Built in one walk with its own stack, a step per
// statement visited, so hostile nesting costs budget rather than native stack.
class NestedLabels {
 public:
  template <typename Tick>
  [[nodiscard]] Result<void> build(const ast::StmtList& root, Tick&& tick) {
    struct Frame {
      const ast::StmtList* list;
      size_t node;
      size_t next;
    };
    nodes_.push_back({0, {}});
    std::vector<Frame> stack{{&root, 0, 0}};
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next == top.list->size()) {
        stack.pop_back();
        continue;
      }
      const size_t pos = top.next++;
      const size_t node = top.node;
      const ast::Stmt& s = (*top.list)[pos];
      if (auto t = tick(); !t) return std::unexpected(std::move(t.error()));
      if (const auto* l = s.as<ast::stmt::Label>()) {
        if (node != 0) labels_.try_emplace(lower_name(l->name), node, pos);
        continue;
      }
      // Pushed in reverse, so that the bodies are walked in source order and the first
      // label of a name is the one kept.
      const size_t first = stack.size();
      for_each_enterable_body(s, [&](size_t which, const ast::StmtList& body) {
        nodes_.push_back({node, {pos, which}});
        stack.push_back({&body, nodes_.size() - 1, 0});
      });
      std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(first), stack.end());
    }
    return {};
  }

  // The way to the label (lowercased), or false when no nested body holds it.
  bool find(const std::string& lowered, GotoPath& out) const {
    const auto it = labels_.find(lowered);
    if (it == labels_.end()) return false;
    out.steps.clear();
    for (size_t k = it->second.first; k != 0; k = nodes_[k].parent) {
      out.steps.push_back(nodes_[k].step);
    }
    std::reverse(out.steps.begin(), out.steps.end());
    out.label_pos = it->second.second;
    return true;
  }

 private:
  struct Node {
    size_t parent;
    GotoStep step;  // the body of the parent's list that this node is
  };
  std::vector<Node> nodes_;                    // [0] the list itself
  NameMap<std::pair<size_t, size_t>> labels_;  // name -> (node, position in its body)
};

}  // namespace

// ---- Blocks ------------------------------------------------------------------------------------

Result<Completion> Evaluator::exec_stmts(const ast::StmtList& stmts) {
  return exec_stmts_from(stmts, nullptr, 0);
}

Result<Completion> Evaluator::exec_stmts_from(const ast::StmtList& stmts, const GotoPath* path,
                                              size_t depth) {
  const size_t n = stmts.size();
  if (n == 0) return Completion{};

  // Declarations first, so that functions and classes are callable from the list's start;
  // labels of this list only (those of nested bodies are looked up when a goto needs them).
  NameMap<size_t> labels;
  for (size_t i = 0; i < n; ++i) {
    const ast::Stmt& s = stmts[i];
    if (const auto* f = s.as<ast::stmt::FunctionDecl>()) {
      std::string key = lower_name(f->name);
      if (!functions.contains(key)) {
        functions.emplace(std::move(key),
                          std::make_shared<const UserFunction>(UserFunction{f->params, f->body}));
      }
    } else if (const auto* c = s.as<ast::stmt::ClassDef>()) {
      if (!classes.contains(c->name)) (void)exec_class_def(*c);
    } else if (const auto* l = s.as<ast::stmt::Label>()) {
      labels.insert_or_assign(lower_name(l->name), i);
    }
  }

  // A jump into a nested body runs the statement that holds it as that body alone, from the
  // label on (the if's condition is not evaluated), and the list goes on after it.
  const GotoPath* entering = nullptr;
  size_t entering_depth = 0;
  size_t i = 0;
  if (path != nullptr) {
    if (depth == path->steps.size()) {
      i = path->label_pos;
    } else {
      i = path->steps[depth].stmt;
      entering = path;
      entering_depth = depth;
    }
  }
  auto enter = [&](const ast::Stmt& s, const GotoPath& p, size_t d) -> Result<Completion> {
    if (auto t = vm.tick(); !t) return std::unexpected(std::move(t.error()));
    const ast::StmtList* body = enterable_body(s, p.steps[d].body);
    if (body == nullptr) return Completion{};
    return on_enough_stack<Result<Completion>>([&]() -> Result<Completion> {
      auto r = exec_stmts_from(*body, &p, d + 1);
      if (!r || s.as<ast::stmt::If>() != nullptr) return r;
      // A run-once block: its condition is false, so the loop rule is applied once.
      bool go_on = false;
      if (auto end = loop_outcome(std::move(*r), &go_on); !go_on) return std::move(*end);
      return Completion{};
    });
  };
  // Made on the first goto that this list does not hold, which most lists never see.
  struct Jumps {
    NestedLabels nested;
    GotoPath path;  // of the jump being taken
  };
  std::unique_ptr<Jumps> jumps;

  Completion block;
  while (i < n) {
    if (halted) return Completion{std::move(block.value), ControlFlow::normal()};
    if (auto t = vm.tick(); !t) return std::unexpected(std::move(t.error()));
    // The previous value is replaced either way; dropping it first keeps it from sharing
    // (and so forcing a copy of) a string or array that this statement grows in place.
    block.value = PhpValue();
    auto r = entering != nullptr ? enter(stmts[i], *entering, entering_depth) : exec_stmt(stmts[i]);
    entering = nullptr;
    if (!r) return std::unexpected(std::move(r.error()));
    block.value = std::move(r->value);
    switch (r->flow.kind) {
      case K::Normal:
        ++i;
        break;
      case K::Goto: {
        const std::string name = lower_name(r->flow.label);
        size_t target = 0;
        if (auto it = labels.find(name); it != labels.end()) {
          target = it->second;
        } else {
          if (std::none_of(stmts.begin(), stmts.end(), has_enterable_body)) {
            return Completion{std::move(block.value), std::move(r->flow)};
          }
          if (!jumps) {
            jumps = std::make_unique<Jumps>();
            if (auto b = jumps->nested.build(stmts, [&] { return vm.tick(); }); !b) {
              return std::unexpected(std::move(b.error()));
            }
          }
          if (!jumps->nested.find(name, jumps->path)) {
            return Completion{std::move(block.value), std::move(r->flow)};
          }
          target = jumps->path.steps.front().stmt;
          entering = &jumps->path;
          entering_depth = 0;
        }
        if (++goto_jumps > limits::kMaxGotoJumps) {
          return std::unexpected(VmError::instruction_limit(limits::kMaxGotoJumps));
        }
        i = target;
        break;
      }
      default:
        return Completion{std::move(block.value), std::move(r->flow)};
    }
  }
  return Completion{std::move(block.value), ControlFlow::normal()};
}

Result<Completion> Evaluator::exec_stmt(const ast::Stmt& stmt) {
  if (auto t = vm.tick(); !t) return std::unexpected(std::move(t.error()));
  return on_enough_stack<Result<Completion>>([&] { return exec_stmt_inner(stmt); });
}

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
  return std::visit(
      [&](const auto& s) -> Result<Completion> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, st::Expression>) {
          auto v = eval_expr(s.expr);
          if (!v) return std::unexpected(std::move(v.error()));
          return Completion{std::move(*v), {}};
        } else if constexpr (std::is_same_v<T, st::Echo>) {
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
          return Completion{v, ControlFlow::ret(v)};
        } else if constexpr (std::is_same_v<T, st::Break> || std::is_same_v<T, st::Continue>) {
          int64_t levels = 1;
          if (s.level) {
            auto r = eval_expr(*s.level);
            if (!r) return std::unexpected(std::move(r.error()));
            int64_t n = r->to_int();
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
          if (auto it = sc.statics.find(s.name); it != sc.statics.end()) {
            sc.vars.insert_or_assign(s.name, it->second);
            return Completion{};
          }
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
            if (const auto* var = e.template as<ast::expr::Variable>()) {
              auto& vars = current_scope().vars;
              if (auto it = vars.find(var->name); it != vars.end()) vars.erase(it);
            }
          }
          return Completion{};
        } else if constexpr (std::is_same_v<T, st::Goto>) {
          return Completion{PhpValue(), ControlFlow::go(s.label)};
        } else if constexpr (std::is_same_v<T, st::Label> || std::is_same_v<T, st::Noop>) {
          return Completion{};
        } else if constexpr (std::is_same_v<T, st::ClassDef>) {
          return exec_class_def(s);
        } else if constexpr (std::is_same_v<T, st::TryCatch>) {
          return exec_try(s);
        } else if constexpr (std::is_same_v<T, st::Throw>) {
          auto v = eval_expr(s.value);
          if (!v) return std::unexpected(std::move(v.error()));
          std::string message;
          if (const auto* o = v->object_if()) {
            const PhpValue* m = o->get("message");
            message = m ? php_string_to_string(m->to_php_string())
                        : php_string_to_string(o->class_name());
          } else {
            message = php_string_to_string(v->to_php_string());
          }
          return std::unexpected(VmError::runtime_error(std::move(message)));
        } else if constexpr (std::is_same_v<T, st::Include>) {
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
  if (auto w = assign_target(s.target, *v); !w) return std::unexpected(std::move(w.error()));
  return Completion{std::move(*v), {}};
}

Result<Completion> Evaluator::exec_if(const ast::stmt::If& s) {
  auto c = eval_expr(s.condition);
  if (!c) return std::unexpected(std::move(c.error()));
  if (c->to_bool()) return exec_stmts(s.then_body);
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
    if (auto t = vm.tick(); !t) return std::unexpected(std::move(t.error()));
    auto c = eval_expr(s.condition);
    if (!c) return std::unexpected(std::move(c.error()));
    if (!c->to_bool()) return Completion{};
    auto r = exec_stmts(s.body);
    if (!r) return std::unexpected(std::move(r.error()));
    bool go_on = false;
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
    auto c = eval_expr(s.condition);
    if (!c) return std::unexpected(std::move(c.error()));
    if (!c->to_bool()) return Completion{};
  }
}

Result<Completion> Evaluator::exec_for(const ast::stmt::For& s) {
  for (const auto& init : s.init) {
    auto r = exec_stmt(init);
    if (!r) return std::unexpected(std::move(r.error()));
  }
  while (true) {
    if (halted) return Completion{};
    if (auto t = vm.tick(); !t) return std::unexpected(std::move(t.error()));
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
  if (!arr) return Completion{};
  // The pairs are fixed before the first iteration: this handle keeps the storage alive and
  // unchanged (a write by the body through another handle copies it first), so walking it
  // with an iterator is safe and linear even when entries were removed before.
  const PhpArray snapshot = *arr;
  for (const auto& entry : snapshot.map()) {
    if (halted) return Completion{};
    if (auto t = vm.tick(); !t) return std::unexpected(std::move(t.error()));
    if (s.key_var) set_var(*s.key_var, entry.key.to_value());
    set_var(s.value_var, entry.value);
    auto r = exec_stmts(s.body);
    if (!r) return std::unexpected(std::move(r.error()));
    bool go_on = false;
    if (auto end = loop_outcome(std::move(*r), &go_on); !go_on) return std::move(*end);
  }
  return Completion{};
}

Result<Completion> Evaluator::exec_switch(const ast::stmt::Switch& s) {
  auto subject = eval_expr(s.expr);
  if (!subject) return std::unexpected(std::move(subject.error()));
  std::optional<size_t> start, dflt;
  for (size_t i = 0; i < s.cases.size(); ++i) {
    if (!s.cases[i].value) {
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
  if (!start) return Completion{};
  auto r = exec_switch_from(s.cases, *start);
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->kind == K::Normal || r->kind == K::Break) return Completion{};
  return Completion{PhpValue(), std::move(*r)};
}

Result<Completion> Evaluator::exec_try(const ast::stmt::TryCatch& s) {
  auto run_finally = [&] {
    if (s.finally_body) (void)exec_stmts(*s.finally_body);
  };
  auto r = exec_stmts(s.try_body);
  if (r) {
    run_finally();
    return r;
  }
  if (is_budget_error(r.error()) || s.catches.empty()) {
    run_finally();
    return r;
  }
  const ast::CatchClause& clause = s.catches.front();
  value::PhpObject exception(clause.type_name ? *clause.type_name : std::string("Exception"));
  exception.set("message", PhpValue::from_string(r.error().to_string()));
  exception.set("code", PhpValue::from_int(0));
  set_var(clause.var_name, std::move(exception));
  auto c = exec_stmts(clause.body);
  run_finally();
  return c;
}

}  // namespace php_vm::evaluator
