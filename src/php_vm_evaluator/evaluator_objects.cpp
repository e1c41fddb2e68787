// Classes and objects: declarations, property initialisation, constructors, methods, property
// writes, and the object and class expressions (new, ->, ::, instanceof).
//
// Objects are values: every method but a constructor runs on a copy of its object, and
// whatever it does to $this is gone when it returns.
#include "php_vm_evaluator/evaluator.hpp"
#include "php_vm_evaluator/shared_steps.hpp"
#include "utils/error.hpp"
#include "utils/text.hpp"

namespace php_vm::evaluator {

namespace {

using value::PhpArray;
using value::PhpObject;
using value::PhpString;
using value::PhpValue;
using value::VmError;

// Class names and the keywords self, static and parent compare without regard to ASCII case, so
// "Foo" matches "FOO".
bool ascii_iequals(std::string_view a, std::string_view b) {
  return intrinsics::ascii_lower(a) == intrinsics::ascii_lower(b);
}

// A member name that the front end gives as "$name" ($o->$m(), $o->$p) is named by the
// variable's value.
std::string_view variable_member(std::string_view member) {
  // "$m" becomes "m", ready for a variable lookup. A name without the dollar sign passes through
  // unchanged, so callers can look up either form.
  return (!member.empty() && member[0] == '$') ? member.substr(1) : member;
}

}  // namespace

// An explicit return supplies its own value. A body that ran to its end gives the value its
// completion carries. Either one is moved out, so the completion is spent afterwards.
PhpValue Evaluator::completion_value(Completion c) {
  if (c.flow.kind == ControlFlow::Kind::Return) return std::move(c.flow.value);
  return std::move(c.value);
}

// The parent is kept as a name and resolved only when the class is used. Property defaults and
// constants are stored as expressions, so declaring a class evaluates none of them.
Result<Completion> Evaluator::exec_class_def(const ast::stmt::ClassDef& def) {
  intrinsics::StoredClass cls;
  cls.name = def.name;
  cls.parent = def.parent;
  cls.properties = def.properties;
  cls.methods = def.methods;
  cls.constants = def.constants;
  classes.store(std::move(cls));
  return Completion{};
}

Result<void> Evaluator::init_class_properties(const ClassRef& cls, PhpObject& object) {
  // Root first, so a subclass's defaults replace those it inherits.
  const auto chain = classes.chain(cls);
  // With $n = 1 in the root and $n = 2 in the subclass, the object is first given 1 and then 2,
  // and ends up holding 2.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    for (const ast::ClassProperty& p : (*it)->properties) {
      // Static properties are not part of the object. Assigned ones are read from the global scope
      // under the key that static_property_var builds.
      if (p.is_static) continue;
      // A property declared without a default is still set, to an empty PhpValue, so a later get
      // finds it instead of reporting it missing.
      PhpValue v;
      if (p.default_value) {
        // The expression runs anew for each object created. If it fails, the error goes back to
        // eval_new and no constructor runs.
        QV_TRY(v, eval_expr(*p.default_value));
      }
      object.set(p.name, std::move(v));
    }
  }
  return {};
}

std::optional<intrinsics::FoundMethod> Evaluator::find_method_in_chain(
    const ClassRef& cls, std::string_view name) const {
  return classes.find_method(cls, name);
}

// Matches arguments to parameters by position. For parameters ($a, $b = 2) and arguments [1], $a
// is 1 and $b is 2. Surplus arguments get no variable, and a missing one without a default becomes
// an empty PhpValue.
Result<Scope> Evaluator::bind_method_parameters(const std::vector<ast::FuncParam>& params,
                                                const std::vector<PhpValue>& args) {
  Scope scope;
  for (size_t i = 0; i < params.size(); ++i) {
    PhpValue v;
    // The count decides, not the value: an argument that was passed wins over the default even
    // when it is null.
    if (i < args.size()) {
      v = args[i];
    } else if (params[i].default_value) {
      QV_TRY(v, eval_expr(*params[i].default_value));
    }
    scope.set(params[i].name, std::move(v));
  }
  return scope;
}

// The finished object is what the constructor leaves on top of this_stack, and a value returned by
// the body is discarded. Without a constructor the object comes back as initialised.
Result<PhpValue> Evaluator::call_constructor(PhpObject object, const ClassRef& cls,
                                             const std::vector<PhpValue>& args) {
  const auto ctor = classes.find_method(cls, "__construct");
  if (!ctor) return PhpValue(std::move(object));
  // Names such as self in the parameter defaults and the body must resolve against this class, so
  // the switch comes before both. Each exit path below has to put the saved name back.
  std::optional<std::string> saved_class = std::exchange(current_class, cls->name);
  // The stack gets its own copy. The local object stays intact for the early return, which hands
  // it back with only its defaults.
  this_stack.push_back(PhpValue(object));
  if (++call_depth > limits::kMaxCallDepth) {
    // A constructor beyond the call depth is skipped: the object keeps its defaults.
    --call_depth;
    this_stack.pop_back();
    current_class = std::move(saved_class);
    return PhpValue(std::move(object));
  }
  auto scope = bind_method_parameters(ctor->method->params, args);
  if (!scope) {
    --call_depth;
    this_stack.pop_back();
    current_class = std::move(saved_class);
    return std::unexpected(std::move(scope.error()));
  }
  scopes.push_back(std::move(*scope));
  auto body = exec_stmts(ctor->method->body);
  scopes.pop_back();
  // Take the object before the pop: assignments to $this were written into this stack slot, and
  // popping first would lose them.
  PhpValue self = std::move(this_stack.back());
  this_stack.pop_back();
  --call_depth;
  current_class = std::move(saved_class);
  // Only a budget error stops the creation. After any other error the caller still receives the
  // object, with whatever the constructor had written by then.
  if (!body && is_budget_error(body.error())) return std::unexpected(std::move(body.error()));
  return self;
}

Result<PhpValue> Evaluator::call_method_body(const intrinsics::FoundMethod& method,
                                             const PhpValue& object, std::vector<PhpValue> args) {
  // The current class is the object's own class (the one the call went through), not the
  // class that declares the method.
  const PhpObject* obj = object.object_if();
  // For a method declared in Base and called on a Child object, self therefore means Child. The
  // declaring class is used only when the value is not an object.
  std::optional<std::string> saved_class =
      std::exchange(current_class, obj ? obj->class_name() : method.owner->name);
  this_stack.push_back(object);
  if (++call_depth > limits::kMaxCallDepth) {
    --call_depth;
    this_stack.pop_back();
    current_class = std::move(saved_class);
    return std::unexpected(VmError::runtime_error("maximum call depth exceeded"));
  }
  // Undoes the three changes made above. Call it exactly once per path, because it moves
  // saved_class away.
  auto restore = [&] {
    this_stack.pop_back();
    --call_depth;
    current_class = std::move(saved_class);
  };
  // Defaults are evaluated with $this and the current class already those of the callee, but
  // before its scope is pushed.
  auto scope = bind_method_parameters(method.method->params, args);
  if (!scope) {
    restore();
    return std::unexpected(std::move(scope.error()));
  }
  scopes.push_back(std::move(*scope));
  auto body = exec_stmts(method.method->body);
  // The scope and the call state are unwound before the result is checked, so a failing body
  // leaves the stacks balanced.
  scopes.pop_back();
  restore();
  if (!body) return std::unexpected(std::move(body.error()));
  return completion_value(std::move(*body));
}

// For $a->b->c = 5, holder is $a->b and name is "c". The first pass reads $a->b and sets c on that
// copy; the second sets b on a copy of $a and stores it back in the variable.
Result<void> Evaluator::assign_object_property(const ast::AssignTarget& holder, std::string name,
                                               PhpValue value) {
  // Walks from the property written toward the variable that holds the outermost object,
  // writing each updated object back into its holder, without recursion.
  const ast::AssignTarget* target = &holder;
  std::string prop = std::move(name);
  while (true) {
    const ast::AssignTarget* inner = nullptr;
    std::string inner_name;
    if (const auto* p = target->as<ast::target::ObjectProperty>()) {
      inner = p->object.get();
      inner_name = p->property;
    } else if (const auto* d = target->as<ast::target::ObjectPropertyDynamic>()) {
      inner = d->object.get();
      PhpValue n;
      QV_TRY(n, eval_expr(*d->property));
      inner_name = php_string_to_string(n.to_php_string().view());
    }
    if (inner != nullptr) {
      PhpValue current;
      // This is a copy, so changes reach the program only when the outermost variable or $this is
      // written. Giving up midway stores nothing.
      QV_TRY(current, read_property_holder(*target));
      PhpObject* obj = current.object_if();
      if (obj == nullptr) return {};
      obj->set(std::move(prop), std::move(value));
      // The updated object becomes the value for the next level out, and the name it was read from
      // becomes the property to write there.
      value = std::move(current);
      prop = std::move(inner_name);
      target = inner;
      continue;
    }
    const auto* var = target->as<ast::target::Variable>();
    if (var == nullptr) return {};  // array elements, lists, statics: dropped
    // $this is changed in place on top of the stack. That is how a constructor's writes reach the
    // object it builds, while a method's writes touch only the copy pushed for its call.
    if (var->name == "this") {
      if (!this_stack.empty()) {
        if (PhpObject* obj = this_stack.back().object_if())
          obj->set(std::move(prop), std::move(value));
      }
      return {};
    }
    // Read, change and write back: the variable keeps its old object until set_var stores the new
    // one.
    PhpValue held = get_var(var->name);
    PhpObject* obj = held.object_if();
    if (obj == nullptr) return {};
    obj->set(std::move(prop), std::move(value));
    set_var(var->name, std::move(held));
    return {};
  }
}

// Gives assign_object_property the object it has to change. A missing property yields an empty
// value, which the caller takes as not an object and so drops the write.
Result<PhpValue> Evaluator::read_property_holder(const ast::AssignTarget& target) {
  // $this->a as a target: the object lives on the $this stack, not in a variable.
  if (const auto* p = target.as<ast::target::ObjectProperty>()) {
    if (const auto* v = p->object->as<ast::target::Variable>(); v && v->name == "this") {
      if (this_stack.empty()) return PhpValue();
      const PhpObject* obj = this_stack.back().object_if();
      if (obj == nullptr) return PhpValue();
      const PhpValue* got = obj->get(p->property);
      return got ? *got : PhpValue();
    }
  }
  return read_target(target);
}

// Inside class Foo, "self" and "static" give "Foo". Outside any class they come back as written,
// as does "parent" when the current class has no parent.
std::string Evaluator::resolve_class_name(std::string_view written, bool allow_parent) const {
  if (ascii_iequals(written, "self") || ascii_iequals(written, "static")) {
    return current_class ? *current_class : std::string(written);
  }
  if (allow_parent && ascii_iequals(written, "parent")) {
    if (current_class) {
      if (auto cls = classes.find(*current_class); cls && cls->parent) return *cls->parent;
    }
  }
  return std::string(written);
}

// Only the class part is lower-cased, since property names keep their case: class "Foo" and
// property "Count" give "foo::$Count". Readers and writers must build the key the same way to meet
// at one variable.
std::string Evaluator::static_property_var(std::string_view class_name,
                                           std::string_view property) const {
  std::string name = resolve_class_name(class_name, true);
  for (char& c : name) c = utils::ascii_lower(c);
  name += "::$";
  name += property;
  return name;
}

// Evaluates from left to right. The first failure ends the list, so later arguments are not
// evaluated.
Result<std::vector<PhpValue>> Evaluator::eval_args(const ast::ExprList& args) {
  std::vector<PhpValue> values;
  values.reserve(args.size());
  for (const ast::Expr& a : args) {
    PhpValue v;
    QV_TRY(v, eval_expr(a));
    values.push_back(std::move(v));
  }
  return values;
}

Result<PhpValue> Evaluator::eval_new(const ast::expr::New& e) {
  QV_TRY_VOID(vm.tick());
  const ClassRef cls = classes.find(resolve_class_name(e.class_name, false));
  std::vector<PhpValue> args;
  QV_TRY(args, eval_args(e.args));
  // Checked only after the arguments have run, so their side effects happen even when the class is
  // unknown.
  if (!cls) return PhpValue();
  // The object carries the name as declared, not as spelled in the new expression.
  PhpObject object(cls->name);
  // Must precede the constructor, which may read the defaults and overwrite them.
  QV_TRY_VOID(init_class_properties(cls, object));
  return call_constructor(std::move(object), cls, args);
}

Result<PhpValue> Evaluator::eval_object_expr(const ast::Expr& e) {
  if (const auto* n = e.as<ast::expr::New>()) return eval_new(*n);
  if (const auto* m = e.as<ast::expr::MethodCall>()) return eval_method_call(*m);
  if (const auto* p = e.as<ast::expr::PropertyAccess>()) return eval_property_access(*p);
  if (const auto* s = e.as<ast::expr::StaticMethodCall>()) return eval_static_method_call(*s);
  if (const auto* a = e.as<ast::expr::StaticAccess>()) return eval_static_access(*a);
  if (const auto* i = e.as<ast::expr::Instanceof>()) return eval_instanceof(*i);
  // An expression of any other kind evaluates to an empty value, not an error.
  return PhpValue();
}

Result<PhpValue> Evaluator::eval_method_call(const ast::expr::MethodCall& e) {
  QV_TRY_VOID(vm.tick());
  PhpValue object;
  if (e.object->is<ast::expr::This>()) {
    if (!this_stack.empty()) object = this_stack.back();
  } else {
    QV_TRY(object, eval_expr(*e.object));
  }
  std::vector<PhpValue> args;
  QV_TRY(args, eval_args(e.args));
  const PhpObject* obj = object.object_if();
  // Calling a method on something that is not an object gives an empty value, after the arguments
  // have been evaluated.
  if (obj == nullptr) return PhpValue();
  // These names are handled before the class lookup, so they also work on an object whose class is
  // not in the class table.
  const std::string lower = intrinsics::ascii_lower(e.method);
  // Every object answers these, whatever its class: the objects that catch makes carry the
  // message and the code.
  if (lower == "getcode") {
    const PhpValue* code = obj->get("code");
    return code ? *code : PhpValue::from_int(0);
  }
  if (lower == "getmessage") {
    const PhpValue* msg = obj->get("message");
    return msg ? *msg : PhpValue::from_bytes("");
  }
  if (lower == "__tostring" || lower == "gettraceasstring" || lower == "gettracestring") {
    const PhpValue* msg = obj->get("message");
    return msg ? PhpValue(msg->to_php_string()) : PhpValue::from_bytes("");
  }
  const ClassRef cls = classes.find(obj->class_name());
  if (!cls) return PhpValue();
  // The name as written goes first. For $o->$m() it is "$m", which normally matches no method, so
  // the value of $m is tried next.
  if (auto m = classes.find_method(cls, e.method)) {
    return call_method_body(*m, object, std::move(args));
  }
  const std::string n =
      php_string_to_string(get_var(variable_member(e.method)).to_php_string().view());
  if (!n.empty()) {
    if (auto m = classes.find_method(cls, n)) {
      return call_method_body(*m, object, std::move(args));
    }
  }
  // The last resort when neither name matches. For $o->greet(1, 2), __call receives "greet" and
  // the list [1, 2]; with a variable method name it receives the variable's value.
  if (auto call = classes.find_method(cls, "__call")) {
    std::vector<PhpValue> magic;
    magic.push_back(PhpValue::from_bytes(n.empty() ? std::string_view(e.method) : n));
    magic.push_back(list_of(std::move(args)));
    return call_method_body(*call, object, std::move(magic));
  }
  return PhpValue();
}

Result<PhpValue> Evaluator::eval_property_access(const ast::expr::PropertyAccess& e) {
  PhpValue object;
  if (e.object->is<ast::expr::This>()) {
    if (this_stack.empty()) return PhpValue();
    object = this_stack.back();
  } else {
    QV_TRY(object, eval_expr(*e.object));
  }
  const PhpObject* obj = object.object_if();
  if (obj == nullptr) return PhpValue();
  // The literal name is tried first. With $p = "size", $o->$p misses on "$p", then reads the
  // variable p and returns the property size.
  if (const PhpValue* v = obj->get(e.property)) return *v;
  const std::string n =
      php_string_to_string(get_var(variable_member(e.property)).to_php_string().view());
  if (n.empty()) return PhpValue();
  const PhpValue* v = obj->get(n);
  return v ? *v : PhpValue();
}

Result<PhpValue> Evaluator::eval_static_method_call(const ast::expr::StaticMethodCall& e) {
  QV_TRY_VOID(vm.tick());
  // parent is allowed here, so parent::__construct(5) in a subclass constructor finds the parent's
  // method.
  const ClassRef cls = classes.find(resolve_class_name(e.class_name, true));
  std::vector<PhpValue> args;
  QV_TRY(args, eval_args(e.args));
  if (!cls) return PhpValue();
  const auto method = classes.find_method(cls, e.method);
  if (!method) return PhpValue();
  return call_static_method(cls, *method, args);
}

// Because the stack top is shared, a parent constructor called this way writes into the very
// object being built. The current class becomes cls, so self in the body refers to the class named
// in the call.
Result<PhpValue> Evaluator::call_static_method(const ClassRef& cls,
                                               const intrinsics::FoundMethod& method,
                                               const std::vector<PhpValue>& args) {
  // No $this is pushed: the method sees whatever object is on top of the stack already.
  std::optional<std::string> saved_class = std::exchange(current_class, cls->name);
  if (++call_depth > limits::kMaxCallDepth) {
    --call_depth;
    current_class = std::move(saved_class);
    return std::unexpected(VmError::runtime_error("maximum call depth exceeded"));
  }
  auto scope = bind_method_parameters(method.method->params, args);
  if (!scope) {
    --call_depth;
    current_class = std::move(saved_class);
    return std::unexpected(std::move(scope.error()));
  }
  scopes.push_back(std::move(*scope));
  auto body = exec_stmts(method.method->body);
  scopes.pop_back();
  --call_depth;
  current_class = std::move(saved_class);
  if (!body) return std::unexpected(std::move(body.error()));
  return completion_value(std::move(*body));
}

Result<PhpValue> Evaluator::eval_static_access(const ast::expr::StaticAccess& e) {
  if (e.member.starts_with('$')) {
    // An assigned static property keeps its value; until then its default is evaluated.
    const VarMap& g = global_scope().vars;
    // The key holds the name without its dollar sign, since static_property_var adds its own.
    const auto it = g.find(static_property_var(e.class_name, std::string_view(e.member).substr(1)));
    if (it != g.end()) return it->second;
  }
  const std::string resolved = resolve_class_name(e.class_name, false);
  if (const ClassRef cls = classes.find(resolved)) {
    if (!e.member.empty() && e.member[0] == '$') {
      const std::string_view bare = std::string_view(e.member).substr(1);
      for (const ast::ClassProperty& p : cls->properties) {
        if (!p.is_static || p.name != bare) continue;
        if (!p.default_value) return PhpValue();
        // Reading does not store the result, so the default is evaluated again on each read until
        // the property is assigned.
        return eval_expr(*p.default_value);
      }
    }
    for (const ast::ClassConstant& c : cls->constants) {
      if (c.name == e.member) return eval_expr(c.value);
    }
  }
  // Falls back to the general constant table, with a key such as "Foo::BAR". Unlike static
  // property keys, it keeps the case of the class name.
  std::string key = resolved;
  key += "::";
  key += e.member;
  if (auto it = constants.find(key); it != constants.end()) return it->second;
  return PhpValue();
}

Result<PhpValue> Evaluator::eval_instanceof(const ast::expr::Instanceof& e) {
  PhpValue v;
  QV_TRY(v, eval_expr(*e.expr));
  const PhpObject* obj = v.object_if();
  // A value that is not an object gives false, not an error.
  return PhpValue::from_bool(obj != nullptr && ascii_iequals(obj->class_name(), e.class_name));
}

Result<PhpValue> Evaluator::call_array_callback(const PhpValue& target, const std::string& method,
                                                std::vector<PhpValue> args) {
  QV_TRY_VOID(vm.tick());
  // The method runs as a user call: one more tick and its own argument list, so that
  // func_get_args inside it sees what the callback was given.
  auto as_user_call = [&](auto&& run) -> Result<PhpValue> {
    // Ticks before pushing, so a failure here leaves call_args untouched.
    QV_TRY_VOID(vm.tick());
    // Pushes a copy, because the callbacks below still read args when they run.
    call_args.push_back(args);
    Result<PhpValue> r = run();
    call_args.pop_back();
    return r;
  };
  if (const PhpString* class_name = target.string_if()) {
    const std::string text = php_string_to_string(class_name->view());
    const ClassRef cls = classes.find(text);
    if (cls) {
      if (auto m = classes.find_method(cls, method)) {
        return as_user_call([&] { return call_static_method(cls, *m, args); });
      }
    }
    // Reached when the class is unknown or lacks the method. ["Foo", "Bar"] is then looked up as
    // the function "foo::Bar", with only the class part lower-cased.
    return call_function_by_name(intrinsics::ascii_lower(text) + "::" + method, std::move(args));
  }
  if (const PhpObject* obj = target.object_if()) {
    const ClassRef cls = classes.find(obj->class_name());
    if (!cls) return PhpValue();
    auto m = classes.find_method(cls, method);
    if (!m) return PhpValue();
    return as_user_call([&] { return call_method_body(*m, target, args); });
  }
  // A target that is neither a string nor an object is ignored, and the method name is called as a
  // plain function.
  return call_function_by_name(intrinsics::ascii_lower(method), std::move(args));
}

}  // namespace php_vm::evaluator
