// preg_replace (with the code-running e modifier), preg_replace_callback, and the
// interpreter's preg_match / preg_match_all that write their matches variable.
//
// Replacement matches bytes: compressed and binary payloads pass through these calls, so a
// subject that is not UTF-8 is never repaired.
#include "php_vm/parser.hpp"
#include "php_vm/tokenizer.hpp"
#include "php_vm_builtins/regex.hpp"
#include "php_vm_builtins_hooks/deadline.hpp"
#include "php_vm_evaluator/evaluator.hpp"
#include "php_vm_evaluator_intrinsics/limits.hpp"
#include "php_vm_evaluator_intrinsics/preg_replace.hpp"
#include "utils/error.hpp"
#include "utils/text.hpp"

namespace php_vm::evaluator {

namespace {

using value::PhpArray;
using value::PhpArrayKey;
using value::PhpString;
using value::PhpValue;
using value::VmError;

constexpr size_t kMaxMatchAll = 100'000;
constexpr size_t kMatchAllTickEvery = 1024;

PhpValue groups_array(const intrinsics::GroupBytes& groups) {
  PhpArray arr;
  auto& map = arr.as_mut_map();
  map.reserve(groups.size());
  for (const auto& g : groups) map.push(PhpValue::from_bytes(g ? *g : std::string_view()));
  return PhpValue(std::move(arr));
}

// Shared by both replacement intrinsics: the pattern's compiled form and a match context, or
// nothing (the subject comes back unchanged) when the pattern is unusable or PCRE2 cannot
// allocate.
struct PregSetup {
  pcre2_utils::SharedCode code;
  std::optional<pcre2_utils::Pcre2MatchContext> ctx;
  intrinsics::RegexModifiers mods;
};

std::optional<PregSetup> prepare_preg(PhpVm& vm, const PhpString& pattern) {
  auto rx = intrinsics::strip_php_regex(pattern.view());
  if (!rx) return std::nullopt;
  PregSetup s;
  s.mods = intrinsics::read_modifiers(rx->modifiers);
  s.code = vm.get_pcre(rx->body, s.mods.caseless, s.mods.multiline, s.mods.dotall);
  if (!s.code) return std::nullopt;
  s.ctx = intrinsics::make_preg_context();
  if (!s.ctx) return std::nullopt;
  return s;
}

// One tick of a replacement loop. A single search may backtrack up to the match limit (tens of
// milliseconds), so waiting for the tick count to reach the clock interval could let a run
// overshoot its deadline by many seconds: the loop reads the clock on every match instead.
bool preg_tick(PhpVm& vm, std::optional<VmError>& failure) {
  if (auto t = vm.tick(); !t) {
    failure = std::move(t.error());
    return false;
  }
  if (vm.deadline && PhpVm::Clock::now() > *vm.deadline) {
    failure = VmError::timeout();
    return false;
  }
  return true;
}

Result<PhpValue> finish_preg(std::expected<std::string, intrinsics::PregStop> r,
                             std::optional<VmError>& failure) {
  if (r) return PhpValue::from_string(std::move(*r));
  if (r.error().kind == intrinsics::PregStop::Kind::kHook && failure) {
    return std::unexpected(std::move(*failure));
  }
  return std::unexpected(VmError::string_size_limit(value::run_budget().max_string_size));
}

}  // namespace

Result<PhpValue> Evaluator::eval_preg_replace(const std::vector<PhpValue>& values) {
  const PhpString pattern = values[0].to_php_string();
  const PhpString replacement = values[1].to_php_string();
  const PhpString subject = values[2].to_php_string();
  auto setup = prepare_preg(vm, pattern);
  if (!setup) return PhpValue(subject);
  const size_t max_size = value::run_budget().max_string_size;
  std::optional<VmError> failure;
  const intrinsics::PregTickFn tick = [&] { return preg_tick(vm, failure); };
  const bool run_code = setup->mods.eval;
  const intrinsics::PregReplaceFn replace = [&](const intrinsics::GroupBytes& groups,
                                                std::string& out) {
    auto expanded = intrinsics::expand_backreferences(replacement.view(), groups, max_size);
    if (!expanded) {
      failure = VmError::string_size_limit(max_size);
      return false;
    }
    if (!run_code) {
      out += *expanded;
      return true;
    }
    auto v = run_replacement_code("<?php " + *expanded);
    if (!v) {
      failure = std::move(v.error());
      return false;
    }
    out += v->to_php_string().view();
    return true;
  };
  const intrinsics::PregLoopConfig config{run_code ? intrinsics::limits::kMaxPregEvalReplacements
                                                   : intrinsics::limits::kMaxPregReplacements,
                                          true, max_size, vm.deadline};
  return finish_preg(intrinsics::preg_replace_loop(*setup->code, *setup->ctx, subject.view(),
                                                   config, tick, replace),
                     failure);
}

Result<PhpValue> Evaluator::run_replacement_code(const std::string& code) {
  // The code runs statement by statement in the caller's scope, without the block runner:
  // no hoisting, no labels, and die does not stop it.
  tokenizer::Tokenizer lexer(code);
  auto tokens = lexer.tokenize_with_deadline(vm.deadline);
  if (!tokens) return PhpValue();
  parser::Parser parser(vm.deadline, *tokens, vm.debug.vm_debug);
  auto stmts = parser.parse();
  if (!stmts) return PhpValue();
  PhpValue value;
  for (const ast::Stmt& s : *stmts) {
    Completion out;
    QV_TRY(out, exec_stmt(s));  // one tick, then the statement with stack room
    if (out.flow.kind == ControlFlow::Kind::Return) {
      value = std::move(out.flow.value);
      break;
    }
    value = std::move(out.value);
    if (!out.flow.is_normal()) break;
  }
  return value;
}

Result<PhpValue> Evaluator::eval_preg_replace_callback(const std::vector<PhpValue>& values) {
  const PhpString pattern = values[0].to_php_string();
  const PhpValue& callback = values[1];
  const PhpString subject = values[2].to_php_string();
  auto setup = prepare_preg(vm, pattern);
  if (!setup) return PhpValue(subject);
  const size_t max_size = value::run_budget().max_string_size;
  std::optional<VmError> failure;
  const intrinsics::PregTickFn tick = [&] { return preg_tick(vm, failure); };
  const std::string name =
      callback.is_closure() ? std::string() : intrinsics::ascii_lower(value_text(callback));
  const intrinsics::PregReplaceFn replace = [&](const intrinsics::GroupBytes& groups,
                                                std::string& out) {
    std::vector<PhpValue> args{groups_array(groups)};
    Result<PhpValue> r = callback.is_closure() ? call_closure(*callback.closure_if(), args)
                                               : call_function_by_name(name, args);
    if (!r) {
      failure = std::move(r.error());
      return false;
    }
    out += r->to_php_string().view();
    return true;
  };
  const intrinsics::PregLoopConfig config{intrinsics::limits::kMaxPregReplacements, false, max_size,
                                          vm.deadline};
  return finish_preg(intrinsics::preg_replace_loop(*setup->code, *setup->ctx, subject.view(),
                                                   config, tick, replace),
                     failure);
}

Result<PhpValue> Evaluator::eval_preg_match(bool all, const ast::ExprList& args) {
  PhpValue pattern_v;
  PhpValue subject_v;
  QV_TRY(pattern_v, eval_expr(args[0]));
  QV_TRY(subject_v, eval_expr(args[1]));
  const auto* matches_var = args[2].as<ast::expr::Variable>();
  auto store = [&](PhpValue v) {
    if (matches_var != nullptr) set_var(matches_var->name, std::move(v));
  };
  const builtins::StrippedPattern stripped =
      builtins::strip_php_regex_delimiters(pattern_v.to_php_string().view());
  const PhpString subject_bytes = subject_v.to_php_string();
  // Binary subjects (compressed payloads) are matched byte for byte: when either side is not
  // UTF-8 the engine runs in its bytes mode, where offsets are offsets into the raw strings.
  const bool bytes_mode =
      !utils::utf8_valid(stripped.expression) || !utils::utf8_valid(subject_bytes.view());
  auto re = builtins::regex::Regex::compile(
      bytes_mode ? stripped.expression : builtins::regex::to_regex_text(stripped.expression),
      builtins::regex::CompileOptions{stripped.case_insensitive, true, bytes_mode});
  if (!re) {
    store(PhpValue(PhpArray()));
    return PhpValue::from_int(0);
  }
  const std::string_view subject = subject_bytes.view();
  // The engine cannot be interrupted inside one match: a program too large for its subject
  // would hold the worker far past the run's deadline. PHP answers a match that exhausts its
  // limits with false, and so does this.
  if (re->too_costly_for(subject.size())) {
    store(PhpValue(PhpArray()));
    return PhpValue::from_bool(false);
  }
  const size_t group_count = re->group_count();
  auto text_of = [&](const builtins::regex::Group& g) {
    return g ? PhpValue::from_bytes(subject.substr(g->first, g->second - g->first))
             : PhpValue::from_bytes("");
  };
  if (!all) {
    QV_TRY_VOID(vm.tick());
    std::vector<builtins::regex::Group> groups;
    if (!re->find_at(subject, 0, groups)) {
      store(PhpValue(PhpArray()));
      return PhpValue::from_int(0);
    }
    PhpArray m;
    auto& map = m.as_mut_map();
    for (size_t g = 0; g < group_count; ++g) {
      map.push(g < groups.size() ? text_of(groups[g]) : PhpValue::from_bytes(""));
    }
    store(PhpValue(std::move(m)));
    return PhpValue::from_int(1);
  }
  std::vector<std::vector<PhpValue>> columns(group_count);
  size_t found = 0;
  std::optional<VmError> failure;
  builtins::regex::for_each_match(*re, subject, [&](const std::vector<builtins::regex::Group>& g) {
    if (found % kMatchAllTickEvery == 0) {
      if (auto t = vm.tick(); !t) {
        failure = std::move(t.error());
        return false;
      }
    }
    // One match can cost milliseconds; the tick reads the clock too rarely for that.
    if (!builtins::check_vm_deadline()) {
      failure = VmError::timeout();
      return false;
    }
    // Groups may overlap, so the copies can outgrow the subject many times over.
    if (auto mem = value::check_memory(); !mem) {
      failure = std::move(mem.error());
      return false;
    }
    for (size_t i = 0; i < group_count; ++i) {
      columns[i].push_back(i < g.size() ? text_of(g[i]) : PhpValue::from_bytes(""));
    }
    ++found;
    return found < kMaxMatchAll;
  });
  if (failure) return std::unexpected(std::move(*failure));
  PhpArray m;
  auto& map = m.as_mut_map();
  for (auto& col : columns) {
    PhpArray list;
    auto& lm = list.as_mut_map();
    lm.reserve(col.size());
    for (auto& v : col) lm.push(std::move(v));
    map.push(PhpValue(std::move(list)));
  }
  store(PhpValue(std::move(m)));
  return PhpValue::from_int(static_cast<int64_t>(found));
}

}  // namespace php_vm::evaluator
