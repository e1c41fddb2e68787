// Call resolution, calls by name, the user-call protocol and the code sinks, seen through
// whole runs: what is captured, what runs, what a call yields.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "php_vm_evaluator/evaluator_testing.hpp"
#include "php_vm_evaluator/php_vm.hpp"
#include "utils/fd.hpp"

namespace php_vm::evaluator {
namespace {

// Runs short PHP programs in the interpreter and checks the printed text, the result or error, and
// the code texts captured on the way. The helper `run` builds one fresh interpreter per program
// and returns all of this as a `RunOut`; `run_cases` drives tables of programs that must end
// without an error, so programs expected to fail call `run` directly. Debug lines go to standard
// error and are collected by `stderr_of`, which redirects descriptor 2 of the whole process.
// `VM_DEBUG` is process-wide too, and has to be set before the interpreter is created, so the
// debug tests set it first and remove it afterwards.
struct RunOut {
  // Holds the error when a limit ended the run; `output` then still has what was printed before
  // that point.
  std::expected<value::PhpValue, value::VmError> result;
  std::string output;
  // Texts in the order they were captured. A text can be listed without having run, as when the
  // eval depth limit refuses it.
  std::vector<std::string> evals;
  // Bodies given to create_function, or just the injected part when the body closes the function
  // early.
  std::vector<std::string> lambdas;
};

// A new interpreter per call keeps captures, functions and the lambda counter from leaking between
// programs, so generated names start from 1 again each time.
RunOut run(std::string_view code, uint32_t max_eval_depth = 20,
           size_t memory_limit = value::limits::kDefaultMemoryLimit) {
  PhpVm vm = PhpVm::create();
  vm.reset();
  vm.max_eval_depth = max_eval_depth;
  vm.memory_limit = memory_limit;
  // Braced initialisers are evaluated left to right, so `execute` has finished before the output
  // and captures are copied. The fields of `RunOut` must keep `result` first for this to hold.
  RunOut r{vm.execute(code), vm.output, vm.eval_captures, vm.create_function_bodies};
  return r;
}

// Standard error written while `f` runs.
template <typename F>
std::string stderr_of(F&& f) {
  // Text already buffered belongs to the old stream and must leave before descriptor 2 is
  // redirected.
  std::fflush(stderr);
  // `mkstemp` writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/qv_stderr_XXXXXX";
  const utils::UniqueFd file(::mkstemp(path));
  // Keeps the real standard error open under another descriptor, to be put back once `f` has run.
  utils::UniqueFd saved(::dup(2));
  ::dup2(file.get(), 2);
  f();
  // Without this flush, text still buffered by `f` would go to the restored stream and be missing
  // from the result.
  std::fflush(stderr);
  ::dup2(saved.get(), 2);
  saved.reset();
  // The file shares its offset with the descriptor 2 that was just written through, so it stands
  // at the end and must be rewound before reading.
  std::string out;
  ::lseek(file.get(), 0, SEEK_SET);
  char buf[4096];
  // `read` gives 0 at the end of the file and -1 on an error; both end the loop.
  for (ssize_t n; (n = ::read(file.get(), buf, sizeof buf)) > 0;) {
    out.append(buf, static_cast<size_t>(n));
  }
  ::unlink(path);
  return out;
}

struct Case {
  const char* name;
  std::string code;
  std::string output;
  // Compared exactly and in order, so an empty list asserts that nothing was captured.
  std::vector<std::string> evals;
};

void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Adds the case name to failure messages, since all cases fail on the same source lines.
    SCOPED_TRACE(c.name);
    RunOut r = run(c.code);
    EXPECT_TRUE(r.result.has_value()) << (r.result ? "" : r.result.error().to_string());
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.evals, c.evals);
  }
}

// Sinks reached through a variable match in any letter case: 'EVAL' prints 1 and returns 7, giving
// "17". Text written to files counts as a capture from 20 bytes on, so 19 bytes leave no trace.
// Code that fails to parse is still captured, and the call yields null while the program goes on.
TEST(CallResolution, ByNameSinks) {
  const std::string a19(19, 'A');
  const std::string a20(20, 'A');
  run_cases({
      {"eval by name in capitals",
       "<?php $f = 'EVAL'; echo $f('echo 1; return 7;');",
       "17",
       {"echo 1; return 7;"}},
      {"assert by name with a non-string",
       "<?php $f = 'assert'; echo $f(1) === true ? 'T' : 'F';",
       "T",
       {}},
      {"assert by name with a string", "<?php $f = 'assert'; $f('1;');", "", {"1;"}},
      {"fwrite of 19 bytes", "<?php fwrite($h, str_repeat('A', 19));", "", {}},
      {"fwrite of 20 bytes", "<?php fwrite($h, str_repeat('A', 20));", "", {a20}},
      {"fputs and file_put_contents",
       "<?php fputs($h, '" + a20 + "'); file_put_contents('x', '" + a20 + "');",
       "",
       {a20, a20}},
      {"file_put_contents with one argument", "<?php file_put_contents('x.php');", "", {}},
      {"by-name eval that does not parse",
       "<?php $f = 'eval'; echo $f('echo (;') === null ? 'null' : 'x'; echo 2;",
       "null2",
       {"echo (;"}},
      {"by-name eval sees the caller's scope",
       "<?php $a = 5; $f = 'eval'; $f('$a++;'); echo $a;",
       "6",
       {"$a++;"}},
  });
  (void)a19;
}

// An array used as a callee becomes the text "Array", which reaches the builtin `array`: `$f(7,
// 8)` builds [7, 8], so the count 2 and the element 8 print "28". The strrev case guards against
// treating bytes as characters: 80 ff 01 must come back as 01 ff 80.
TEST(CallResolution, NamesClosuresAndArguments) {
  run_cases({
      {"builtin reached in lower case", "<?php echo StrLen('abc');", "3", {}},
      {"closure in a variable",
       "<?php $k = 2; $f = function($x) use ($k) { return $x * $k; }; echo $f(21);",
       "42",
       {}},
      {"unresolved yields null",
       "<?php echo no_such_fn(1, 2) === null ? 'null' : 'x';",
       "null",
       {}},
      {"an array callee is called by the name Array",
       "<?php $f = array(1, 'run'); $r = $f(7, 8); echo count($r), $r[1];",
       "28",
       {}},
      {"user function by name in any case",
       "<?php function Twice($x) { return 2 * $x; } echo TWICE(4);",
       "8",
       {}},
      {"safe string function on binary bytes",
       "<?php echo bin2hex(strrev(\"\\x80\\xff\\x01\"));",
       "01ff80",
       {}},
  });
}

// `g()` recurses until the call depth runs out, so neither `h()` nor `f()` may start. An H in the
// output would mean that later arguments are evaluated after a failure.
TEST(CallResolution, ArgumentsLeftToRightStopAtTheFirstError) {
  RunOut r =
      run("<?php function g() { return g(); } function h() { echo 'H'; return 1; } "
          "function f($a, $b) { echo 'F'; } f(g(), h());");
  // Must be an ASSERT: asking a successful result for its error is undefined behaviour.
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(r.result.error().to_string(), "runtime error: maximum call depth exceeded");
  EXPECT_EQ(r.output, "");
}

TEST(CallResolution, UnresolvedDebugLine) {
  ::setenv("VM_DEBUG", "1", 1);
  const std::string err = stderr_of(
      [] { (void)run("<?php no_such_fn(str_repeat('x', 100), 2); foo(1, \"a\\\"b\", 3);"); });
  ::unsetenv("VM_DEBUG");
  // The 100-byte argument is cut to its first 60 bytes, followed by its full length.
  EXPECT_NE(err.find("DBG unresolved_fn: \"no_such_fn\" args=2 [\"" + std::string(60, 'x') +
                     "...(100b)\", \"2\"]\n"),
            std::string::npos)
      << err;
  // The count covers all three arguments but the list stops after two; quotes inside an argument
  // are escaped.
  EXPECT_NE(err.find("DBG unresolved_fn: \"foo\" args=3 [\"1\", \"a\\\"b\"]\n"), std::string::npos)
      << err;
  const std::string quiet = stderr_of([] { (void)run("<?php no_such_fn(1);"); });
  EXPECT_EQ(quiet.find("DBG"), std::string::npos);
}

// The interpreter takes VM_DEBUG as it is when the instance is built: the environment is not
// asked again on every unresolved call, eval or parse error.
TEST(CallResolution, DebugSettingIsTakenWhenTheInterpreterIsBuilt) {
  ::unsetenv("VM_DEBUG");
  PhpVm quiet = PhpVm::create();
  ::setenv("VM_DEBUG", "1", 1);
  PhpVm loud = PhpVm::create();
  ::unsetenv("VM_DEBUG");
  // One program that provokes all three debug lines: an unresolved call, a capture and a parse
  // error. The eval text is 14 bytes long, the number expected below.
  const char* code = "<?php no_such_fn(1); eval('$a = ; $b = 2;');";
  // The variable is already removed here, so the lines can come only from the setting taken at
  // creation.
  const std::string loud_err = stderr_of([&] {
    loud.reset();
    (void)loud.execute(code);
  });
  EXPECT_NE(loud_err.find("DBG unresolved_fn: \"no_such_fn\" args=1 [\"1\"]\n"), std::string::npos)
      << loud_err;
  EXPECT_NE(loud_err.find("DBG eval_capture: 14 bytes: \"$a = ; $b = 2;\"\n"), std::string::npos)
      << loud_err;
  EXPECT_NE(loud_err.find("DBG parse_error at pos 0: "), std::string::npos) << loud_err;
  ::setenv("VM_DEBUG", "1", 1);
  // The reverse: the variable is set while the instance built without it runs, and standard error
  // must stay entirely empty.
  const std::string quiet_err = stderr_of([&] {
    quiet.reset();
    (void)quiet.execute(code);
  });
  ::unsetenv("VM_DEBUG");
  EXPECT_EQ(quiet_err, "");
}

// Written directly, `assert(5)` runs the text "5" and yields 5, hence 6 after adding 1; called by
// name with a non-string it returns true and captures nothing. Endless recursion inside eval gives
// null and the program continues, whereas outside eval the same error ends the run.
TEST(CodeSinks, EvalAndAssert) {
  run_cases({
      {"empty code captured", "<?php echo eval('') === null ? 'null' : 'x';", "null", {""}},
      {"code opening with <?= runs as it is", "<?php eval('<?= 5 ?>');", "5", {"<?= 5 ?>"}},
      {"code opening with ?> gets the prefix",
       "<?php eval('?><?php echo 1;');",
       "1",
       {"?><?php echo 1;"}},
      {"assert with an integer runs its text", "<?php echo assert(5) + 1;", "6", {"5"}},
      {"last expression statement is the value", "<?php echo eval('1 + 2;');", "3", {"1 + 2;"}},
      {"return wins", "<?php echo eval('return 4; 5;');", "4", {"return 4; 5;"}},
      {"errors inside become null",
       "<?php echo eval('function q() { return q(); } q();') === null ? 'null' : 'x'; echo 'on';",
       "nullon",
       {"function q() { return q(); } q();"}},
  });
}

TEST(CodeSinks, EvalDebugLine) {
  ::setenv("VM_DEBUG", "", 1);
  // After C++ and PHP unescaping the code is `echo 'a\b';` plus a newline, 12 bytes. The debug
  // line counts those raw bytes but shows the backslash doubled and the newline as \n.
  const std::string err = stderr_of([] { (void)run("<?php eval(\"echo 'a\\\\b';\\n\");"); });
  ::unsetenv("VM_DEBUG");
  EXPECT_NE(err.find("DBG eval_capture: 12 bytes: \"echo 'a\\\\b';\\n\"\n"), std::string::npos)
      << err;
}

TEST(CodeSinks, JunkCapturesDoNotHideThePayload) {
  // Ten evals of one 1 MiB comment used to fill the capture allowance, so that the payload
  // evaluated after them was never captured.
  RunOut r =
      run("<?php $j = '/*' . str_repeat(str_repeat('x', 1024), 1024) . '*/';\n"
          "for ($i = 0; $i < 10; $i++) { eval($j); }\n"
          "eval('echo \"payload after junk\";');",
          20, 10u << 20);
  ASSERT_TRUE(r.result.has_value()) << r.result.error().to_string();
  EXPECT_EQ(r.output, "payload after junk");
  // `back()` on an empty vector is undefined, so this has to stop the test.
  ASSERT_FALSE(r.evals.empty());
  // Eleven evals leave five captures: four copies of the junk, then the payload as the newest.
  EXPECT_EQ(r.evals.back(), "echo \"payload after junk\";");
  // The identical junk is kept only as often as the result choice can tell apart.
  EXPECT_EQ(r.evals.size(), 5u);
  // The chosen result must be the short payload, although the junk texts are far longer.
  EXPECT_EQ(find_leaf_eval_result(r.evals), std::optional<std::string_view>(r.evals.back()));
}

// `$i` inside the comment makes every text different, so dropping repeats cannot help; 50 times
// 500 KB is about 25 MB, and older captures have to go.
TEST(CodeSinks, DistinctJunkCapturesStayBoundedAndNeverEndTheRun) {
  // Fifty different captures of 500 KB each: far more than the bound on capture memory, yet
  // the run goes on to its end and its newest capture is kept.
  RunOut r =
      run("<?php $s = str_repeat(str_repeat('x', 1000), 500);\n"
          "for ($i = 0; $i < 50; $i++) { eval('/*' . $i . $s . '*/'); }\n"
          "eval('echo \"last\";'); echo ' end';",
          20, 10u << 20);
  ASSERT_TRUE(r.result.has_value()) << r.result.error().to_string();
  EXPECT_EQ(r.output, "last end");
  // Counts each text plus a fixed charge per entry, so that many tiny captures weigh something
  // too.
  size_t kept = 0;
  for (const std::string& c : r.evals) kept += c.size() + limits::kCaptureEntryBytes;
  // Allows 2 MiB above the bound instead of demanding an exact fit.
  EXPECT_LE(kept, limits::kMaxCaptureBytes + (2u << 20));
  EXPECT_LT(r.evals.size(), 50u);
  EXPECT_EQ(r.evals.back(), "echo \"last\";");
}

TEST(CodeSinks, EvalDepthLimit) {
  // Depth 2: the third nested eval is captured but not run; the enclosing code turns the
  // limit into null and the program goes on.
  const std::string code =
      "<?php eval('echo 1; eval(\\'echo 2; eval(\"echo 3;\");\\');'); echo 'E';";
  // Level one prints 1, level two prints 2, and level three is refused, so its 3 is absent while
  // the final E still appears.
  RunOut r = run(code, 2);
  EXPECT_TRUE(r.result.has_value());
  EXPECT_EQ(r.output, "12E");
  ASSERT_EQ(r.evals.size(), 3u);
  EXPECT_EQ(r.evals[2], "echo 3;");
  // By name the same.
  RunOut n = run("<?php $e = 'eval'; $e('echo 1; $e = \"eval\"; $e(\"echo 2;\");');", 1);
  // With a limit of 1 the outer code runs and the inner eval is captured but refused.
  EXPECT_EQ(n.output, "1");
  EXPECT_EQ(n.evals.size(), 2u);
}

// A body that closes its function early runs the rest during create_function, so "injected code"
// comes before the first bar and calling the lambda adds nothing. Injected code is captured at
// shorter lengths than a normal body: the 14-byte sneaky text is kept and the 7-byte `echo 1;` is
// not, while a body needs 20 bytes. Generated names have one extra leading byte, so "lambda_1"
// measures 9.
TEST(CodeSinks, CreateFunction) {
  struct LambdaCase {
    const char* name;
    std::string code;
    std::string output;
    std::vector<std::string> lambdas;
  };
  // One byte below the capture mark; the next case adds a space to reach 20.
  const std::string body19 = "echo 'abcdefghij'; ";  // 19 bytes
  ASSERT_EQ(body19.size(), 19u);
  const std::vector<LambdaCase> cases = {
      {"injection runs at once and is captured",
       "<?php $l = create_function('', '}echo \"injected code\";//'); echo '|'; $l(); echo '|';",
       "injected code||",
       {"echo \"injected code\";"}},
      {"injection after ;} within 20 bytes",
       "<?php create_function('', 'return 1;}echo \"sneaky\";');",
       "sneaky",
       {"echo \"sneaky\";"}},
      {"short injected code not captured", "<?php create_function('', '}echo 1;');", "1", {}},
      {"19-byte body registered, not captured",
       "<?php $l = create_function('', \"" + body19 + "\"); $l();",
       "abcdefghij",
       {}},
      {"20-byte body captured",
       "<?php $l = create_function('', \"" + body19 + " \"); $l();",
       "abcdefghij",
       {body19 + " "}},
      {"parameters with comment, reference and default",
       "<?php $l = create_function('/* c */&$x, $y', 'echo $x + $y; echo \"|\";'); $l(2, 3);",
       "5|",
       {"echo $x + $y; echo \"|\";"}},
      {"names count up from 1",
       "<?php $a = create_function('', 'return 1;'); $b = create_function('', 'return 2;'); "
       "echo strlen($a), substr($a, 1), ' ', substr($b, 1);",
       "9lambda_1 lambda_2",
       {}},
  };
  for (const LambdaCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunOut r = run(c.code);
    EXPECT_TRUE(r.result.has_value()) << (r.result ? "" : r.result.error().to_string());
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.lambdas, c.lambdas);
  }
  // ";" as the 20th byte and "}" as the 21st: no injection, so nothing runs at once.
  const std::string late = "$a = 1;" + std::string(12, ' ') + ";}echo \"late\";";
  // Seven bytes of code and twelve spaces put the semicolon at offset 19. The check keeps an edit
  // to the text from silently moving it off the boundary.
  ASSERT_EQ(late.find(";}"), 19u);
  RunOut r = run("<?php create_function('', '" + late + "');");
  EXPECT_EQ(r.output.find("late"), std::string::npos);
}

// Several expectations are this evaluator's own rules and differ from PHP: reference parameters
// and captures work on copies, statics restart on each call, and a function without return yields
// its last expression statement. In the defaults case `f()` leaves `$a` null, so null + 5 prints
// 5.
TEST(UserFunctions, CallProtocol) {
  run_cases({
      {"defaults and missing arguments",
       "<?php function f($a, $b = 5) { return $a + $b; } echo f(1), ' ', f();",
       "6 5",
       {}},
      {"by-reference parameters are copies",
       "<?php function g(&$x) { $x = 2; } $y = 1; g($y); echo $y;",
       "1",
       {}},
      {"use by reference is a copy",
       "<?php $x = 1; $c = function() use (&$x) { $x = 2; }; $c(); echo $x;",
       "1",
       {}},
      {"statics start again on every call",
       "<?php function h() { static $n = 0; $n++; return $n; } echo h(), h();",
       "11",
       {}},
      {"value of the last expression statement",
       "<?php function k() { 1 + 1; } function e() {} echo k(); echo e() === null ? 'null' : 'x';",
       "2null",
       {}},
      {"parameter wins over a captured variable",
       "<?php $v = 9; $c = function($v) use ($v) { return $v; }; echo $c(3);",
       "3",
       {}},
      {"caller's variables are invisible",
       "<?php $s = 'outer'; function w() { return isset($s) ? 'seen' : 'unseen'; } echo w();",
       "unseen",
       {}},
      {"256 nested calls are allowed",
       "<?php function d($n) { return $n <= 1 ? 1 : 1 + d($n - 1); } echo d(256);",
       "256",
       {}},
  });
  // `d(n)` nests n calls, so 256 is the last depth that passes and 257 the first that fails.
  RunOut deep = run("<?php function d($n) { return $n <= 1 ? 1 : 1 + d($n - 1); } echo d(257);");
  ASSERT_FALSE(deep.result.has_value());
  EXPECT_EQ(deep.result.error().to_string(), "runtime error: maximum call depth exceeded");
}

// Unlike an unresolved call, which yields null, the depth error stops the whole program: a stays
// in the output and b is never reached.
TEST(UserFunctions, EndlessRecursionEndsTheRunWithTheDepthError) {
  RunOut r = run("<?php function r($n) { return r($n + 1); } echo 'a'; r(0); echo 'b';");
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(r.result.error().to_string(), "runtime error: maximum call depth exceeded");
  EXPECT_EQ(r.output, "a");
}

// Names passed to call_user_func follow the same rules as calls through a variable: any letter
// case, code strings captured and run, and an integer given to assert returning true without a
// capture. "Foo::bar" is looked up whole, finds nothing and yields null.
TEST(UserFunctions, StringCallables) {
  run_cases({
      {"EVAL callable captures and runs",
       "<?php echo call_user_func('EVAL', 'return 1;');",
       "1",
       {"return 1;"}},
      {"assert callable with code", "<?php call_user_func('assert', 'echo 5;');", "5", {"echo 5;"}},
      {"assert callable with an integer",
       "<?php echo call_user_func('assert', 1) === true ? 'T' : 'F';",
       "T",
       {}},
      {"builtin callable in any case",
       "<?php echo call_user_func('Base64_Decode', 'aGk=');",
       "hi",
       {}},
      {"class::method text is one name",
       "<?php echo call_user_func('Foo::bar') === null ? 'null' : 'x';",
       "null",
       {}},
  });
}

}  // namespace
}  // namespace php_vm::evaluator
