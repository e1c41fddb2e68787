// Evaluator state, the initial environment, variables, the program run with destructors and
// shutdown functions, and the post-run extraction.

#include "php_vm_evaluator/evaluator.hpp"

#include "php_vm_evaluator/shared_steps.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace php_vm::evaluator {

namespace {

// Carries one run from its starting environment to what is read out of it afterwards. The
// constructor fills the constants and the global scope, statement lists then run against the scope
// stack, and the extraction passes copy leftovers from the global variables into the PhpVm. Reads
// and writes have to route a name by the same rules, or a write would land where the next read
// does not look. Code strings and destructor rounds share the object id sets, which is how an
// object seen in several places is handled once.
constexpr std::string_view kTarget = "php_vm::evaluator";
constexpr std::string_view kFilePath = "/tmp/file.php";

void add_initial_constants(VarMap& c) {
  auto s = [](std::string_view v) { return PhpValue::from_bytes(v); };
  auto i = [](int64_t v) { return PhpValue::from_int(v); };
  // PHP_VERSION_ID is major * 10000 + minor * 100 + release, so 7 and 4 give 70400; the three
  // version entries have to change together. The stream constants are null values, which keeps
  // their names defined without a handle behind them.
  const std::pair<std::string_view, PhpValue> table[] = {
      {"__FILE__", s(kFilePath)},
      {"__DIR__", s("/tmp")},
      {"__LINE__", i(1)},
      {"__FUNCTION__", s("")},
      {"__CLASS__", s("")},
      {"__METHOD__", s("")},
      {"__NAMESPACE__", s("")},
      {"__TRAIT__", s("")},
      {"PHP_EOL", s("\n")},
      {"PHP_INT_MAX", i(INT64_MAX)},
      {"PHP_INT_MIN", i(INT64_MIN)},
      {"PHP_INT_SIZE", i(8)},
      {"PHP_MAJOR_VERSION", i(7)},
      {"PHP_MINOR_VERSION", i(4)},
      {"PHP_VERSION_ID", i(70400)},
      {"PHP_OS", s("Linux")},
      {"DIRECTORY_SEPARATOR", s("/")},
      {"PATH_SEPARATOR", s(":")},
      {"STDIN", PhpValue()},
      {"STDOUT", PhpValue()},
      {"STDERR", PhpValue()},
      {"PHP_SAPI", s("cli")},
      {"SORT_REGULAR", i(0)},
      {"SORT_NUMERIC", i(1)},
      {"SORT_STRING", i(2)},
      {"SORT_ASC", i(4)},
      {"SORT_DESC", i(3)},
      {"ARRAY_FILTER_USE_BOTH", i(1)},
      {"ARRAY_FILTER_USE_KEY", i(2)},
      {"STR_PAD_RIGHT", i(1)},
      {"STR_PAD_LEFT", i(0)},
      {"STR_PAD_BOTH", i(2)},
      {"PREG_SPLIT_NO_EMPTY", i(1)},
      {"PREG_SET_ORDER", i(2)},
      {"ENT_QUOTES", i(3)},
      {"ENT_COMPAT", i(2)},
      {"E_ERROR", i(1)},
      {"E_WARNING", i(2)},
      {"E_NOTICE", i(8)},
      {"E_USER_ERROR", i(256)},
      {"E_USER_WARNING", i(512)},
      {"E_USER_NOTICE", i(1024)},
      {"E_STRICT", i(2048)},
      {"E_RECOVERABLE_ERROR", i(4096)},
      {"E_DEPRECATED", i(8192)},
      {"E_USER_DEPRECATED", i(16384)},
      {"E_ALL", i(32767)},
  };
  for (const auto& [name, v] : table) c.emplace(std::string(name), v);
}

void add_initial_globals(Scope& g) {
  // The request arrays exist but start empty, so code that indexes them works on an array and not
  // on an unset variable.
  for (std::string_view name : {"_POST", "_GET", "_REQUEST", "_COOKIE", "_SESSION", "_FILES"}) {
    g.set(std::string(name), PhpArray());
  }
  PhpArray server;
  auto& m = server.as_mut_map();
  const std::pair<std::string_view, std::string_view> entries[] = {
      {"SCRIPT_FILENAME", kFilePath},
      {"PHP_SELF", "/file.php"},
      {"REQUEST_METHOD", "GET"},
      {"HTTP_HOST", "localhost"},
      {"DOCUMENT_ROOT", "/tmp"},
      {"SERVER_SOFTWARE", "Apache"},
      {"REMOTE_ADDR", "127.0.0.1"},
      {"HTTP_USER_AGENT", "Mozilla/5.0 (Windows NT 6.1; rv:11.0) Gecko/20100101 Firefox/11.0"},
  };
  // m refers into server, so the entries have to be in place before server is moved into the
  // scope.
  for (const auto& [k, v] : entries) m.set(PhpArrayKey::from_bytes(k), PhpValue::from_bytes(v));
  g.set("_SERVER", std::move(server));
  g.set("_ENV", PhpArray());
}

}  // namespace

// A linear search; a name bound twice does no harm, since the first match decides.
bool Scope::binds_global(std::string_view name) const noexcept {
  for (const auto& n : global_names) {
    if (n == name) return true;
  }
  return false;
}

bool is_superglobal(std::string_view name) noexcept {
  static constexpr std::string_view kNames[] = {"_GET",     "_ENV",    "_POST",   "_FILES",
                                                "_COOKIE",  "_SERVER", "GLOBALS", "_REQUEST",
                                                "_SESSION", "_GLOBALS"};
  for (auto n : kNames) {
    if (n == name) return true;
  }
  return false;
}

std::string php_string_to_string(std::string_view bytes) {
  if (utils::utf8_valid(bytes)) return std::string(bytes);
  return utils::utf8_lossy(bytes);
}

std::string lower_name(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = utils::ascii_lower(c);
  return out;
}

Evaluator::Evaluator(PhpVm& vm_ref) : vm(vm_ref) {
  // front() and back() are undefined on an empty vector, so the global scope is pushed before
  // anything asks for it.
  scopes.emplace_back();
  add_initial_constants(constants);
  add_initial_globals(scopes.front());
}

// ---- Variables ---------------------------------------------------------------------------------

PhpValue Evaluator::globals_snapshot() {
  PhpArray out;
  auto& m = out.as_mut_map();
  const VarMap& g = global_scope().vars;
  m.reserve(g.size());
  // Entries go in by hash map order, not by the order in which the program created its variables.
  for (const auto& [name, v] : g) m.set(PhpArrayKey::from_bytes(name), v);
  return out;
}

namespace {
// Static properties live in the global table under "class::$name", a name no PHP variable
// written in code can have, so that a method's write is seen by every later read.
bool is_static_property_var(std::string_view name) noexcept {
  return name.find("::$") != std::string_view::npos;
}
}  // namespace

PhpValue Evaluator::get_var(std::string_view name) {
  // Comes before the other lookups, so an alias of $GLOBALS hides a stored variable of that name.
  // Each read builds a new snapshot, and one taken earlier does not see later writes.
  if (!globals_aliases.empty() && globals_aliases.contains(name)) return globals_snapshot();
  if (is_static_property_var(name)) {
    auto it = global_scope().vars.find(name);
    return it == global_scope().vars.end() ? PhpValue() : it->second;
  }
  Scope& cur = current_scope();
  // A bound name that is missing from the global scope reads as null; it does not fall back to a
  // local variable of the same name.
  if (!cur.global_names.empty() && cur.binds_global(name)) {
    auto it = global_scope().vars.find(name);
    return it == global_scope().vars.end() ? PhpValue() : it->second;
  }
  if (auto it = cur.vars.find(name); it != cur.vars.end()) return it->second;
  // With a single scope the current one is the global one, and the lookup above has already
  // searched it.
  if (scopes.size() > 1 && is_superglobal(name)) {
    auto it = global_scope().vars.find(name);
    if (it != global_scope().vars.end()) return it->second;
  }
  return PhpValue();
}

// Makes the same first two choices as get_var. The reference points into an element of scopes, so
// use it before anything pushes or pops a scope.
VarMap& Evaluator::map_for_write(std::string_view name) {
  if (is_static_property_var(name)) return global_scope().vars;
  Scope& cur = current_scope();
  if (!cur.global_names.empty() && cur.binds_global(name)) return global_scope().vars;
  return cur.vars;
}

void Evaluator::set_var(std::string name, PhpValue value) {
  // The map is chosen while name still holds its text; the next line moves it away.
  VarMap& m = map_for_write(name);
  m.insert_or_assign(std::move(name), std::move(value));
}

// ---- Program run -------------------------------------------------------------------------------

namespace {

Result<PhpValue> program_value(Result<Completion> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  switch (r->flow.kind) {
    case ControlFlow::Kind::Normal:
      return std::move(r->value);
    case ControlFlow::Kind::Return:
      return std::move(r->flow.value);
    // A break, continue or goto that reaches the top level has no loop or label left to act on, so
    // the result is null.
    default:
      return PhpValue();
  }
}

}  // namespace

// The result of the main list is held in r while the later phases run, so their values and errors
// never replace it. Those phases start even when r is an error.
Result<PhpValue> Evaluator::execute_statements(const ast::StmtList& stmts) {
  auto r = exec_stmts(stmts);
  run_destructors();
  run_shutdown_functions();
  run_destructors();
  return program_value(std::move(r));
}

Result<PhpValue> Evaluator::execute_code_string(const ast::StmtList& stmts) {
  auto r = exec_stmts(stmts);
  // The program destructs what the code leaves in variables, also where the scope that holds
  // it (a function's) is gone by the end.
  for (const Scope& s : scopes) {
    for (const auto& [name, v] : s.vars) {
      // This leaves only the inner loop; once the list is full, the remaining scopes stop at their
      // first variable.
      if (objects_left_by_code.size() >= limits::kMaxObjectsLeftByCode) break;
      const value::PhpObject* obj = v.object_if();
      if (!obj || destructed_objects.contains(obj->id()) || objects_left_ids.contains(obj->id())) {
        continue;
      }
      auto cls = classes.find(obj->class_name());
      // Objects without a destructor are passed over so that they take no place under the cap.
      if (!cls || !classes.find_method(cls, "__destruct")) continue;
      objects_left_ids.insert(obj->id());
      objects_left_by_code.push_back(v);
    }
  }
  return program_value(std::move(r));
}

void Evaluator::run_destructors() {
  // A destructor may leave new objects behind (in globals, or through evaluated code). PHP
  // destructs each of those within the call that left it, one call deeper per generation;
  // here each generation gets a round of its own, and the rounds of a run end where that
  // nesting would pass the call depth limit.
  while (destructor_rounds < limits::kMaxCallDepth) {
    // The objects are copied out before a destructor runs, because its call can add scopes and
    // variables and so invalidate iterators over them.
    std::vector<PhpValue> objects;
    std::unordered_set<uint64_t> seen;
    auto collect = [&](const PhpValue& v) {
      const value::PhpObject* obj = v.object_if();
      if (obj && !destructed_objects.contains(obj->id()) && seen.insert(obj->id()).second) {
        objects.push_back(v);
      }
    };
    // Variables are collected before the noted copies. As seen keeps the first value per id, an
    // object still held in a variable is destructed with its present state, not the one noted
    // earlier.
    for (const Scope& s : scopes) {
      for (const auto& [name, v] : s.vars) collect(v);
    }
    for (const PhpValue& v : objects_left_by_code) collect(v);
    // Cleared before the calls below, so what a destructor's evaluated code leaves behind is noted
    // afresh for the next round. The ids go with the list, or they would block a new note.
    objects_left_by_code.clear();
    objects_left_ids.clear();
    bool ran = false;
    for (const PhpValue& obj : objects) {
      const uint64_t id = obj.object_if()->id();
      auto cls = classes.find(obj.object_if()->class_name());
      if (!cls) continue;
      auto method = classes.find_method(cls, "__destruct");
      if (!method) continue;
      // Marked before the call, so neither a failing destructor nor one that stores its object
      // again can get it started twice.
      destructed_objects.insert(id);
      ran = true;
      auto r = call_method_body(*method, obj, {});
      // A budget error ends the whole pass, while another error ends just this destructor and the
      // loop goes on.
      if (!r && is_budget_error(r.error())) return;
    }
    // A round that started nothing cannot have left new objects, so there is nothing more to
    // collect.
    if (!ran) return;
    // The counter belongs to the run, not to this call: if the pass before the shutdown functions
    // used 3 rounds, the one after them has kMaxCallDepth - 3 left.
    ++destructor_rounds;
  }
}

void Evaluator::run_shutdown_functions() {
  // The list is taken out first, so a function that registers another one cannot reallocate the
  // vector being walked. clear() gives the moved-from member a definite empty state.
  auto list = std::move(shutdown_functions);
  shutdown_functions.clear();
  for (auto& [name, args] : list) {
    auto r = call_function_by_name(lower_name(name), std::move(args));
    if (!r && is_budget_error(r.error())) return;
  }
}

// ---- Post-run extraction -----------------------------------------------------------------------

namespace {

constexpr std::string_view kMarkers[] = {
    "<?php",     "eval(",        "base64_decode",   "gzinflate",  "str_rot13",
    "$_POST",    "$_GET",        "$_REQUEST",       "$_COOKIE",   "$_SERVER",
    "function ", "preg_replace", "create_function", "assert(",    "file_put_contents",
    "fwrite(",   "include",      "require",         "shell_exec", "system(",
    "passthru",  "exec(",        "mail(",           "header(",    "setcookie",
};

// Tab, line feed and carriage return count as text. Bytes from 0x80 up do not, so a two-byte UTF-8
// letter adds 2 to the count.
bool is_non_text_byte(unsigned char c) noexcept {
  if (c >= 0x80) return true;
  if (c < 32) return c != 9 && c != 10 && c != 13;
  return false;
}

}  // namespace

void Evaluator::extract_significant_strings() {
  // A fallback for runs that captured no code and printed little; with a capture present, the
  // variables are not searched.
  if (!vm.eval_captures.empty() || !vm.create_function_bodies.empty() ||
      vm.output.size() > limits::kSignificantMaxOutput) {
    return;
  }
  const PhpString* best = nullptr;
  for (const auto& [name, v] : global_scope().vars) {
    const PhpString* s = v.string_if();
    if (!s || s->size() < limits::kSignificantMinLength) continue;
    size_t non_text = 0;
    for (unsigned char c : s->view()) non_text += is_non_text_byte(c) ? 1 : 0;
    // Skips strings with more than a quarter non-text bytes: of 100 bytes, 25 still pass (100 >
    // 100 is false) and 26 do not (104 > 100).
    if (non_text * 4 > s->size()) continue;
    bool marked = false;
    for (auto m : kMarkers) {
      if (s->view().find(m) != std::string_view::npos) {
        marked = true;
        break;
      }
    }
    if (!marked) continue;
    // best points into the global map, which stays unchanged during the loop. On equal lengths the
    // first one met stays.
    if (!best || s->size() > best->size()) best = s;
  }
  if (best) {
    QV_DEBUG(kTarget, "VM extracted significant string variable (no eval/fwrite) payload_len={}",
             best->size());
    vm.eval_captures.emplace_back(best->view());
  }
}

void Evaluator::extract_globals_tables() {
  for (const auto& [name, v] : global_scope().vars) {
    // The length test keeps out "_" and "__", whose underscores enclose nothing; "_a_" is the
    // shortest name that passes.
    if (name.size() < 3 || name.front() != '_' || name.back() != '_') continue;
    const PhpArray* a = v.array_if();
    if (!a) continue;
    std::vector<std::string> texts;
    for (const auto& e : a->map()) {
      std::string t = php_string_to_string(e.value.to_php_string());
      // Empty texts are dropped, so positions in the table can differ from the array's: "a", "",
      // "b" becomes two texts, with "b" at index 1.
      if (!t.empty()) texts.push_back(std::move(t));
    }
    if (!texts.empty()) vm.globals_tables.insert_or_assign(name, std::move(texts));
  }
}

}  // namespace php_vm::evaluator
