// Classes, objects and the evaluator's own functions, run as PHP programs. Rows marked as
// PHP's own behaviour are also run through php8.2-cli when it is installed, so the table
// cannot drift from the language; the other rows are this interpreter's stated deviations.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "php_vm_evaluator/evaluator_testing.hpp"

namespace php_vm::evaluator {
namespace {

using testing::output_of;
using testing::scan_limits;

// One PHP program and the exact text it must print, so the order of the prints is part of each
// check.
struct Case {
  const char* name;
  const char* code;  // without the opening tag
  const char* want;  // the program's output
  // When false, the wanted output is this interpreter's own and is not compared with the
  // reference.
  bool like_php;     // also checked against php8.2-cli
};

// Runs each program on the interpreter and, for the marked rows, also through the reference. When
// reference_output gives no value the second comparison is skipped without a failure, so the table
// still passes on a machine without that PHP. The checks are EXPECT and not ASSERT, so one failing
// row does not hide the rows after it.
void run_table(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(output_of(std::string("<?php ") + c.code), c.want);
    if (c.like_php) {
      if (auto ref = testing::reference_output(std::string("<?php ") + c.code)) {
        EXPECT_EQ(*ref, c.want) << "php differs";
      }
    }
  }
}

// Many of the rows not marked as PHP's follow from a method working on its own copy of the object.
// Two calls of inc leave n at 0, where PHP would print 2. A constructor's direct writes do stay,
// but those of a method it calls on this do not, so ready is unset. Arguments are evaluated even
// when the class or method is missing: in "fNgN" each print comes before the N that reports the
// null result.
TEST(Classes, ObjectsAndInheritance) {
  run_table({
      {"defaults through the chain",
       "class A { public $x = 1; } class B extends A { public $x = 2; public $y; }"
       "$b = new B; $a = new A; echo $b->x, '|', ($b->y === null ? 'null' : 'set'), '|', $a->x;",
       "2|null|1", true},
      {"undeclared parent",
       "class C extends Nowhere { public $p = 'own'; function m() { return 'm'; } }"
       "$c = new C; echo $c->p, $c->m();",
       "ownm", false},
      {"constructor sets properties",
       "class K { function __construct($v) { $this->v = $v; } } $k = new K(5); echo $k->v;", "5",
       true},
      {"inherited constructor and methods",
       "class P { function __construct($a) { $this->a = $a; } function get() { return $this->a; } }"
       "class Q extends P {} $q = new Q('z'); echo $q->get();",
       "z", true},
      {"method changes to this are lost",
       "class N { public $n = 0; function inc() { $this->n = $this->n + 1; } }"
       "$o = new N; $o->inc(); $o->inc(); echo $o->n;",
       "0", false},
      {"constructor calling a setup method",
       "class S { function __construct() { $this->setup(); } function setup() { $this->ready = 1; "
       "} }"
       "$s = new S; echo isset($s->ready) ? 'y' : 'n';",
       "n", false},
      {"nested property write",
       "class Ch { public $name = 'a'; } class Ho { public $child; }"
       "$o = new Ho; $o->child = new Ch; $o->child->name = 'x'; echo $o->child->name;",
       "x", true},
      {"property writes to non-objects are dropped",
       "$s = 'abc'; $s->p = 1; echo $s; $u->p = 1; echo isset($u) ? 'set' : 'unset';", "abcunset",
       false},
      {"method names ignore case, child wins",
       "class A { function run() { return 'A'; } } class B extends A { function RUN() { return "
       "'B'; } }"
       "$b = new B; $a = new A; echo $b->Run(), $a->RUN();",
       "BA", true},
      {"redeclaration replaces",
       "class R { function f() { return 1; } } class R { function f() { return 2; } }"
       "$r = new R; echo $r->f();",
       "2", false},
      {"static method of a decoder class",
       "class D { static function dec($s) { return $s . '!'; } } echo D::dec('abc');", "abc!",
       true},
      {"self and parent",
       "class A { static function who() { return 'A'; } }"
       "class B extends A { static function who() { return 'B' . parent::who(); }"
       " static function me() { return self::who(); } } echo B::me();",
       "BA", true},
      {"class constants and assigned statics",
       "class T { const C = 'c'; public static $p = 'p'; } echo T::$p; T::$p = 'changed';"
       " echo T::C, T::$p;",
       "pcchanged", true},
      {"compound assignment starts from the static default",
       "class S { public static $v = 1; } S::$v += 5; S::$v .= 'x'; echo S::$v;", "6x", true},
      // A decoder class that fills its static table in one method and reads it in another.
      {"static table filled through self",
       "class X { static $t; static function init() { self::$t = explode(',', 'ab,cd');"
       " self::$t[] = 'ef'; } static function d($i) { return self::$t[$i]; } }"
       " X::init(); function f() { return x::$t[1]; } echo X::d(0), f(), X::d(2);",
       "abcdef", true},
      {"inherited constant is not found",
       "class A { const C = 1; } class B extends A {} echo B::C === null ? 'null' : 'set';", "null",
       false},
      {"__call receives the name and the arguments",
       "class M { function __call($n, $a) { return $n . ':' . $a[0] . ',' . $a[1]; } }"
       "$m = new M; echo $m->undefinedMethod(1, 2);",
       "undefinedMethod:1,2", true},
      {"variable method name",
       "class V { function hello($x) { return 'hi ' . $x; } } $o = new V; $m = 'hello';"
       "echo $o->$m('you');",
       "hi you", true},
      {"variable property name",
       "class W { public $secret = 's3'; } $o = new W; $p = 'secret'; echo $o->$p;", "s3", true},
      {"built-in message methods",
       "class E { function getMessage() { return 'own'; } } $e = new E; $e->message = 'm';"
       "echo $e->getMessage(), $e->getCode(), $e->__toString();",
       "m0m", false},
      {"instanceof compares the class name only",
       "class Foo {} class Sub extends Foo {} $f = new foo; $s = new Sub;"
       "echo $f instanceof Foo ? 't' : 'f'; echo $s instanceof Foo ? 't' : 'f';",
       "tf", false},
      {"missing classes and methods read as null",
       "$x = new Missing(print 'f'); $o = 5;"
       "echo $x === null ? 'N' : 'X'; $r = $o->m(print 'g'); echo $r === null ? 'N' : 'X';",
       "fNgN", false},
      {"new uses the declared name", "class Foo {} $o = new foo; echo $o . '';", "Foo", false},
      {"this outside methods",
       "echo $this === null ? 'N' : 'X'; $t = $this->p; echo $t === null ? 'N' : 'X';", "NN",
       false},
      {"destructor runs",
       "class Z { function __destruct() { echo 'bye'; } } $z = new Z; echo 'hi';", "hibye", true},
  });
}

// Each class names the other as its parent, so every walk up the chain needs an end of its own.
// The program forces several walks: collecting property defaults, looking for a method that
// neither class has, and finding the destructor.
TEST(Classes, CyclicExtendsEndsEverywhere) {
  const std::string code =
      "<?php class A extends B { public $a = 1; function __destruct() { echo 'd'; } }"
      " class B extends A { public $b = 2; }"
      " $o = new A; echo $o->a, $o->b; $o->nope(); echo 'end';";
  // The 1 is A's own default and the 2 comes from B. The call to nope prints nothing and does not
  // end the program, and the last d is the destructor, run once after "end".
  EXPECT_EQ(output_of(code), "12endd");
  // A class that is its own parent is the shortest cycle; its own method must still be found.
  EXPECT_EQ(output_of("<?php class S extends S { function f() { return 'ok'; } }"
                      " echo (new S)->f();"),
            "ok");
}

// A call stopped by the depth limit must give back both the depth and the current class. Each
// program therefore makes a shallow call after the deep one, which would go wrong if the deep call
// had left either of them changed.
TEST(Classes, CallDepthLimitsRestoreState) {
  // A static method 257 levels deep fails; afterwards the depth and current class are back.
  const std::string code =
      "<?php class A { static function f($n) { return $n == 0 ? 0 : A::f($n - 1); } }"
      " try { A::f(300); } catch (Exception $e) { echo 'caught:', $e->getMessage(); }"
      " echo '|', A::f(10);";
  // f(300) would need 301 nested calls and so passes the limit of 256, while f(10) needs only 11
  // and must return 0.
  const std::string out = output_of(code);
  // Looks for the message as a part of the output, so the text around it may change without
  // breaking the test.
  EXPECT_NE(out.find("maximum call depth exceeded"), std::string::npos) << out;
  // The ending proves that the program went on after the catch and that the second call gave its
  // normal result.
  EXPECT_TRUE(out.ends_with("|0")) << out;
  // A constructor started beyond the limit is skipped and the object keeps its defaults.
  const std::string ctor =
      "<?php class K { public $v = 'default'; function __construct() { $this->v = 'built'; } }"
      " class F { static function deep($n) { return $n == 0 ? new K : F::deep($n - 1); } }"
      " $a = F::deep(255); $b = F::deep(10); echo $a->v, '|', $b->v;";
  // deep(255) is 256 calls deep when it reaches the new object, so the constructor would be call
  // 257 and is skipped: v stays "default". deep(10) gets there after 11 calls, and the constructor
  // runs.
  EXPECT_EQ(output_of(ctor), "default|built");
}

// Evaluated code runs inside the program: the destructor and shutdown phases are the
// program's, and each object (however often it was copied) is destructed at most once.
TEST(Destructors, RunOncePerObjectAtTheEndOfTheProgram) {
  // The printed letters show the order of the phases. In "exs" the evaluated code prints at once,
  // but the shutdown function waits until the main program has printed x. In "xsd" the object made
  // by the shutdown function is still destructed, so destructors have to run after the shutdown
  // functions. In the row on copies four variables hold the same object and there is still a
  // single d, so destruction goes by object and not by variable.
  run_table({
      {"a destructor that evaluates code",
       "class Q { function __destruct() { echo 'd'; eval('echo \"e\";'); } }"
       " $o = new Q(); echo 'x';",
       "xde", true},
      {"copies and assignments of one object",
       "class Q { public $n = 0; function __destruct() { echo 'd'; } }"
       " $a = new Q; $b = $a; $b->n = 1; $c = $b; eval('$d = $c;'); echo 'x';",
       "xd", true},
      {"two objects of one class",
       "class Q { function __destruct() { echo 'd'; } } $a = new Q; $b = new Q;"
       " eval('$c = 1;'); echo 'x';",
       "xdd", true},
      {"a class declared by evaluated code",
       "eval('class E { function __destruct() { echo \"d\"; } } $e = new E;');"
       " eval('echo \"2\";'); echo '3';",
       "23d", true},
      {"a shutdown function registered before evaluated code",
       "function s() { echo 's'; } register_shutdown_function('s'); eval('echo \"e\";');"
       " echo 'x';",
       "exs", true},
      {"a shutdown function registered by evaluated code",
       "function s() { echo 's'; } eval('register_shutdown_function(\"s\");'); echo 'x';", "xs",
       true},
      {"an object a shutdown function leaves behind",
       "class E { function __destruct() { echo 'd'; } }"
       " function s() { global $e; $e = new E; echo 's'; } register_shutdown_function('s');"
       " echo 'x';",
       "xsd", true},
      // PHP destructs it when f returns; here the function's scope is gone by then.
      {"an object evaluated code leaves in a function's scope",
       "class E { function __destruct() { echo 'd'; } }"
       " function f() { eval('$e = new E;'); echo 'f'; } f(); echo 'x';",
       "fxd", false},
      {"an object left by code that create_function injects",
       "class E { function __destruct() { echo 'd'; } } create_function('', '}$e = new E;//');"
       " echo 'x';",
       "xd", false},
  });
}

// Drives the interpreter directly, because the test needs the list of captures as well as the
// output. A destructor that ran twice would leave two captures and print "hihi", so each of the
// two checks would notice it.
TEST(Destructors, CodeADestructorEvaluatesIsCapturedOnce) {
  PhpVm vm = PhpVm::create();
  vm.reset();
  scan_limits(vm);
  // base64 of: echo "hi";
  auto r = vm.execute(
      "<?php class K { function __destruct() {"
      " if ($c = base64_decode('ZWNobyAiaGkiOw==')) eval($c); } } $k = new K();");
  // The streamed message is evaluated only when the assertion fails, which is when there is an
  // error to read.
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  // The capture is the decoded text that eval received, not the expression that produced it.
  EXPECT_EQ(vm.eval_captures, std::vector<std::string>{"echo \"hi\";"});
  EXPECT_EQ(vm.output, "hi");
}

// PHP recurses on these until its stack runs out; here every new object still destructs once,
// one round per generation, and the rounds stop at the call depth limit.
TEST(Destructors, DestructorsThatMakeObjectsOfTheirClassEnd) {
  // The cases differ in where the new object is left: in the scope of the destructor's evaluated
  // code, or in a global, reached with and without eval. Each round has to find the object in all
  // of these places, or the chain would stop early.
  const struct {
    const char* name;
    const char* code;
  } kCases[] = {
      {"through evaluated code, into its own scope",
       "<?php class Q { function __destruct() { echo 'd'; eval('$p = new Q;'); } } $o = new Q;"},
      {"through evaluated code, into a global",
       "<?php class Q { function __destruct() { echo 'd'; eval('global $p; $p = new Q;'); } }"
       " $o = new Q;"},
      {"into a global",
       "<?php class Q { function __destruct() { global $p; echo 'd'; $p = new Q; } } $o = new Q;"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto run = testing::run_php(c.code, scan_limits);
    // Reaching the limit must end the rounds quietly, so the run itself has to succeed.
    ASSERT_TRUE(run.result.has_value()) << run.result.error().debug();
    // Each destructor prints one d and leaves one new object, so the length of the output is the
    // number of rounds: 256, the call depth limit.
    EXPECT_EQ(run.output, std::string(256, 'd'));
  }
}

// Four threads run the same program 20 times each, with a cyclic parent chain and a static method
// call in it, so that state shared between interpreters by mistake has a chance to show.
TEST(Classes, ManyThreadsAtOnce) {
  const std::string code =
      "<?php class A extends B {} class B extends A {} $o = new A; $o->x();"
      " class D { static function d($s) { return $s . 'k'; } } echo D::d('o');";
  std::vector<std::thread> threads;
  // Sized before the threads start: each thread writes only its own element, and the vector must
  // not reallocate while they run.
  std::vector<std::string> outs(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each run overwrites the one before, so the comparison at the end sees only the last output
      // of each thread.
      for (int i = 0; i < 20; ++i) outs[t] = output_of(code);
    });
  }
  // The joins must come before the outputs are read, and a std::thread destroyed while still
  // joinable would terminate the process.
  for (auto& th : threads) th.join();
  for (const auto& o : outs) EXPECT_EQ(o, "ok");
}

}  // namespace
}  // namespace php_vm::evaluator
