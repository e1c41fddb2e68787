// Expressions: the entry point with its limits, the dispatch, operators, casts, concatenation
// chains, variables, element reads, array literals, increments and assignment expressions.

#include "php_vm/debug.hpp"
#include "php_vm_evaluator/evaluator.hpp"
#include "php_vm_evaluator/stack_growth.hpp"
#include "utils/error.hpp"
#include "utils/text.hpp"

namespace php_vm::evaluator {

namespace {

namespace ex = ast::expr;

// Errors that @ passes on: the run's budgets.
bool passes_error_suppression(const VmError& e) noexcept {
  constexpr unsigned kMask = 0x21B;  // InstructionLimit, EvalDepthLimit, ArraySize, Memory, Timeout
  return (kMask >> static_cast<unsigned>(e.kind())) & 1u;
}

// The escaped inside of a debug-quoted text (without the enclosing quotes).
std::string escaped_inside(std::string_view text) {
  std::string q = utils::debug_quoted(text);
  return q.substr(1, q.size() - 2);
}

void write_trace_line(std::string_view base, std::string_view index, const PhpValue& v) {
  std::string desc;
  if (const PhpString* s = v.string_if()) {
    std::string text = s->to_string_lossy();
    desc = text.size() <= limits::kTraceTextBytes ? utils::debug_quoted(text)
                                                  : "str(" + std::to_string(text.size()) + "b)";
  } else {
    desc = v.debug();
  }
  std::string line =
      "TRACE: $" + escaped_inside(base) + "['" + escaped_inside(index) + "'] => " + desc + "\n";
  write_debug_line(line);
}

}  // namespace

// ---- Entry point
// ---------------------------------------------------------------------------------

Result<PhpValue> Evaluator::eval_expr(const ast::Expr& e) {
  if (auto t = vm.tick(); !t) return std::unexpected(std::move(t.error()));
  if (expr_depth >= limits::kMaxExprDepth) {
    return std::unexpected(VmError::parse_error("expression evaluation depth exceeded"));
  }
  ++expr_depth;
  auto r = on_enough_stack<Result<PhpValue>>([&] { return eval_expr_inner(e); });
  --expr_depth;
  return r;
}

bool Evaluator::is_globals_expr(const ast::Expr& e) noexcept {
  if (e.is<ex::Globals>()) return true;
  if (const auto* v = e.as<ex::Variable>()) return v->name == "GLOBALS" || v->name == "_GLOBALS";
  return false;
}

Result<std::string> Evaluator::eval_name(const ast::Expr& e) {
  QV_TRY(auto&& v, eval_expr(e));
  return php_string_to_string(v.to_php_string());
}

Result<PhpValue> Evaluator::eval_expr_inner(const ast::Expr& expr) {
  return std::visit(
      [&](const auto& e) -> Result<PhpValue> {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ex::IntLiteral>) {
          return PhpValue::from_int(e.value);
        } else if constexpr (std::is_same_v<T, ex::FloatLiteral>) {
          return PhpValue::from_float(e.value);
        } else if constexpr (std::is_same_v<T, ex::StringLiteral>) {
          return PhpValue::from_bytes(e.value);
        } else if constexpr (std::is_same_v<T, ex::Null>) {
          return PhpValue();
        } else if constexpr (std::is_same_v<T, ex::True>) {
          return PhpValue::from_bool(true);
        } else if constexpr (std::is_same_v<T, ex::False>) {
          return PhpValue::from_bool(false);
        } else if constexpr (std::is_same_v<T, ex::Variable>) {
          if (e.name == "GLOBALS" || e.name == "_GLOBALS") return globals_snapshot();
          return get_var(e.name);
        } else if constexpr (std::is_same_v<T, ex::VariableVariable>) {
          QV_TRY(auto&& name, eval_name(*e.name));
          if (name == "GLOBALS" || name == "_GLOBALS") return globals_snapshot();
          return get_var(name);
        } else if constexpr (std::is_same_v<T, ex::Globals>) {
          return globals_snapshot();
        } else if constexpr (std::is_same_v<T, ex::ArrayAccess>) {
          return eval_array_access(e);
        } else if constexpr (std::is_same_v<T, ex::FunctionCall>) {
          return eval_function_call(*e.name, e.args);
        } else if constexpr (std::is_same_v<T, ex::Eval>) {
          return eval_eval(*e.code);
        } else if constexpr (std::is_same_v<T, ex::Assert>) {
          return eval_eval(*e.code);
        } else if constexpr (std::is_same_v<T, ex::DefineCall>) {
          QV_TRY(auto&& name, eval_name(*e.name));
          QV_TRY(auto&& v, eval_expr(*e.value));
          constants.insert_or_assign(std::move(name), std::move(v));
          return PhpValue::from_bool(true);
        } else if constexpr (std::is_same_v<T, ex::DefinedCall>) {
          QV_TRY(auto&& name, eval_name(*e.name));
          return PhpValue::from_bool(constants.contains(name));
        } else if constexpr (std::is_same_v<T, ex::Isset>) {
          return eval_isset(e);
        } else if constexpr (std::is_same_v<T, ex::EmptyCheck>) {
          if (const auto* var = e.operand->template as<ex::Variable>()) {
            return PhpValue::from_bool(!get_var(var->name).to_bool());
          }
          QV_TRY(auto&& v, eval_expr(*e.operand));
          return PhpValue::from_bool(!v.to_bool());
        } else if constexpr (std::is_same_v<T, ex::Die>) {
          if (e.arg) {
            QV_TRY(auto&& v, eval_expr(**e.arg));
            if (auto w = vm.write_output(v.to_php_string().view()); !w) {
              return std::unexpected(std::move(w.error()));
            }
          }
          if (!vm.eval_captures.empty() || !vm.create_function_bodies.empty()) halted = true;
          return PhpValue();
        } else if constexpr (std::is_same_v<T, ex::BinaryOp>) {
          return eval_binary(e);
        } else if constexpr (std::is_same_v<T, ex::UnaryOp>) {
          return eval_unary(e);
        } else if constexpr (std::is_same_v<T, ex::PreIncDec>) {
          return eval_inc_dec(nullptr, e.var, e.is_increment, true);
        } else if constexpr (std::is_same_v<T, ex::PostIncDec>) {
          return eval_inc_dec(nullptr, e.var, e.is_increment, false);
        } else if constexpr (std::is_same_v<T, ex::PreIncDecExpr>) {
          return eval_inc_dec(e.expr.get(), {}, e.is_increment, true);
        } else if constexpr (std::is_same_v<T, ex::PostIncDecExpr>) {
          return eval_inc_dec(e.expr.get(), {}, e.is_increment, false);
        } else if constexpr (std::is_same_v<T, ex::Ternary>) {
          QV_TRY(auto&& c, eval_expr(*e.condition));
          if (c.to_bool()) {
            if (e.then_expr) return eval_expr(**e.then_expr);
            return std::move(c);
          }
          return eval_expr(*e.else_expr);
        } else if constexpr (std::is_same_v<T, ex::NullCoalesce>) {
          QV_TRY(auto&& l, eval_expr(*e.left));
          if (!l.is_null()) return std::move(l);
          return eval_expr(*e.right);
        } else if constexpr (std::is_same_v<T, ex::ArrayLiteral>) {
          return eval_array_literal(e);
        } else if constexpr (std::is_same_v<T, ex::Cast>) {
          return eval_cast(e);
        } else if constexpr (std::is_same_v<T, ex::ErrorSuppress>) {
          auto r = eval_expr(*e.operand);
          if (r || passes_error_suppression(r.error())) return r;
          return PhpValue();
        } else if constexpr (std::is_same_v<T, ex::Assign>) {
          QV_TRY(auto&& v, eval_expr(*e.value));
          if (auto w = assign_target(*e.target, v); !w)
            return std::unexpected(std::move(w.error()));
          return std::move(v);
        } else if constexpr (std::is_same_v<T, ex::CompoundAssign>) {
          return compound_assign(*e.target, e.op, *e.value);
        } else if constexpr (std::is_same_v<T, ex::ListExpr>) {
          return PhpValue();
        } else if constexpr (std::is_same_v<T, ex::Print>) {
          QV_TRY(auto&& v, eval_expr(*e.operand));
          if (auto w = vm.write_output(v.to_php_string().view()); !w) {
            return std::unexpected(std::move(w.error()));
          }
          return PhpValue::from_int(1);
        } else if constexpr (std::is_same_v<T, ex::ConstantRef>) {
          if (auto it = constants.find(e.name); it != constants.end()) return it->second;
          return PhpValue::from_bytes(e.name);
        } else if constexpr (std::is_same_v<T, ex::Closure>) {
          return eval_closure(e);
        } else if constexpr (std::is_same_v<T, ex::This>) {
          if (this_stack.empty()) return PhpValue();
          return this_stack.back();
        } else {
          // new, method and property access, static members, instanceof
          return eval_object_expr(expr);
        }
      },
      expr.v);
}

// ---- Operators ---------------------------------------------------------------------------------

Result<PhpValue> Evaluator::eval_binary(const ex::BinaryOp& b) {
  using Op = ast::BinOp;
  switch (b.op) {
    case Op::Concat:
      return eval_concat_chain(*b.left, *b.right);
    case Op::LogicalAnd:
    case Op::KeywordAnd: {
      QV_TRY(auto&& l, eval_expr(*b.left));
      if (!l.to_bool()) return std::move(l);
      return eval_expr(*b.right);
    }
    case Op::LogicalOr:
    case Op::KeywordOr: {
      QV_TRY(auto&& l, eval_expr(*b.left));
      if (l.to_bool()) return std::move(l);
      return eval_expr(*b.right);
    }
    default:
      break;
  }
  QV_TRY(auto&& l, eval_expr(*b.left));
  QV_TRY(auto&& r, eval_expr(*b.right));
  switch (b.op) {
    case Op::Add:
      return PhpValue::add(l, r);
    case Op::Sub:
      return PhpValue::sub(l, r);
    case Op::Mul:
      return PhpValue::mul(l, r);
    case Op::Div:
      return PhpValue::div(l, r);
    case Op::Mod:
      return PhpValue::modulo(l, r);
    case Op::Pow:
      return PhpValue::pow(l, r);
    case Op::BitAnd:
      return PhpValue::from_int(l.to_int() & r.to_int());
    case Op::BitOr:
      return PhpValue::from_int(l.to_int() | r.to_int());
    case Op::BitXor:
      return PhpValue::bitwise_xor(l, r);
    case Op::ShiftLeft:
      return PhpValue::from_int(value::shift_left(l.to_int(), r.to_int()));
    case Op::ShiftRight:
      return PhpValue::from_int(value::shift_right(l.to_int(), r.to_int()));
    case Op::Equal:
      return PhpValue::from_bool(PhpValue::eq_loose(l, r));
    case Op::NotEqual:
      return PhpValue::from_bool(!PhpValue::eq_loose(l, r));
    case Op::Identical:
      return PhpValue::from_bool(identical(l, r));
    case Op::NotIdentical:
      return PhpValue::from_bool(!identical(l, r));
    case Op::Less:
      return PhpValue::from_bool(PhpValue::less_than(l, r));
    case Op::Greater:
      return PhpValue::from_bool(PhpValue::less_than(r, l));
    case Op::LessEq:
      return PhpValue::from_bool(!PhpValue::less_than(r, l));
    case Op::GreaterEq:
      return PhpValue::from_bool(!PhpValue::less_than(l, r));
    case Op::LogicalXor:
      return PhpValue::from_bool(l.to_bool() != r.to_bool());
    default:
      return PhpValue();
  }
}

Result<PhpValue> Evaluator::eval_concat_chain(const ast::Expr& left, const ast::Expr& right) {
  // The left spine, collected without recursion: ((a . b) . c) . d gives d, c, b, then a.
  std::vector<const ast::Expr*> operands;
  const ast::Expr* cur = &left;
  while (const auto* b = cur->as<ex::BinaryOp>()) {
    if (b->op != ast::BinOp::Concat) break;
    operands.push_back(b->right.get());
    cur = b->left.get();
  }
  operands.push_back(cur);
  std::reverse(operands.begin(), operands.end());
  operands.push_back(&right);

  std::string buf;
  for (const ast::Expr* op : operands) {
    if (auto t = vm.tick(); !t) return std::unexpected(std::move(t.error()));
    QV_TRY(auto&& v, eval_expr(*op));
    PhpString piece = v.to_php_string();
    if (auto ok = value::check_string_size(buf.size() + piece.size()); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    if (auto ok = value::check_memory(buf.size() + piece.size()); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    buf.append(piece.view());
  }
  return PhpValue::from_string(std::move(buf));
}

Result<PhpValue> Evaluator::eval_unary(const ex::UnaryOp& u) {
  QV_TRY(auto&& v, eval_expr(*u.operand));
  switch (u.op) {
    case ast::UnaryOp::Negate:
      return value::negate(v);
    case ast::UnaryOp::Not:
      return PhpValue::from_bool(!v.to_bool());
    case ast::UnaryOp::BitwiseNot:
      return value::bitwise_not(v);
    case ast::UnaryOp::Plus:
      return value::unary_plus(v);
  }
  return PhpValue();
}

Result<PhpValue> Evaluator::eval_cast(const ex::Cast& c) {
  QV_TRY(auto&& v, eval_expr(*c.operand));
  switch (c.type) {
    case ast::CastType::Int:
      return PhpValue::from_int(v.to_int());
    case ast::CastType::Float:
      return PhpValue::from_float(v.to_float());
    case ast::CastType::String:
      return PhpValue(v.to_php_string());
    case ast::CastType::Bool:
      return PhpValue::from_bool(v.to_bool());
    case ast::CastType::Array:
      return value::cast_to_array(v);
  }
  return PhpValue();
}

PhpValue Evaluator::apply_compound(ast::CompoundOp op, const PhpValue& cur, const PhpValue& rhs) {
  using Op = ast::CompoundOp;
  switch (op) {
    case Op::Concat:
      return PhpValue::concat(cur, rhs);
    case Op::Add:
      return PhpValue::add(cur, rhs);
    case Op::Sub:
      return PhpValue::sub(cur, rhs);
    case Op::Mul:
      return PhpValue::mul(cur, rhs);
    case Op::Div:
      return PhpValue::div(cur, rhs);
    case Op::Mod:
      return PhpValue::modulo(cur, rhs);
    case Op::Pow:
      return PhpValue::pow(cur, rhs);
    case Op::BitAnd:
      return PhpValue::from_int(cur.to_int() & rhs.to_int());
    case Op::BitOr:
      return PhpValue::from_int(cur.to_int() | rhs.to_int());
    case Op::BitXor:
      return PhpValue::bitwise_xor(cur, rhs);
    case Op::ShiftLeft:
      return PhpValue::from_int(value::shift_left(cur.to_int(), rhs.to_int()));
    case Op::ShiftRight:
      return PhpValue::from_int(value::shift_right(cur.to_int(), rhs.to_int()));
    case Op::NullCoalesce:
      return cur.is_null() ? rhs : cur;
  }
  return PhpValue();
}

Result<PhpValue> Evaluator::compound_assign(const ast::AssignTarget& target, ast::CompoundOp op,
                                            const ast::Expr& rhs_expr) {
  if (op == ast::CompoundOp::NullCoalesce) {
    // $a ??= v: the right side runs, and the target is written, only when $a is null/unset.
    QV_TRY(auto&& cur, read_target(target));
    if (!cur.is_null()) return std::move(cur);
    QV_TRY(auto&& rhs, eval_expr(rhs_expr));
    if (auto w = assign_target(target, rhs); !w) return std::unexpected(std::move(w.error()));
    return std::move(rhs);
  }
  QV_TRY(auto&& rhs, eval_expr(rhs_expr));
  if (op == ast::CompoundOp::Concat) {
    PhpString piece = rhs.to_php_string();
    // Appending to a plain string variable grows it in place, so that a loop of `.=` costs
    // linear time, not a copy of the whole text per step.
    if (const auto* var = target.as<ast::target::Variable>();
        var && (globals_aliases.empty() || !globals_aliases.contains(var->name))) {
      VarMap& m = map_for_write(var->name);
      if (auto it = m.find(var->name); it != m.end() && it->second.is_string()) {
        PhpString* s = it->second.string_if();
        if (auto ok = value::check_string_size(s->size() + piece.size()); !ok) {
          return std::unexpected(std::move(ok.error()));
        }
        if (auto ok = value::check_memory(piece.size()); !ok) {
          return std::unexpected(std::move(ok.error()));
        }
        s->append(piece.view());
        return it->second;
      }
    }
    // The same for a string element of an array variable, `$a['k'] .= ...`, when the index
    // has no side effects (it is still evaluated twice, as the read and the write would).
    if (const auto* el = target.as<ast::target::ArrayAccess>()) {
      const auto* base = el->container->as<ast::target::Variable>();
      const bool plain_index = el->index.is<ex::IntLiteral>() ||
                               el->index.is<ex::StringLiteral>() || el->index.is<ex::Variable>();
      if (base && plain_index && base->name != "GLOBALS" && base->name != "_GLOBALS" &&
          (globals_aliases.empty() || !globals_aliases.contains(base->name))) {
        QV_TRY(auto&& read_index, eval_expr(el->index));
        QV_TRY(auto&& index, eval_expr(el->index));
        VarMap& m = map_for_write(base->name);
        auto it = m.find(base->name);
        if (it != m.end() && it->second.is_array()) {
          const PhpArrayKey key = php_value_to_array_key(index);
          const PhpValue* cur = it->second.array_if()->get(key);
          if (cur && cur->is_string()) {
            if (auto ok = value::check_array_size(it->second.array_if()->size() + 1); !ok) {
              return std::unexpected(std::move(ok.error()));
            }
            if (auto ok = value::check_string_size(cur->string_if()->size() + piece.size()); !ok) {
              return std::unexpected(std::move(ok.error()));
            }
            if (auto ok = value::check_memory(piece.size()); !ok) {
              return std::unexpected(std::move(ok.error()));
            }
            PhpValue* slot = it->second.array_if()->as_mut_map().find(key);
            slot->string_if()->append(piece.view());
            return *slot;
          }
        }
        // Not a string element: read and write it as the general path would, with the index
        // already evaluated twice.
        PhpString left = array_access(get_var(base->name), read_index).to_php_string();
        if (auto ok = value::check_string_size(left.size() + piece.size()); !ok) {
          return std::unexpected(std::move(ok.error()));
        }
        PhpValue result = PhpString::concat(left, piece);
        if (auto w = assign_named_element(base->name, std::move(index), result); !w) {
          return std::unexpected(std::move(w.error()));
        }
        return result;
      }
    }
    QV_TRY(auto&& cur, read_target(target));
    PhpString left = cur.to_php_string();
    if (auto ok = value::check_string_size(left.size() + piece.size()); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    PhpValue result = PhpString::concat(left, piece);
    if (auto w = assign_target(target, result); !w) return std::unexpected(std::move(w.error()));
    return result;
  }
  QV_TRY(auto&& cur, read_target(target));
  PhpValue result = apply_compound(op, cur, rhs);
  if (auto w = assign_target(target, result); !w) return std::unexpected(std::move(w.error()));
  return result;
}

// ---- Variables, elements, literals
// -----------------------------------------------------------------

Result<PhpValue> Evaluator::eval_globals_element(const ex::ArrayAccess& a, std::string_view base) {
  QV_TRY(auto&& name, eval_name(*a.index));
  PhpValue v;
  if (auto it = global_scope().vars.find(name); it != global_scope().vars.end()) v = it->second;
  if (vm.debug.trace_globals) write_trace_line(base, name, v);
  return v;
}

Result<PhpValue> Evaluator::eval_array_access(const ex::ArrayAccess& a) {
  if (a.container->is<ex::Globals>()) return eval_globals_element(a, "GLOBALS");
  if (const auto* var = a.container->as<ex::Variable>()) {
    if (var->name == "GLOBALS" || var->name == "_GLOBALS" ||
        (!globals_aliases.empty() && globals_aliases.contains(var->name))) {
      return eval_globals_element(a, var->name);
    }
  }
  QV_TRY(auto&& base, eval_expr(*a.container));
  QV_TRY(auto&& index, eval_expr(*a.index));
  return array_access(base, index);
}

Result<PhpValue> Evaluator::eval_array_literal(const ex::ArrayLiteral& lit) {
  PhpArray out;
  int64_t next = 0;
  for (const auto& el : lit.elements) {
    PhpArrayKey key;
    if (!el.key) {
      key = PhpArrayKey(next);
      next = static_cast<int64_t>(static_cast<uint64_t>(next) + 1);
    } else {
      QV_TRY(auto&& k, eval_expr(*el.key));
      key = php_value_to_array_key(k);
      // The next index passes an integer key (k + 1, wrapping at the top, so that the key
      // 9223372036854775807 is followed by -9223372036854775808 as an append would be).
      if (const int64_t* i = key.int_if(); i && *i >= next) {
        next = static_cast<int64_t>(static_cast<uint64_t>(*i) + 1);
      }
    }
    QV_TRY(auto&& v, eval_expr(el.value));
    if (auto ok = value::check_array_size(out.size() + 1); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    out.as_mut_map().set(std::move(key), std::move(v));
  }
  return out;
}

Result<PhpValue> Evaluator::eval_isset(const ex::Isset& is) {
  for (const auto& e : is.args) {
    if (const auto* var = e.as<ex::Variable>()) {
      Scope& cur = current_scope();
      if (auto it = cur.vars.find(var->name); it != cur.vars.end() && !it->second.is_null()) {
        continue;
      }
      if (cur.binds_global(var->name) || is_superglobal(var->name)) {
        auto it = global_scope().vars.find(var->name);
        if (it != global_scope().vars.end() && !it->second.is_null()) continue;
      }
      return PhpValue::from_bool(false);
    }
    QV_TRY(auto&& v, eval_expr(e));
    if (v.is_null()) return PhpValue::from_bool(false);
  }
  return PhpValue::from_bool(true);
}

Result<std::string> Evaluator::resolve_inc_dec_target(const ast::Expr& e) {
  if (const auto* v = e.as<ex::Variable>()) return v->name;
  if (const auto* vv = e.as<ex::VariableVariable>()) return eval_name(*vv->name);
  return eval_name(e);
}

Result<PhpValue> Evaluator::eval_inc_dec(const ast::Expr* target_expr, std::string_view var,
                                         bool increment, bool prefix) {
  const PhpValue one = PhpValue::from_int(1);
  auto step = [&](const PhpValue& old) {
    return increment ? PhpValue::add(old, one) : PhpValue::sub(old, one);
  };
  // Elements and properties are stepped where they live.
  if (target_expr &&
      (target_expr->is<ex::ArrayAccess>() || target_expr->is<ex::PropertyAccess>())) {
    if (auto target = expr_to_target(*target_expr)) {
      QV_TRY(auto&& old, read_target(*target));
      PhpValue now = step(old);
      if (auto w = assign_target(*target, now); !w) return std::unexpected(std::move(w.error()));
      return prefix ? now : old;
    }
  }
  std::string name;
  if (target_expr) {
    QV_TRY(auto&& n, resolve_inc_dec_target(*target_expr));
    name = std::move(n);
  } else {
    name = std::string(var);
  }
  PhpValue old = get_var(name);
  PhpValue now = step(old);
  set_var(std::move(name), now);
  return prefix ? now : old;
}

Result<PhpValue> Evaluator::eval_closure(const ex::Closure& c) {
  auto code = std::make_shared<value::ClosureCode>(value::ClosureCode{c.params, c.body});
  value::PhpClosure closure(std::move(code));
  auto& captured = closure.as_mut_captured();
  for (const auto& [name, by_ref] : c.use_vars) captured.insert_or_assign(name, get_var(name));
  return closure;
}

}  // namespace php_vm::evaluator
