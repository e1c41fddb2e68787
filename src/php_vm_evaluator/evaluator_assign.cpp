// Assignment targets: variables, elements, pushes, lists, properties, static properties; the
// read of a target's current value for compound assignment.

#include "php_vm_evaluator/evaluator.hpp"
#include "php_vm_evaluator/stack_growth.hpp"
#include "utils/error.hpp"

namespace php_vm::evaluator {

namespace {

namespace tg = ast::target;
namespace ex = ast::expr;

bool is_globals_name(std::string_view n) noexcept { return n == "GLOBALS" || n == "_GLOBALS"; }

// Success means there is room: the size tested is the one after the insert, so a count of 0 checks
// for an array of one entry.
Result<void> array_full(size_t count) { return value::check_array_size(count + 1); }

// Writes into an array held in `slot` (replacing anything that is not an array), under `key`
// or appended. The size rule counts the entry about to be written.
Result<void> write_into_array(PhpValue& slot, const std::optional<PhpValue>& key, PhpValue value) {
  if (!slot.is_array()) slot = PhpArray();
  value::ArrayMap& m = slot.array_if()->as_mut_map();
  // By this point a slot that was no array has already been replaced by an empty one, so a refusal
  // here loses the old scalar but stores no entry.
  if (auto ok = array_full(m.size()); !ok) return ok;
  if (key) {
    m.set(php_value_to_array_key(*key), std::move(value));
  } else {
    m.push(std::move(value));
  }
  return {};
}

}  // namespace

// Writes straight into the global scope, whatever function is running. Overwriting a known name
// does not grow the map, so only a new name has to pass the size check.
Result<void> Evaluator::assign_global_by_name(std::string name, PhpValue value) {
  VarMap& g = global_scope().vars;
  if (auto it = g.find(name); it != g.end()) {
    it->second = std::move(value);
    return {};
  }
  if (auto ok = array_full(g.size()); !ok) return ok;
  g.emplace(std::move(name), std::move(value));
  return {};
}

// Dispatches on the kind of target and hands the value to exactly one branch, which is why each
// may move it. Names and indexes are evaluated before the store, so a failing expression leaves
// that target untouched.
Result<void> Evaluator::assign_target(const ast::AssignTarget& target, PhpValue value) {
  return std::visit(
      [&](const auto& t) -> Result<void> {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, tg::Variable>) {
          set_var(t.name, std::move(value));
          return {};
        } else if constexpr (std::is_same_v<T, tg::VariableVariable>) {
          QV_TRY(auto&& name, eval_name(*t.name));
          set_var(std::move(name), std::move(value));
          return {};
        } else if constexpr (std::is_same_v<T, tg::StaticProperty>) {
          // Static properties share the variable store: class and property are folded into one
          // variable name, and assign_array_element must build its root name the same way to reach
          // the same slot.
          set_var(static_property_var(t.class_name, t.property), std::move(value));
          return {};
        } else if constexpr (std::is_same_v<T, tg::ObjectProperty>) {
          return assign_object_property(*t.object, t.property, std::move(value));
        } else if constexpr (std::is_same_v<T, tg::ObjectPropertyDynamic>) {
          QV_TRY(auto&& name, eval_name(*t.property));
          return assign_object_property(*t.object, std::move(name), std::move(value));
        } else if constexpr (std::is_same_v<T, tg::List>) {
          // Unpacking something that is not an array succeeds and leaves the listed targets as
          // they were.
          const PhpArray* arr = value.array_if();
          if (!arr) return {};
          PhpArray source = *arr;
          for (size_t pos = 0; pos < t.entries.size(); ++pos) {
            // A skipped entry still uses up its position. With three entries, the middle one
            // empty, and a source of two elements, the first target gets element 0 and the third,
            // at position 2, gets a default PhpValue.
            if (!t.entries[pos]) continue;
            PhpValue item = pos < source.size() ? source.map().nth(pos).value : PhpValue();
            // Entries may be lists themselves, so the recursion is as deep as the nesting. The
            // first failure ends the loop, and targets assigned before it keep their new values.
            auto r = on_enough_stack<Result<void>>(
                [&] { return assign_target(*t.entries[pos], std::move(item)); });
            if (!r) return r;
          }
          return {};
        } else if constexpr (std::is_same_v<T, tg::ArrayPush>) {
          return assign_array_element(*t.container, std::nullopt, std::move(value));
        } else if constexpr (std::is_same_v<T, tg::ArrayAccess>) {
          const ast::AssignTarget& base = *t.container;
          if (const auto* v = base.template as<tg::Variable>()) {
            // An element of the globals array is a global variable, so the index is evaluated as a
            // name and the write bypasses the current scope's maps.
            if (is_globals_name(v->name) ||
                (!globals_aliases.empty() && globals_aliases.contains(v->name))) {
              QV_TRY(auto&& name, eval_name(t.index));
              return assign_global_by_name(std::move(name), std::move(value));
            }
            QV_TRY(auto&& index, eval_expr(t.index));
            return assign_named_element(v->name, std::move(index), std::move(value));
          }
          if (const auto* vv = base.template as<tg::VariableVariable>()) {
            // The name is resolved here and passed on as a string. Handing the base to
            // assign_array_element instead would evaluate the name expression a second time,
            // repeating its side effects.
            QV_TRY(auto&& var_name, eval_name(*vv->name));
            if (is_globals_name(var_name)) {
              QV_TRY(auto&& name, eval_name(t.index));
              return assign_global_by_name(std::move(name), std::move(value));
            }
            QV_TRY(auto&& index, eval_expr(t.index));
            return assign_named_element(std::move(var_name), std::move(index), std::move(value));
          }
          // For deeper chains the final index is evaluated first; the intermediate ones follow
          // inside assign_array_element.
          QV_TRY(auto&& index, eval_expr(t.index));
          return assign_array_element(base, std::move(index), std::move(value));
        }
      },
      target.v);
}

// Writes one element of a variable whose name is already resolved; a missing key means a push. An
// existing array is changed in its slot, a string takes an offset write, and a missing variable or
// other value is replaced by a new one-element array.
Result<void> Evaluator::assign_named_element(std::string name, std::optional<PhpValue> key,
                                             PhpValue value) {
  VarMap& m = map_for_write(name);
  auto it = m.find(name);
  if (it != m.end() && it->second.is_array())
    return write_into_array(it->second, key, std::move(value));
  // A push has no offset to write to, so on a string it skips this branch and the string is
  // replaced by an array below.
  if (it != m.end() && key && it->second.is_string()) {
    value::write_string_offset(*it->second.string_if(), *key, value);
    return {};
  }
  if (auto ok = array_full(0); !ok) return ok;
  PhpArray arr;
  if (key) {
    arr.as_mut_map().set(php_value_to_array_key(*key), std::move(value));
  } else {
    // The array is new, so a push lands at index 0.
    arr.as_mut_map().set(PhpArrayKey(int64_t{0}), std::move(value));
  }
  set_var(std::move(name), std::move(arr));
  return {};
}

// Handles element writes at any depth. A plain or variable variable goes to assign_named_element;
// otherwise the chain is split into a root and its intermediate keys, and set_nested_array does
// the write on the root's value.
Result<void> Evaluator::assign_array_element(const ast::AssignTarget& base,
                                             std::optional<PhpValue> key, PhpValue value) {
  if (const auto* v = base.as<tg::Variable>()) {
    return assign_named_element(v->name, std::move(key), std::move(value));
  }
  if (const auto* vv = base.as<tg::VariableVariable>()) {
    QV_TRY(auto&& name, eval_name(*vv->name));
    return assign_named_element(std::move(name), std::move(key), std::move(value));
  }

  // Deeper chain: collect the intermediate keys from the base toward the root, stopping at
  // the first target that is not an element or a push.
  std::vector<const ast::AssignTarget*> links;
  // For $a['x']['y'][] = 1 the base is $a['x']['y']: the loop collects the 'y' link, then the 'x'
  // link, and stops with node at $a. The final push is not a link; it arrives as an empty key.
  const ast::AssignTarget* node = &base;
  while (true) {
    if (const auto* a = node->as<tg::ArrayAccess>()) {
      links.push_back(node);
      node = a->container.get();
    } else if (const auto* p = node->as<tg::ArrayPush>()) {
      links.push_back(node);
      node = p->container.get();
    } else {
      break;
    }
  }
  const bool property_root =
      node->is<tg::ObjectProperty>() || node->is<tg::ObjectPropertyDynamic>();

  std::string root_name;
  if (!property_root) {
    if (const auto* v = node->as<tg::Variable>()) {
      root_name = v->name;
    } else if (const auto* vv = node->as<tg::VariableVariable>()) {
      QV_TRY(auto&& name, eval_name(*vv->name));  // the variable that the name expression names
      root_name = std::move(name);
    } else if (const auto* sp = node->as<tg::StaticProperty>()) {
      root_name = static_property_var(sp->class_name, sp->property);
    } else {
      // A list has no variable name of its own, so this fixed name stands for the root.
      root_name = "__list__";
    }
  }

  if (!property_root && key) {
    // A string root takes the offset write with the final key; the intermediate indexes
    // are not evaluated.
    PhpValue root = get_var(root_name);
    if (PhpString* s = root.string_if()) {
      value::write_string_offset(*s, *key, value);
      set_var(std::move(root_name), std::move(root));
      return {};
    }
  }

  // One entry per link, with nullopt marking a push in the middle of the chain. Evaluation runs
  // from the innermost link outward, before the root is touched.
  std::vector<std::optional<PhpValue>> keys;
  keys.reserve(links.size());
  for (const ast::AssignTarget* link : links) {
    if (const auto* a = link->as<tg::ArrayAccess>()) {
      QV_TRY(auto&& k, eval_expr(a->index));
      keys.emplace_back(std::move(k));
    } else {
      keys.emplace_back(std::nullopt);
    }
  }
  // set_nested_array descends from the root, so the collected 'y', 'x' must become 'x', 'y'.
  std::reverse(keys.begin(), keys.end());

  if (property_root) {
    // The element lives inside the property: read the property, write into it, and store it
    // back where the object lives.
    QV_TRY(auto&& container, read_target(*node));
    // A string survives only for a direct offset write such as $o->p[1] = 'z', where there is a
    // final key and no intermediate ones. Any other value that is not an array starts over as an
    // empty array.
    if (!container.is_array() && !(container.is_string() && key && keys.empty())) {
      container = PhpArray();
    }
    // On failure the property is not stored back.
    if (auto r = set_nested_array(container, keys, key, std::move(value)); !r) return r;
    return assign_target(*node, std::move(container));
  }

  // Take the root out of its slot while it is written, so that an array held only by the
  // variable is changed in place instead of copied on every nested write.
  VarMap& m = map_for_write(root_name);
  auto it = m.find(root_name);
  // An aliased name must not be edited in its slot; like a name without a slot, it takes the
  // get_var and set_var route below.
  const bool aliased = !globals_aliases.empty() && globals_aliases.contains(root_name);
  if (it != m.end() && !aliased) {
    // The slot holds a moved-from value until it is refilled. All keys are already evaluated, so
    // no PHP code can run and see it in between.
    PhpValue root = std::move(it->second);
    if (!root.is_array()) root = PhpArray();
    auto r = set_nested_array(root, keys, key, std::move(value));
    // Runs before the result is returned, even on failure; otherwise a refused write would lose
    // the whole variable.
    m.find(root_name)->second = std::move(root);
    return r;
  }
  PhpValue root = get_var(root_name);
  if (!root.is_array()) root = PhpArray();
  auto r = set_nested_array(root, keys, key, std::move(value));
  set_var(std::move(root_name), std::move(root));
  return r;
}

// Walks from the container through the intermediate keys, creating missing levels, and writes the
// final entry in the last one. Levels created before a size failure stay in place.
Result<void> Evaluator::set_nested_array(PhpValue& container,
                                         std::span<const std::optional<PhpValue>> keys,
                                         const std::optional<PhpValue>& final_key, PhpValue value) {
  PhpValue* cur = &container;
  for (const auto& k : keys) {
    // An intermediate level must be an array, so a scalar or string found there is overwritten by
    // an empty one.
    if (!cur->is_array()) *cur = PhpArray();
    value::ArrayMap& m = cur->array_if()->as_mut_map();
    // A push in the middle opens a new level at the next free index: on a list of two elements, []
    // followed by ['k'] creates index 2 and writes 'k' inside it.
    PhpArrayKey child_key = k ? php_value_to_array_key(*k) : PhpArrayKey(m.next_index());
    PhpValue* child = m.find(child_key);
    if (!child) {
      if (auto ok = array_full(m.size()); !ok) return ok;
      // The pointer stays usable because later steps change only the child's own map, never the
      // map that holds it.
      child = &m.set(std::move(child_key), PhpArray());
    }
    cur = child;
  }
  // With 'abc' stored under 's', a write to ['s'][0] changes the first byte of that string. A push
  // onto a string is dropped without an error.
  if (PhpString* s = cur->string_if()) {
    if (final_key) value::write_string_offset(*s, *final_key, value);
    return {};
  }
  if (cur->is_array()) return write_into_array(*cur, final_key, std::move(value));
  return {};  // any other container: the write is dropped
}

// Gives the value a target holds now, without creating anything: missing globals and properties
// read as a default PhpValue.
Result<PhpValue> Evaluator::read_target(const ast::AssignTarget& target) {
  return std::visit(
      [&](const auto& t) -> Result<PhpValue> {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, tg::Variable>) {
          return get_var(t.name);
        } else if constexpr (std::is_same_v<T, tg::StaticProperty>) {
          // Before its first assignment a static property holds its declared default.
          return eval_static_access(ast::expr::StaticAccess{t.class_name, "$" + t.property});
        } else if constexpr (std::is_same_v<T, tg::ArrayPush> || std::is_same_v<T, tg::List>) {
          // Neither a push nor a list names one existing value, so there is nothing to read.
          return PhpValue();
        } else if constexpr (std::is_same_v<T, tg::VariableVariable>) {
          QV_TRY(auto&& name, eval_name(*t.name));
          if (is_globals_name(name)) return globals_snapshot();
          return get_var(name);
        } else if constexpr (std::is_same_v<T, tg::ObjectProperty> ||
                             std::is_same_v<T, tg::ObjectPropertyDynamic>) {
          std::string name;
          if constexpr (std::is_same_v<T, tg::ObjectProperty>) {
            name = t.property;
          } else {
            QV_TRY(auto&& n, eval_name(*t.property));
            name = std::move(n);
          }
          // The property name is resolved before the object is read. A base that is not an object
          // yields a default PhpValue below.
          auto base = on_enough_stack<Result<PhpValue>>([&] { return read_target(*t.object); });
          if (!base) return base;
          if (const auto* o = base->object_if()) {
            const PhpValue* p = o->get(name);
            return p ? *p : PhpValue();
          }
          return PhpValue();
        } else if constexpr (std::is_same_v<T, tg::ArrayAccess>) {
          const ast::AssignTarget& base = *t.container;
          bool globals = false;
          if (const auto* v = base.template as<tg::Variable>()) {
            globals = is_globals_name(v->name) ||
                      (!globals_aliases.empty() && globals_aliases.contains(v->name));
          } else if (const auto* vv = base.template as<tg::VariableVariable>()) {
            // As in assign_target, the name is resolved once and both outcomes finish from it;
            // falling through to read_target would evaluate it again.
            QV_TRY(auto&& var_name, eval_name(*vv->name));
            if (is_globals_name(var_name)) {
              globals = true;
            } else {
              QV_TRY(auto&& index, eval_expr(t.index));
              return array_access(get_var(var_name), index);
            }
          }
          if (globals) {
            QV_TRY(auto&& name, eval_name(t.index));
            if (is_globals_name(name)) return globals_snapshot();
            auto it = global_scope().vars.find(name);
            return it == global_scope().vars.end() ? PhpValue() : it->second;
          }
          // Reading takes the container first and the index second, while a nested assignment
          // evaluates its indexes before reading the root.
          auto container = on_enough_stack<Result<PhpValue>>([&] { return read_target(base); });
          if (!container) return container;
          QV_TRY(auto&& index, eval_expr(t.index));
          return array_access(*container, index);
        }
      },
      target.v);
}

// Rebuilds an expression as an assignable target, copying its parts. Containers and objects are
// converted recursively, so one unassignable link, such as a function call at the root, makes the
// whole result nullopt.
std::optional<ast::AssignTarget> Evaluator::expr_to_target(const ast::Expr& e) {
  return on_enough_stack<std::optional<ast::AssignTarget>>(
      [&]() -> std::optional<ast::AssignTarget> {
        if (const auto* v = e.as<ex::Variable>()) return ast::AssignTarget(tg::Variable{v->name});
        if (e.is<ex::Globals>()) return ast::AssignTarget(tg::Variable{"GLOBALS"});
        if (e.is<ex::This>()) return ast::AssignTarget(tg::Variable{"this"});
        if (const auto* vv = e.as<ex::VariableVariable>()) {
          return ast::AssignTarget(tg::VariableVariable{*vv->name});
        }
        if (const auto* a = e.as<ex::ArrayAccess>()) {
          auto base = expr_to_target(*a->container);
          if (!base) return std::nullopt;
          return ast::AssignTarget(tg::ArrayAccess{std::move(*base), *a->index});
        }
        if (const auto* p = e.as<ex::PropertyAccess>()) {
          auto base = expr_to_target(*p->object);
          if (!base) return std::nullopt;
          // A leading '$' means the property name is held in a variable: for $o->$p the text "$p"
          // becomes a read of variable p, evaluated when the target is used.
          if (!p->property.empty() && p->property.front() == '$') {
            ast::Expr name = ex::Variable{p->property.substr(1)};
            return ast::AssignTarget(tg::ObjectPropertyDynamic{std::move(*base), std::move(name)});
          }
          return ast::AssignTarget(tg::ObjectProperty{std::move(*base), p->property});
        }
        if (const auto* s = e.as<ex::StaticAccess>()) {
          // Only members written with '$' are static properties. A class constant such as A::B
          // falls through to nullopt, since it cannot be assigned.
          if (!s->member.empty() && s->member.front() == '$') {
            return ast::AssignTarget(tg::StaticProperty{s->class_name, s->member.substr(1)});
          }
        }
        return std::nullopt;
      });
}

}  // namespace php_vm::evaluator
