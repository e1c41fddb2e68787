// Classes and objects: declarations, property writes where the object lives, the object
// expressions, and running a method body on an object.

#include "php_vm/evaluator/evaluator.hpp"
#include "php_vm/evaluator/stack_growth.hpp"

namespace php_vm::evaluator {

namespace {
namespace tg = ast::target;
namespace ex = ast::expr;
}  // namespace

// Only hands the declaration to the class table. It returns no error, which is why the declaration
// pass in exec_stmts can ignore its result.
Result<Completion> Evaluator::exec_class_def(const ast::stmt::ClassDef& def) {
  classes.store(StoredClass{def.name, def.parent, def.properties, def.methods, def.constants});
  return Completion{};
}

// Sets a property on the object that target names, then writes the changed object back to where it
// was read. For $a->b->c = 1 the first call has target $a->b and name c: it sets c on the object
// read from there, then calls itself with target $a, name b and that object, and the variable case
// ends the chain. A holder that is not an object stops the write without an error.
Result<void> Evaluator::assign_object_property(const ast::AssignTarget& target, std::string name,
                                               PhpValue value) {
  if (target.is<tg::ObjectProperty>() || target.is<tg::ObjectPropertyDynamic>()) {
    auto holder = read_target(target);
    if (!holder) return std::unexpected(std::move(holder.error()));
    value::PhpObject* o = holder->object_if();
    if (!o) return {};
    o->set(std::move(name), std::move(value));
    std::string inner_name;
    const ast::AssignTarget* inner = nullptr;
    if (const auto* p = target.as<tg::ObjectProperty>()) {
      inner = p->object.get();
      inner_name = p->property;
    } else {
      const auto* d = target.as<tg::ObjectPropertyDynamic>();
      inner = d->object.get();
      auto n = eval_name(*d->property);
      if (!n) return std::unexpected(std::move(n.error()));
      inner_name = std::move(*n);
    }
    // Each arrow in the chain adds one recursion, so the call goes through on_enough_stack.
    return on_enough_stack<Result<void>>(
        [&] { return assign_object_property(*inner, std::move(inner_name), std::move(*holder)); });
  }
  if (const auto* v = target.as<tg::Variable>()) {
    // $this is taken from the top of this_stack, not from the scope's variables; with an empty
    // stack the write is dropped.
    if (v->name == "this") {
      if (!this_stack.empty()) {
        if (value::PhpObject* o = this_stack.back().object_if())
          o->set(std::move(name), std::move(value));
      }
      return {};
    }
    PhpValue cur = get_var(v->name);
    if (value::PhpObject* o = cur.object_if()) {
      o->set(std::move(name), std::move(value));
      set_var(v->name, std::move(cur));
    }
    return {};
  }
  return {};
}

Result<PhpValue> Evaluator::eval_object_expr(const ast::Expr& e) {
  if (const auto* p = e.as<ex::PropertyAccess>()) {
    auto obj = eval_expr(*p->object);
    if (!obj) return obj;
    std::string name = p->property;
    if (!name.empty() && name.front() == '$') {
      // $o->$p: the member is named by the variable's value.
      name = php_string_to_string(get_var(std::string_view(name).substr(1)).to_php_string());
    }
    // A missing property, or a base that is not an object, reads as null.
    if (const auto* o = obj->object_if()) {
      const PhpValue* v = o->get(name);
      return v ? *v : PhpValue();
    }
    return PhpValue();
  }
  if (const auto* n = e.as<ex::New>()) {
    for (const auto& a : n->args) {
      auto r = eval_expr(a);
      if (!r) return r;
    }
    return value::PhpObject(n->class_name);
  }
  if (const auto* m = e.as<ex::MethodCall>()) {
    auto obj = eval_expr(*m->object);
    if (!obj) return obj;
    for (const auto& a : m->args) {
      auto r = eval_expr(a);
      if (!r) return r;
    }
    return PhpValue();
  }
  if (const auto* s = e.as<ex::StaticMethodCall>()) {
    for (const auto& a : s->args) {
      auto r = eval_expr(a);
      if (!r) return r;
    }
    return PhpValue();
  }
  if (const auto* s = e.as<ex::StaticAccess>()) {
    // Static properties are read as variables whose name holds the class: A::$x is looked up under
    // the name A::$x.
    if (!s->member.empty() && s->member.front() == '$') {
      return get_var(s->class_name + "::" + s->member);
    }
    return PhpValue();
  }
  if (const auto* i = e.as<ex::Instanceof>()) {
    auto v = eval_expr(*i->expr);
    if (!v) return v;
    const auto* o = v->object_if();
    // Class names compare without regard to case, and a value that is no object gives false.
    return PhpValue::from_bool(o && lower_name(o->class_name()) == lower_name(i->class_name));
  }
  return PhpValue();
}

// Runs the body with its own class, $this and scope. Nothing returns early between setting these
// and putting them back, so an error from the body leaves the stacks balanced too.
Result<PhpValue> Evaluator::call_method_body(const intrinsics::FoundMethod& m,
                                             const PhpValue& object, std::vector<PhpValue> args) {
  std::optional<std::string> saved_class = current_class;
  current_class = m.owner->name;
  this_stack.push_back(object);
  ++call_depth;
  Result<PhpValue> result = PhpValue();
  // Past the limit the body is skipped and the call gives null, not an error. The count includes
  // this call, so one at exactly kMaxCallDepth still runs.
  if (call_depth <= limits::kMaxCallDepth) {
    scopes.emplace_back();
    auto r = exec_stmts(m.method->body);
    scopes.pop_back();
    if (!r) {
      result = std::unexpected(std::move(r.error()));
    } else if (r->flow.kind == ControlFlow::Kind::Return) {
      // The operand of return is taken from the flow; a body that ends in another way gives its
      // completion's value.
      result = std::move(r->flow.value);
    } else {
      result = std::move(r->value);
    }
  }
  this_stack.pop_back();
  if (call_depth > 0) --call_depth;
  current_class = std::move(saved_class);
  return result;
}

}  // namespace php_vm::evaluator
