// Edge cases of variables, statements, expressions and assignment targets as tables of
// programs and the output they must give (this interpreter's rules, including where they
// differ from PHP on purpose).

#include <gtest/gtest.h>

#include <cstdlib>

#include "php_vm/parser.hpp"
#include "php_vm/tokenizer.hpp"
#include "php_vm_evaluator/evaluator.hpp"
#include "php_vm_evaluator/evaluator_testing.hpp"

namespace php_vm::evaluator {
namespace {

using testing::run_php;

// Runs short PHP programs and compares their output, final error or trace with exact expected
// text. Tables of program and output pairs go through expect_outputs, which gives each program its
// own run_php call, so nothing carries over between rows. InFunction instead keeps one PhpVm and
// one Evaluator over several programs, so variables left by one step are seen by the next and the
// order of its calls matters. Two of the tables are also compared with reference_output where that
// yields a value.
struct OutputCase {
  const char* code;
  const char* want;
};

// The checks are EXPECT and not ASSERT, so a failing row does not hide the rows after it.
void expect_outputs(std::span<const OutputCase> cases) {
  for (const auto& c : cases) {
    auto r = run_php(c.code);
    // gtest evaluates the streamed part only when the check fails, so error() is not read from a
    // result that holds a value.
    EXPECT_TRUE(r.result.has_value()) << c.code << "\n" << r.result.error().debug();
    EXPECT_EQ(r.output, c.want) << c.code;
  }
}

// Both steps run without a deadline, and their results are dereferenced directly, so the code
// passed in must be a program that tokenizes and parses.
ast::StmtList parse(std::string_view code) {
  tokenizer::Tokenizer t(code);
  auto tokens = t.tokenize_with_deadline(std::nullopt);
  parser::Parser p(std::nullopt, *tokens);
  return std::move(*p.parse());
}

// An evaluator with a function scope pushed, as a call would leave it.
struct InFunction {
  // vm must stay declared before ev: members are built in declaration order and destroyed in
  // reverse, so the evaluator has a live machine from its start to its end.
  PhpVm vm;
  Evaluator ev{vm};
  std::vector<ast::StmtList> programs;  // kept alive: closures refer to nothing, but tidy

  std::string run_global(std::string_view code) { return run(code); }
  std::string run_in_function(std::string_view code) {
    // The empty scope on top takes the program's plain assignments, and pop_back discards them
    // with it. What the program writes through `global` or $GLOBALS lands in the global scope and
    // is still there for a later run_global.
    ev.scopes.emplace_back();
    std::string out = run(code);
    ev.scopes.pop_back();
    return out;
  }
  std::string run(std::string_view code) {
    programs.push_back(parse(code));
    // Clearing here makes the returned text belong to this program alone, while the variables in
    // ev stay for the next one.
    vm.output.clear();
    auto r = ev.exec_stmts(programs.back());
    // A failed program is reported but its partial output is still returned, so run_in_function
    // gets to pop its scope.
    EXPECT_TRUE(r.has_value()) << code;
    return vm.output;
  }
};

// The steps build on each other: $g, $x and $w are made in one program and read in a later one, so
// moving a step changes what the others see.
TEST(Variables, ScopesGlobalsAndSuperglobals) {
  InFunction f;
  // The pushed scope has no $_SERVER of its own, so the read has to find the global one without a
  // `global` statement.
  EXPECT_EQ(f.run_in_function("<?php echo $_SERVER['HTTP_HOST'];"), "localhost");
  EXPECT_EQ(f.run_in_function("<?php $_GET = 1; echo $_GET;"), "1");
  EXPECT_EQ(f.run_global("<?php echo count($_GET);"), "0");  // the function's _GET was local
  // `global` reads the global variable even when a local of that name was assigned first;
  // assigning then creates the global.
  EXPECT_EQ(f.run_in_function("<?php $g = 'local'; global $g; echo $g === null ? 'null' : $g; "
                              "$g = 'made';"),
            "null");
  // 'made' was assigned after `global $g`, so it outlived the function scope; 'local' was assigned
  // before it and never reached the global.
  EXPECT_EQ(f.run_global("<?php echo $g;"), "made");
  // $GLOBALS reads and writes from inside a function.
  f.run_global("<?php $x = 'gx'; $y5 = 1;");
  // $_GLOBALS works as a second spelling of $GLOBALS, which is why gx appears twice.
  EXPECT_EQ(f.run_in_function("<?php echo $GLOBALS['x'], $_GLOBALS['x']; $GLOBALS['w'] = 'new';"),
            "gxgx");
  EXPECT_EQ(f.run_global("<?php echo $w;"), "new");
  EXPECT_EQ(f.run_global("<?php echo $GLOBALS['_SERVER']['REMOTE_ADDR'];"), "127.0.0.1");
  // unset removes the scope's own variable; a name bound by `global` still reads the global.
  EXPECT_EQ(f.run_in_function("<?php global $x; unset($x); echo $x;"), "gx");
}

// A change made after the assignment tells an alias from a snapshot. After the statement `$g =
// $GLOBALS`, a later $late shows up in $g['late'], and $g['q'] = 3 sets the variable $q. After `$a
// = $g = $GLOBALS`, the later $z is missing from $g, so the row gives n. Assigning a plain value
// to the alias ends it: $g = 1 echoes 1.
TEST(Variables, GlobalsAliases) {
  const OutputCase cases[] = {
      // The alias reads a fresh snapshot: globals made later appear, changes show.
      {"<?php $g = $GLOBALS; $late = 'L'; echo $g['late']; $late = 'M'; echo $g['late'];", "LM"},
      // The assignment statement yields an empty array and assigns nothing.
      {"<?php $r = ($g = $GLOBALS); echo isset($g['_SERVER']) ? 'alias' : 'none';", "alias"},
      {"<?php $g = $GLOBALS; $g = 1; echo $g;", "1"},
      // An expression assignment stores a snapshot instead of aliasing.
      {"<?php $a = $g = $GLOBALS; $z = 1; echo isset($g['z']) ? 'y' : 'n';", "n"},
      // Writing into a snapshot changes no variable.
      {"<?php $x = 1; $s = [$GLOBALS][0]; $s['x'] = 2; echo $x;", "1"},
      {"<?php $n = 'GLOBALS'; $v = $$n; echo isset($v['n']) ? 'snap' : 'no';", "snap"},
      {"<?php $n = 5; ${'5'} = 'five'; echo $$n, $GLOBALS[5];", "fivefive"},
      {"<?php $g = $GLOBALS; $g['q'] = 3; echo $q;", "3"},
  };
  expect_outputs(cases);
}

TEST(Variables, NamesAndConstants) {
  // The literal is split because "\xFFA" would be read as one hex escape. The byte FF cannot occur
  // in UTF-8, so it becomes the replacement character U+FFFD, the bytes EF BF BD, and the A after
  // it is kept.
  EXPECT_EQ(php_string_to_string(std::string_view("\xFF"
                                                  "A")),
            "\xEF\xBF\xBD"
            "A");
  EXPECT_TRUE(is_superglobal("_GLOBALS"));
  // Superglobal names are matched by case, so the lower-case spelling is an ordinary variable.
  EXPECT_FALSE(is_superglobal("_get"));
  PhpVm vm;
  Evaluator ev(vm);
  // The type is checked apart from the value because PHP reads the literal -9223372036854775808 as
  // a float, while this constant has to be an integer.
  EXPECT_TRUE(ev.constants.at("PHP_INT_MIN").is_int());
  EXPECT_EQ(ev.constants.at("PHP_INT_MIN").to_int(), INT64_MIN);
  // The count is exact, so adding or removing a predefined constant means changing it here.
  EXPECT_EQ(ev.constants.size(), 47u);
  const auto& server = *ev.global_scope().vars.at("_SERVER").array_if();
  EXPECT_EQ(server.size(), 8u);
  // PHP arrays keep insertion order and a script can walk $_SERVER, so the first key is fixed as
  // well as the size.
  EXPECT_EQ(server.map().nth(0).key.as_string().view(), "SCRIPT_FILENAME");
}

// Several rows fix rules that differ from PHP. A shift count wraps at 64, so `<<= 65` shifts by 1
// and gives 2. The first catch clause takes the thrown object whatever class it names, and a
// message is made up from the class name when the object has none. unset on an array element
// leaves it in place. A second `static $n = 0` puts $n back to 0, so the echo gives 1. Of two
// labels with the same name, the later one is the target.
TEST(Statements, EdgeCases) {
  // In a `for` with several conditions the last one decides: `$i < 3, false` never enters the
  // body, while `false, $i < 3` runs three times. foreach over a string or an object runs no
  // iteration and raises no error. `break 0` and `break -3` leave one loop, like a plain break.
  const OutputCase cases[] = {
      {"<?php echo 1, 2;", "12"},
      {"<?php $a = 'p'; $a .= ($a = 'q'); echo $a;", "qq"},  // right side first
      {"<?php $x = 1; $x <<= 65; echo $x;", "2"},
      {"<?php $x = -16; $x >>= 2; echo $x;", "-4"},
      {"<?php for ($i = 0; $i < 3, false; $i++) echo $i;", ""},
      {"<?php for ($i = 0; false, $i < 3; $i++) echo $i;", "012"},
      {"<?php foreach ('abc' as $c) echo $c; class Box {} $o = new Box; $o->p = 1; "
       "foreach ($o as $p) echo $p; echo 'end';",
       "end"},
      {"<?php while (true) { break 0; } while (true) { break -3; } echo 'ok';", "ok"},
      // No case matches: the default runs and falls through into the case after it.
      {"<?php switch (3) { default: echo 'd'; case 1: echo 'one'; }", "done"},
      {"<?php class Box {} try { throw new Box; } catch (First $e) { echo $e->message; } "
       "catch (Second $e) { echo 'second'; }",
       "runtime error: Box"},
      {"<?php class Box {} $o = new Box; $o->message = 'x'; try { throw $o; } catch (E $e) { "
       "echo $e->message; }",
       "runtime error: x"},
      {"<?php try { $v = 'try'; } finally { $v = 'fin'; } echo $v;", "fin"},
      {"<?php $a = ['k' => 1]; unset($a['k']); echo isset($a['k']) ? 'kept' : 'gone';", "kept"},
      {"<?php static $n = 0; $n++; static $n = 0; $n++; echo $n;", "1"},
      {"<?php include ($p = 'x.php'); echo $p;", "x.php"},
      {"<?php $i = 0; do { $i++; if ($i < 3) continue; break; } while (true); echo $i;", "3"},
      {"<?php for ($i = 0; $i < 5; $i++) { if ($i == 1) continue; if ($i == 3) break; echo $i; }",
       "02"},
      {"<?php goto x; x: echo 1; x: echo 2;", "2"},
      {"<?php if (true) { goto inner; } echo 'skipped'; if (false) { inner: echo 'in'; } "
       "echo 'after';",
       "inafter"},
  };
  expect_outputs(cases);
}

// A goto may enter the branches of an if and plain blocks, at any depth, from before or after
// them; the condition is not evaluated and the list goes on after the statement entered. A
// jump into a loop or switch is refused, as PHP refuses to compile it (nothing runs there).
TEST(Statements, GotoEntersIfBodiesAndBlocks) {
  // In the second row the condition is false at first, so C is printed; then `goto b` enters the
  // body twice, with $i at 0 and at 1, adding BC each time, and E ends it: CBCBCE. The last three
  // rows jump into a loop or switch. They must print nothing, not even the Z after it, yet still
  // return a value, since expect_outputs demands one.
  const OutputCase cases[] = {
      {"<?php goto b; if (0) { b: echo 'B'; } echo 'C';", "BC"},
      {"<?php $i = 0; if ($i) { b: echo 'B'; $i++; } echo 'C'; if ($i < 2) goto b; echo 'E';",
       "CBCBCE"},
      {"<?php goto x; if (0) { echo 'a'; if (0) { x: echo 'X'; } echo 'Y'; } echo 'Z';", "XYZ"},
      {"<?php goto e; if (1) { echo 'T'; } else { e: echo 'E'; } echo 'Z';", "EZ"},
      {"<?php goto m; if (1) { echo 1; } elseif (0) { echo 2; } elseif (1) { m: echo 'M'; } "
       "else { echo 'N'; } echo 'Z';",
       "MZ"},
      {"<?php goto k; { echo 'no'; k: echo 'K'; } echo 'Z';", "KZ"},
      {"<?php goto k; if (0) { { if (0): echo 'no'; else: k: echo 'K'; endif; } } echo 'Z';", "KZ"},
      {"<?php if (1) { goto s; } echo 'skip'; if (0) { s: echo 'S'; } echo 'A';", "SA"},
      {"<?php goto a; if (0) { a: echo 'A'; goto z; } echo 'no'; z: echo 'Z';", "AZ"},
      {"<?php function f() { goto a; if (0) { a: return 'A'; } return 'N'; } echo f(), f();", "AA"},
      {"<?php for ($i = 0; $i < 2; $i++) { goto a; echo 'no'; if (0) { a: echo $i; } }", "01"},
      {"<?php goto l; while (0) { l: echo 'L'; } echo 'Z';", ""},
      {"<?php goto c; switch (1) { case 1: c: echo 'C'; } echo 'Z';", ""},
      {"<?php goto f; for (;;) { if (0) { f: echo 'F'; } } echo 'Z';", ""},
  };
  expect_outputs(cases);
  for (const auto& c : cases) {
    // Where no reference value is available, the row is checked against this interpreter alone.
    // Where there is one, it must equal `want` too, so a row on which PHP differs does not belong
    // in this table.
    if (auto ref = testing::reference_output(c.code)) {
      EXPECT_EQ(*ref, c.want) << "php: " << c.code;
    }
  }
}

// Every jump into an if body counts against the jump budget like any other.
TEST(Statements, GotoIntoAnIfBodySpendsTheJumpBudget) {
  // The program never ends by itself: `goto b` enters the body and `goto a` leads back to the top.
  // The instruction limit is set to 50 million so that the smaller jump budget runs out first.
  auto r = run_php("<?php a: if (0) { b: goto a; } goto b;",
                   [](PhpVm& vm) { vm.instruction_limit = 50'000'000; });
  ASSERT_FALSE(r.result.has_value());
  // The error carries the limit that was reached, so 1,000,000 rather than 50,000,000 shows that
  // the jump budget stopped the run.
  EXPECT_EQ(r.result.error(), VmError::instruction_limit(1'000'000));
}

// An undefined constant gives its own name, and names are matched by case, so defining foo leaves
// FOO undefined. A second define returns true but keeps the first value. && and || return the
// deciding operand instead of a boolean, so `1 && 0` is the integer 0. exit and die print their
// argument, and the program goes on after them: `die('x')` followed by an echo gives xstill.
TEST(Expressions, EdgeCases) {
  // Number rows worth tracing: `1 << 64` wraps to a shift by 0 and gives 1, and negating
  // PHP_INT_MIN overflows back to itself. Infinity minus infinity gives NaN, for which <= and >=
  // hold while < and > do not. (int) '0x1A' reads the hex digits as 26, and -'1.5' keeps only the
  // whole part, -1.
  const OutputCase cases[] = {
      {"<?php echo PHP_VERSION, ' ', PHP_MAJOR_VERSION;", "PHP_VERSION 7"},
      {"<?php echo FOO; define('FOO', 1); echo FOO; echo define('FOO', 2) ? 'T' : 'F', FOO;",
       "FOO1T2"},
      {"<?php echo BAR, defined('BAR') ? 'y' : 'n'; define('foo', 1); echo FOO;", "BARnFOO"},
      {"<?php $a = 1; $b = null; echo isset($a, $b) ? 'T' : 'F', isset($a) ? 'T' : 'F';", "FT"},
      {"<?php $a = ['k' => null]; echo isset($a['k']) ? 'T' : 'F', isset($a['z']) ? 'T' : 'F';",
       "FF"},
      {"<?php echo empty($u) ? 'T' : 'F', empty('0') ? 'T' : 'F', empty([0]) ? 'T' : 'F';", "TTF"},
      {"<?php $r = print 'a'; echo $r;", "a1"},
      {"<?php echo 0 ?: 5, 'a' ?: 5, null ?? 5, 0 ?? 5;", "5a50"},
      {"<?php echo @(1 + 1);", "2"},
      {"<?php $x = 'v'; $f = function () use (&$x) {}; $x = 'w'; echo $x;", "w"},
      {"<?php echo $this === null ? 'null' : 'obj';", "null"},
      {"<?php exit(3);", "3"},
      {"<?php die('x'); echo 'still';", "xstill"},
      {"<?php echo 'a' . 'b' . 1 . 2.5 . null . true;", "ab12.51"},
      {"<?php echo (0 && f_never()) === 0 ? 'int0' : 'other';", "int0"},
      {"<?php $r = 1 && 0; echo $r === 0 ? 'int0' : 'other';", "int0"},
      {"<?php $r = null || []; echo $r === [] ? 'y' : 'n', is_array($r) ? 'A' : '-';", "nA"},
      {"<?php echo (1 xor 1) ? 'T' : 'F', (1 xor 0) ? 'T' : 'F';", "FT"},
      {"<?php echo 1 << 3, ' ', -8 >> 1, ' ', 1 << 64, ' ', 1 << 63, ' ', 5 & '3', ' ', '12' | 1;",
       "8 -4 1 -9223372036854775808 1 13"},
      {"<?php $n = 0.0 / 1; $nan = -(-1e308 * 10) - (1e308 * 10); "
       "echo $nan <= 1 ? 'T' : 'F', $nan >= 1 ? 'T' : 'F', $nan < 1 ? 'T' : 'F', "
       "$nan > 1 ? 'T' : 'F';",
       "TTFF"},
      {"<?php echo -PHP_INT_MIN;", "-9223372036854775808"},
      {"<?php echo ~'A' === \"\\xBE\" ? 'y' : 'n', !'0' ? 'T' : 'F', +'12abc';", "yT12"},
      {"<?php $a = (array) null; echo count($a); $b = [1, 2]; echo count((array) $b);", "12"},
      {"<?php echo (string) 1.0, (int) '0x1A';", "126"},
      {"<?php echo -'1.5', -'abc', -true, -null;", "-10-10"},
  };
  expect_outputs(cases);
}

TEST(Expressions, ErrorSuppressionHidesOnlyNonBudgetErrors) {
  std::string deep = "<?php $r = @(" + std::string(4200 * 2, ' ');
  std::string chain;
  // The sum would be 4201, but so long a chain is expected to fail; the `null` printed below shows
  // that @ turned the error into null and the program went on.
  for (int i = 0; i < 4200; ++i) chain += "1+";
  auto r = run_php("<?php $r = @(" + chain + "1); echo $r === null ? 'null' : 'value';");
  ASSERT_TRUE(r.result.has_value()) << r.result.error().debug();
  EXPECT_EQ(r.output, "null");
  // Running out of instructions has to pass through @ and end the run; if it became null, a
  // program could carry on beyond its limit by suppressing the error.
  auto spin =
      run_php("<?php $r = @(1 + 1 + 1 + 1 + 1);", [](PhpVm& vm) { vm.instruction_limit = 4; });
  ASSERT_FALSE(spin.result.has_value());
  EXPECT_EQ(spin.result.error(), VmError::instruction_limit(4));
}

// A string offset write stores one byte: 'XYZ' at 1 turns abc into aXc, -1 counts from the end,
// and an offset past the end changes nothing. Storing '' writes a zero byte, so the length stays
// 3. `$s[] =` on a string, or a keyed write on a number, replaces the value with an array.
// Incrementing 'a' gives 1, not 'b', and null-- gives -1. Copies are independent at depth too:
// changing $b['x']['y'] leaves $a as it was.
TEST(Assignments, EdgeCases) {
  // Keys are normalised before storing: ' 7 ' becomes the integer 7, '07' stays a string and 1.9
  // is cut to 1. The backslash in `?\?=` keeps older C++ from reading the three characters as a
  // trigraph for #; the PHP program still sees the plain operator.
  const OutputCase cases[] = {
      {"<?php $a = [5 => 'x']; $a[] = 'y'; echo $a[6];", "y"},
      {"<?php $a = ['k' => 1]; $a[] = 2; echo $a[0];", "2"},
      {"<?php $a = [-5 => 1]; $a[] = 2; echo $a[0];", "2"},
      {"<?php $a[' 7 '] = 1; $a['07'] = 2; $a[1.9] = 3; foreach ($a as $k => $v) "
       "echo gettype($k), ':', $k, ' ';",
       "integer:7 string:07 integer:1 "},
      {"<?php $s = 'abc'; $s[1] = 'XYZ'; echo $s; $s[-1] = 'z'; echo $s; $s[10] = 'q'; echo $s;",
       "aXcaXzaXz"},
      {"<?php $s = 'abc'; $s[0] = ''; echo strlen($s), ord($s[0]);", "30"},
      {"<?php $s = 'abc'; $s[] = 'x'; echo is_array($s) ? $s[0] : 'str';", "x"},
      {"<?php $n = 5; $n['k'] = 1; echo is_array($n) ? $n['k'] : 'int';", "1"},
      // Positional, not by key (PHP would give "yx").
      {"<?php list($a, $b) = [1 => 'x', 0 => 'y']; echo $a, $b;", "xy"},
      {"<?php $a = 'A'; $b = 'B'; list($a, $b) = 'str'; echo $a, $b;", "AB"},
      {"<?php list($a, list($b, $c)) = [1, [2, 3]]; echo $a, $b, $c;", "123"},
      // The old table walk: list() is positional, so each() must give the key first.
      {"<?php $t = ['x' => 1, 'y' => 2]; while (list($k, $v) = each($t)) echo $k, '=', $v, ';';",
       "x=1;y=2;"},
      {"<?php $x = 'abc'; echo $x[5], '|', $x[-1], '|'; $n = 5; echo $n[0] === null ? 'N' : '-';",
       "|c|N"},
      {"<?php $a['x']['y'] = 1; echo $a['x']['y'];", "1"},
      // A deeper write through $GLOBALS goes to the ordinary variable named GLOBALS.
      {"<?php $GLOBALS['g']['h'] = 1; echo isset($g) ? 'global' : 'not global';", "not global"},
      {"<?php $i = 5; $j = $i++; echo $j, $i; $j = ++$i; echo $j, $i;", "5677"},
      {"<?php $v = $u++; echo $v === null ? 'N' : '-', $u;", "N1"},
      {"<?php $s = 'a'; $s++; echo $s; $t = null; $t--; echo $t; $b = true; $b++; echo $b;",
       "1-12"},
      {"<?php $x = 'v'; $$x = 1; ++$$x; echo $v;", "2"},
      {"<?php echo ($a = 5) + 1, $a;", "65"},
      {"<?php $s .= 'b'; echo $s;", "b"},
      {"<?php $n = 1; $n += '3 apples'; echo $n;", "4"},
      {"<?php $n = 1; $n /= 0; echo $n === false ? 'false' : 'other';", "false"},
      {"<?php $a = [1, 2]; $a[0] += 5; $a[1] .= 'x'; $a['new'] ?\?= 'd'; echo $a[0], $a[1], "
       "$a['new'];",
       "62xd"},
      {"<?php $a = [3]; ++$a[0]; $a[0]--; $a[0]++; echo $a[0];", "4"},
      {"<?php class Box {} $o = new Box; $o->c = 1; $o->c++; ++$o->c; $o->c *= 10; echo $o->c;",
       "30"},
      {"<?php class Box {} $o = new Box; $o->list[] = 'a'; $o->list['k'] = 'b'; "
       "echo $o instanceof Box ? 'Box' : '-', count($o->list), $o->list['k'];",
       "Box2b"},
      {"<?php $n = 'arr'; $$n['k'] = 5; $$n['j'][] = 6; echo $arr['k'], $arr['j'][0];", "56"},
      {"<?php $a = [1]; $b = $a; $b[] = 2; echo count($a), count($b);", "12"},
      {"<?php $a['x']['y'] = 1; $b = $a; $b['x']['y'] = 2; echo $a['x']['y'], $b['x']['y'];", "12"},
      // A static property target is one run-wide variable per class, whatever the spelling.
      {"<?php Foo::$n = 3; FOO::$n += 2; echo Foo::$n;", "5"},
  };
  expect_outputs(cases);
}

// An element without a key gets the highest integer key so far plus one, or 0 when there is none
// or it is negative: after 5 comes 6, after -5 comes 0. After the largest integer the key wraps to
// the smallest. A repeated key replaces the value in place, so [1, 2, 0 => 3] still has two
// elements.
TEST(ArrayLiterals, KeysAndLimit) {
  const OutputCase cases[] = {
      {"<?php foreach ([1, 2, 3] as $k => $v) echo $k;", "012"},
      {"<?php foreach (['a' => 1, 2] as $k => $v) echo $k;", "a0"},
      {"<?php foreach (['1' => 'x', 'y'] as $k => $v) echo $k;", "12"},
      {"<?php foreach ([5 => 'a', 'b'] as $k => $v) echo $k, ','; "
       "foreach ([-5 => 'a', 'b'] as $k => $v) echo $k, ',';",
       "5,6,-5,0,"},
      {"<?php foreach ([9223372036854775807 => 'a', 'b'] as $k => $v) echo $k, ',';",
       "9223372036854775807,-9223372036854775808,"},
      {"<?php $a = [1, 2, 0 => 3]; echo count($a), $a[0];", "23"},
  };
  expect_outputs(cases);
  // Builds a literal of n zeros; the comma after the last one adds no element, so n is the exact
  // size.
  auto big = [](int n) {
    std::string code = "<?php $a = [";
    for (int i = 0; i < n; ++i) code += "0,";
    return code + "];";
  };
  auto limit = [](PhpVm& vm) { vm.max_array_size = 10'000; };
  // The limit is inclusive: 10,000 elements pass, and the next one fails with an error that
  // carries the size asked for, 10,001.
  EXPECT_TRUE(run_php(big(10'000), limit).result.has_value());
  auto over = run_php(big(10'001), limit);
  ASSERT_FALSE(over.result.has_value());
  EXPECT_EQ(over.result.error(), VmError::array_size_limit(10'001));
}

// Decoder tables built by the array builtins are read back by index as PHP reads them.
TEST(ArrayLiterals, TablesBuiltFromValuesReadBackByIndex) {
  // Values that become keys follow the same rule as written keys: '10' is stored under the integer
  // 10, so $t[10] and $t['10'] find the same element. '07' is no canonical number and stays a
  // string, so flipping ['07', '7'] gives two entries and prints 0, 1 and the count 2.
  const OutputCase cases[] = {
      {"<?php $t = array_flip(['10', '20']); echo $t[10], $t['20'], isset($t[10]) ? 'y' : 'n';",
       "01y"},
      {"<?php $t = array_fill_keys([1, 2], 'v'); echo $t[1], $t['2'];", "vv"},
      {"<?php $t = array_combine(['5', 'k'], ['x', 'y']); echo $t[5], $t['k'];", "xy"},
      {"<?php $t = array_flip(range('0', '9')); echo $t[7], count($t);", "710"},
      {"<?php $t = array_combine(range('0', '2'), ['a', 'b', 'c']); echo $t[1];", "b"},
      {"<?php $t = array_count_values(['3', '3', 3]); echo $t[3];", "3"},
      {"<?php echo array_key_exists('4', array_flip([4])) ? 'y' : 'n';", "y"},
      {"<?php $t = array_flip(['07', '7']); echo $t['07'], $t[7], count($t);", "012"},
  };
  expect_outputs(cases);
  for (const auto& c : cases) {
    if (auto ref = testing::reference_output(c.code)) {
      EXPECT_EQ(*ref, c.want) << "php: " << c.code;
    }
  }
}

// The variable is set to an empty string, so its presence alone turns tracing on. The five
// $GLOBALS reads stand as bare statements, which shows that a read is traced even when its value
// is not used.
TEST(GlobalsTrace, OneEscapedLinePerElementRead) {
  ::setenv("VM_TRACE_GLOBALS", "", 1);
  ::testing::internal::CaptureStderr();
  auto r =
      run_php("<?php $k = 'abc'; $long = '" + std::string(50, 'x') +
              "'; $n = 7; $GLOBALS['k']; $GLOBALS['long']; $GLOBALS['n']; $GLOBALS['missing']; "
              "$GLOBALS[\"a'\\n\"];");
  std::string err = ::testing::internal::GetCapturedStderr();
  ::unsetenv("VM_TRACE_GLOBALS");
  // The capture is closed and the variable removed before this check, because a failing ASSERT
  // returns at once and would otherwise leave both in place for later tests.
  ASSERT_TRUE(r.result.has_value());
  // A short string is shown in quotes, but the 50-byte one only by its length. The line break in
  // the last key is written as a backslash and n, so the entry stays on one line.
  EXPECT_EQ(err,
            "TRACE: $GLOBALS['k'] => \"abc\"\n"
            "TRACE: $GLOBALS['long'] => str(50b)\n"
            "TRACE: $GLOBALS['n'] => Int(7)\n"
            "TRACE: $GLOBALS['missing'] => Null\n"
            "TRACE: $GLOBALS['a'\\n'] => Null\n");
  ::testing::internal::CaptureStderr();
  // A second run in the same process must stay silent, so the setting may not be remembered from
  // the first run.
  run_php("<?php $k = 1; $GLOBALS['k'];");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace php_vm::evaluator
