// Calls and code sinks: what a call written in the source means (the callee, the name, the
// order in which intrinsics, sinks, user functions and the builtin library are tried), calls
// by name from callables, the user-call protocol for functions and closures, and the sinks
// that take code as a string (eval, assert, create_function).
//
// Obfuscated code mostly ends in one of these sinks, often reached through a variable that
// holds the name; every code string a sink receives is captured before anything can fail,
// so the payload is kept even when running it does not work out.

#include "deobfuscator_helpers/decode_ops.hpp"
#include "deobfuscator_helpers/safe_exec.hpp"
#include "php_vm/debug.hpp"
#include "php_vm/parser.hpp"
#include "php_vm/tokenizer.hpp"
#include "php_vm_evaluator/evaluator.hpp"
#include "php_vm_evaluator/shared_steps.hpp"
#include "utils/error.hpp"
#include "utils/text.hpp"

namespace php_vm::evaluator {

namespace {

// fwrite/fputs/file_put_contents data shorter than this is not a payload.
constexpr size_t kMinSinkData = 20;
// A normal create_function body this long or longer is captured.
constexpr size_t kMinLambdaBody = 20;
// Injected create_function code must be longer than this to be captured.
constexpr size_t kMinInjectedCode = 9;
// The injection test looks for ";}" within this many bytes of the trimmed body.
constexpr size_t kInjectionWindow = 20;
// Characters of captured code shown by the eval debug line.
constexpr size_t kDebugCodeChars = 200;
// Argument texts of the unresolved-call debug line: how many, and where long ones are cut.
constexpr size_t kDebugArgs = 2;
constexpr size_t kDebugArgBytes = 60;

// The first `n` characters of UTF-8 text.
std::string_view first_chars(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t chars = 0; i < text.size() && chars < n; ++chars) {
    size_t len = utils::utf8_sequence_length(text, i);
    i += len == 0 ? 1 : len;
  }
  return text.substr(0, i);
}

std::string quoted(std::string_view text) {
  return utils::debug_quoted(text, utils::DebugQuoteStyle{.upper_hex = false, .escape_c1 = true});
}

void debug_unresolved(std::string_view name, const std::vector<PhpValue>& args) {
  std::string line = "DBG unresolved_fn: " + quoted(name) + " args=" + std::to_string(args.size());
  line += " [";
  for (size_t i = 0; i < args.size() && i < kDebugArgs; ++i) {
    if (i > 0) line += ", ";
    std::string text = php_string_to_string(args[i].to_php_string());
    if (text.size() > kDebugArgBytes) {
      const size_t bytes = text.size();
      text = std::string(first_chars(text, kDebugArgBytes)) + "...(" + std::to_string(bytes) + "b)";
    }
    line += quoted(text);
  }
  line += "]\n";
  write_debug_line(line);
}

void debug_eval_capture(std::string_view code) {
  const std::string text = php_string_to_string(code);
  write_debug_line("DBG eval_capture: " + std::to_string(code.size()) +
                   " bytes: " + quoted(first_chars(text, kDebugCodeChars)) + "\n");
}

// The program text of a code string: as it is when it opens a PHP tag, else behind one.
std::string program_text(std::string_view code) {
  if (code.starts_with("<?")) return std::string(code);
  std::string out = "<?php ";
  out.append(code);
  return out;
}

// Tokenized and parsed under the run's deadline; an error when the front end refuses it.
Result<ast::StmtList> parse_code(const std::string& text, const PhpVm& vm) {
  tokenizer::Tokenizer lexer(text);
  auto tokens = lexer.tokenize_with_deadline(vm.deadline);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  parser::Parser parser(vm.deadline, *tokens, vm.debug.vm_debug);
  return parser.parse();
}

// The name of the n-th lambda: a NUL byte, "lambda_" and the number, as PHP names them.
std::string lambda_name(uint64_t n) {
  std::string name(1, '\0');
  name += "lambda_";
  name += std::to_string(n);
  return name;
}

// Parameters of a create_function parameter text: comments dropped, split at commas, "&"
// and "$" taken off the front; whatever else a piece holds stays in the name.
std::vector<ast::FuncParam> lambda_params(std::string_view text) {
  std::string plain;
  for (size_t i = 0; i < text.size();) {
    if (text.substr(i).starts_with("/*")) {
      const size_t end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + 2;
      continue;
    }
    plain.push_back(text[i]);
    ++i;
  }
  std::vector<ast::FuncParam> params;
  size_t start = 0;
  for (;;) {
    const size_t comma = plain.find(',', start);
    std::string_view piece = utils::trim_unicode_whitespace(std::string_view(plain).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!piece.empty()) {
      ast::FuncParam p;
      p.by_reference = piece.front() == '&';
      while (!piece.empty() && piece.front() == '&') piece.remove_prefix(1);
      while (!piece.empty() && piece.front() == '$') piece.remove_prefix(1);
      p.name = std::string(piece);
      params.push_back(std::move(p));
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return params;
}

// Where injected code starts in a trimmed create_function body: after a leading "}", or
// after a ";}" that lies within the first bytes; npos when the body is an ordinary one.
size_t injection_start(std::string_view trimmed) {
  if (trimmed.starts_with("}")) return 1;
  const size_t at = trimmed.substr(0, kInjectionWindow).find(";}");
  return at == std::string_view::npos ? std::string_view::npos : at + 2;
}

// The injected code as captured: without leading ";", surrounding white space and a
// trailing "//" that commented out the rest of PHP's wrapper.
std::string_view injected_capture(std::string_view rest) {
  while (!rest.empty() && rest.front() == ';') rest.remove_prefix(1);
  rest = utils::trim_unicode_whitespace(rest);
  if (rest.ends_with("//")) {
    while (rest.ends_with("//")) rest.remove_suffix(2);
    rest = utils::trim_unicode_whitespace_end(rest);
  }
  return rest;
}

}  // namespace

// ---- Captures ----------------------------------------------------------------------------------

void Evaluator::capture_eval(std::string_view code) {
  capture_bound.add_eval(vm.eval_captures, code);
}

void Evaluator::capture_lambda_body(std::string_view code) {
  capture_bound.add_body(vm.create_function_bodies, code);
}

// ---- Running code strings ----------------------------------------------------------------------

Result<PhpValue> Evaluator::run_captured_code(std::string_view code) {
  if (++vm.eval_depth > vm.max_eval_depth) {
    --vm.eval_depth;
    return std::unexpected(VmError::eval_depth_limit(vm.max_eval_depth));
  }
  PhpValue result;
  {
    const std::string text = program_text(code);
    auto program = parse_code(text, vm);
    if (program) {
      auto r = execute_code_string(*program);
      if (r) result = std::move(*r);
    }
  }
  --vm.eval_depth;
  return result;
}

Result<PhpValue> Evaluator::run_code_by_name(const PhpValue& code) {
  const PhpString text = code.to_php_string();
  capture_eval(text.view());
  return run_captured_code(text.view());
}

Result<PhpValue> Evaluator::eval_eval(const ast::Expr& code_expr) {
  QV_TRY(auto&& v, eval_expr(code_expr));
  const PhpString code = v.to_php_string();
  if (vm.debug.vm_debug) debug_eval_capture(code.view());
  capture_eval(code.view());
  return run_captured_code(code.view());
}

Result<PhpValue> Evaluator::eval_create_function(const std::vector<PhpValue>& args) {
  const std::string param_text = php_string_to_string(args[0].to_php_string());
  const PhpString raw_body = args[1].to_php_string();
  const std::string body_text = php_string_to_string(raw_body);
  const std::string_view trimmed = utils::trim_unicode_whitespace_start(body_text);

  if (const size_t inject = injection_start(trimmed); inject != std::string_view::npos) {
    // The body closes the function PHP would wrap around it: what follows runs at once.
    const std::string_view rest = trimmed.substr(inject);
    const std::string_view captured = injected_capture(rest);
    if (captured.size() > kMinInjectedCode) capture_lambda_body(captured);
    std::string text = "<?php ";
    text.append(rest);
    if (auto program = parse_code(text, vm)) (void)execute_code_string(*program);
    const std::string name = lambda_name(++lambda_counter);
    functions.insert_or_assign(name, std::make_shared<const UserFunction>());
    return PhpValue::from_bytes(name);
  }

  std::vector<ast::FuncParam> params = lambda_params(param_text);
  auto program = parse_code("<?php " + body_text, vm);
  if (!program) return PhpValue();
  if (body_text.size() >= kMinLambdaBody) capture_lambda_body(raw_body.view());
  const std::string name = lambda_name(++lambda_counter);
  functions.insert_or_assign(name, std::make_shared<const UserFunction>(
                                       UserFunction{std::move(params), std::move(*program)}));
  return PhpValue::from_bytes(name);
}

// ---- The user-call protocol --------------------------------------------------------------------

Result<PhpValue> Evaluator::run_user_body(const std::vector<ast::FuncParam>& params,
                                          const ast::StmtList& body, VarMap vars,
                                          std::vector<PhpValue> args) {
  if (auto t = vm.tick(); !t) return std::unexpected(std::move(t.error()));
  if (++call_depth > limits::kMaxCallDepth) {
    --call_depth;
    return std::unexpected(VmError::runtime_error("maximum call depth exceeded"));
  }
  call_args.push_back(args);
  // Defaults are evaluated in the caller's scope: the new one does not exist yet.
  for (size_t i = 0; i < params.size(); ++i) {
    PhpValue v;
    if (i < args.size()) {
      v = std::move(args[i]);
    } else if (params[i].default_value) {
      auto d = eval_expr(*params[i].default_value);
      if (!d) {
        call_args.pop_back();
        --call_depth;
        return std::unexpected(std::move(d.error()));
      }
      v = std::move(*d);
    }
    vars.insert_or_assign(params[i].name, std::move(v));
  }
  Scope scope;
  scope.vars = std::move(vars);
  scopes.push_back(std::move(scope));
  auto body_result = exec_stmts(body);
  scopes.pop_back();
  call_args.pop_back();
  --call_depth;
  if (!body_result) return std::unexpected(std::move(body_result.error()));
  if (body_result->flow.kind == ControlFlow::Kind::Return)
    return std::move(body_result->flow.value);
  return std::move(body_result->value);
}

Result<PhpValue> Evaluator::call_user_function(const UserFunction& fn, std::vector<PhpValue> args) {
  return run_user_body(fn.params, fn.body, VarMap(), std::move(args));
}

Result<PhpValue> Evaluator::call_closure(const value::PhpClosure& closure,
                                         std::vector<PhpValue> args) {
  // The code is shared with the value, so it survives whatever the body does to the variable
  // that held the closure.
  const std::shared_ptr<const value::ClosureCode> code = closure.code();
  VarMap vars;
  for (const auto& [name, v] : closure.captured()) vars.insert_or_assign(name, v);
  if (!code) return run_user_body({}, {}, std::move(vars), std::move(args));
  return run_user_body(code->params, code->body, std::move(vars), std::move(args));
}

// ---- The library behind the evaluator ----------------------------------------------------------

std::optional<PhpValue> Evaluator::call_library(std::string_view lower, std::string_view name,
                                                const std::vector<PhpValue>& args) {
  bool unknown = false;
  if (auto v = builtins.call(lower, args, &unknown)) return std::move(*v);
  // The text route below ends in the same registry with the arguments' string forms; a name
  // it has neither an arm nor a safe function for is not handled there either.
  if (unknown) return std::nullopt;
  // The safe string functions exchange texts of one character per byte; the bytes go over
  // and come back unchanged, binary payloads included. base64_encode alone encodes its
  // argument's stored bytes.
  namespace ops = deobfuscator::helpers::decode_ops;
  const bool raw_bytes = lower == "base64_encode";
  std::vector<std::string> texts;
  texts.reserve(args.size());
  for (const PhpValue& v : args) {
    const PhpString s = v.to_php_string();
    texts.push_back(raw_bytes ? std::string(s.view()) : ops::bytes_to_byte_text(s.view()));
  }
  auto text = deobfuscator::helpers::safe_exec::execute_wrapper(name, texts);
  if (!text) return std::nullopt;
  return PhpValue::from_string(ops::byte_view(*text));
}

// ---- Calls by name -----------------------------------------------------------------------------

Result<PhpValue> Evaluator::call_function_by_name(std::string_view name,
                                                  std::vector<PhpValue> args) {
  const std::string lower = lower_name(name);
  const size_t m = args.size();
  if ((lower == "eval" && m >= 1) || (lower == "assert" && m >= 1 && args[0].is_string())) {
    return run_code_by_name(args[0]);
  }
  if (lower == "assert" && m >= 1) return PhpValue::from_bool(true);
  if (lower == "create_function" && m >= 2) return eval_create_function(args);
  if (lower == "preg_replace" && m >= 3) return eval_preg_replace(args);
  if (auto it = functions.find(lower); it != functions.end()) {
    const FunctionRef fn = it->second;
    return call_user_function(*fn, std::move(args));
  }
  if (lower == "array") return list_of(std::move(args));
  if (lower == "register_shutdown_function" && m >= 1) {
    std::string first = php_string_to_string(args[0].to_php_string());
    shutdown_functions.emplace_back(std::move(first),
                                    std::vector<PhpValue>(args.begin() + 1, args.end()));
    return PhpValue();
  }
  if (lower == "compact" && m >= 1) return eval_compact(args);
  if (lower == "extract" && m >= 1) return eval_extract(args[0]);
  if (auto v = call_library(lower, name, args)) return std::move(*v);
  return PhpValue();
}

Result<PhpValue> Evaluator::eval_function_call(const ast::Expr& callee_expr,
                                               const ast::ExprList& arg_exprs) {
  if (auto t = vm.tick(); !t) return std::unexpected(std::move(t.error()));
  QV_TRY(auto&& callee, eval_expr(callee_expr));

  auto eval_args = [&]() -> Result<std::vector<PhpValue>> {
    std::vector<PhpValue> values;
    values.reserve(arg_exprs.size());
    for (const ast::Expr& a : arg_exprs) {
      auto v = eval_expr(a);
      if (!v) return std::unexpected(std::move(v.error()));
      values.push_back(std::move(*v));
    }
    return values;
  };

  if (const value::PhpClosure* closure = callee.closure_if()) {
    const value::PhpClosure held = *closure;
    QV_TRY(auto&& values, eval_args());
    return call_closure(held, std::move(values));
  }

  // The callee's own bytes serve as the name when they are valid UTF-8 (nearly always) and
  // as the lowered name when they hold no capital; copies only otherwise. `callee` lives
  // to the end of the call. As views, the comparisons below look at the length first.
  const PhpString callee_text = callee.to_php_string();
  std::string name_copy;
  std::string_view name = callee_text.view();
  if (!utils::utf8_valid(name)) {
    name_copy = php_string_to_string(name);
    name = name_copy;
  }
  std::string lower_copy;
  const std::string_view lower = utils::ascii_lower_view(name, lower_copy);

  if (auto r = eval_intrinsic_expr(lower, arg_exprs)) return std::move(*r);

  QV_TRY(auto&& values, eval_args());
  const size_t m = values.size();

  if (lower == "create_function" && m >= 2) return eval_create_function(values);
  if (auto r = eval_intrinsic_value(lower, values)) return std::move(*r);

  if (lower == "eval" && m >= 1) return run_code_by_name(values[0]);
  if (lower == "assert" && m >= 1) {
    if (values[0].is_string()) return run_code_by_name(values[0]);
    return PhpValue::from_bool(true);
  }
  if ((lower == "fwrite" || lower == "fputs" || lower == "file_put_contents") && m >= 2) {
    // Droppers write their payload instead of running it; the write itself is simulated.
    const PhpString data = values[1].to_php_string();
    if (data.size() >= kMinSinkData) {
      capture_eval(data.view());
    }
  }

  if (auto it = functions.find(lower); it != functions.end()) {
    const FunctionRef fn = it->second;
    return call_user_function(*fn, std::move(values));
  }
  if (auto v = call_library(lower, name, values)) return std::move(*v);
  if (vm.debug.vm_debug) debug_unresolved(name, values);
  return PhpValue();
}

}  // namespace php_vm::evaluator
