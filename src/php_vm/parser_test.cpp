#include "php_vm/parser.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "php_vm/limits.hpp"
#include "php_vm/parser_internal.hpp"
#include "php_vm/tokenizer.hpp"

namespace php_vm::parser {

namespace {

using tokenizer::Clock;
using tokenizer::Tokenizer;

struct Parsed {
  std::optional<ast::StmtList> stmts;
  std::optional<value::VmError> error;
  size_t dropped = 0;
  std::vector<std::string> messages;
};

Parsed parse_text(std::string_view src, tokenizer::Deadline deadline = std::nullopt,
                  bool debug_lines = false) {
  Parsed out;
  Tokenizer t(src);
  auto toks = t.tokenize_with_deadline(deadline);
  if (!toks) {
    out.error = toks.error();
    return out;
  }
  Parser p(deadline, *toks, debug_lines);
  auto r = p.parse();
  out.dropped = p.dropped_statements();
  out.messages = p.dropped_messages();
  if (r) {
    out.stmts = std::move(*r);
  } else {
    out.error = r.error();
  }
  return out;
}

// Debug form of the statements of "<?php " + src.
std::string tree(std::string_view src) {
  Parsed p = parse_text("<?php " + std::string(src));
  if (!p.stmts) return "ERROR " + p.error->debug();
  return ast::debug(*p.stmts);
}

std::string b(std::string_view s) { return ast::byte_list(s); }
std::string S(std::string_view s) { return "StringLiteral(" + b(s) + ")"; }
std::string V(std::string_view n) { return "Variable(\"" + std::string(n) + "\")"; }
std::string I(int64_t v) { return "IntLiteral(" + std::to_string(v) + ")"; }
std::string Bin(const std::string& l, const char* op, const std::string& r) {
  return "BinaryOp { left: " + l + ", op: " + op + ", right: " + r + " }";
}
std::string Expr1(const std::string& e) { return "[Expression(" + e + ")]"; }
std::string AssignS(const std::string& t, const std::string& v) {
  return "[Assign { target: " + t + ", value: " + v + " }]";
}

struct Case {
  std::string src;
  std::string want;
};

void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(tree(c.src), c.want) << c.src;
}

TEST(Parser, StatementsAndTargets) {
  run({
      {"$a = 1;", AssignS(V("a"), I(1))},
      {"$a += 1;", "[CompoundAssign { target: " + V("a") + ", op: Add, value: " + I(1) + " }]"},
      {"foo();", Expr1("FunctionCall { name: " + S("foo") + ", args: [] }")},
      {"$a = 1", AssignS(V("a"), I(1))},
      {"[$a, , $b] = $arr;",
       AssignS("List([Some(" + V("a") + "), None, Some(" + V("b") + ")])", V("arr"))},
      {"[$a, [$b, $c]] = $x;", AssignS("List([Some(" + V("a") + "), Some(List([Some(" + V("b") +
                                           "), Some(" + V("c") + ")]))])",
                                       V("x"))},
      {"[$a, f()] = $x;", AssignS("List([Some(" + V("a") + "), None])", V("x"))},
      {"[$a,] = $x;", AssignS("List([Some(" + V("a") + ")])", V("x"))},
      {"list($a, , $b) = $arr;",
       AssignS("List([Some(" + V("a") + "), None, Some(" + V("b") + ")])", V("arr"))},
      {"$a[] = 1;", AssignS("ArrayPush(" + V("a") + ")", I(1))},
      {"$o->p = 1;", AssignS("ObjectProperty(" + V("o") + ", \"p\")", I(1))},
      {"C::$v = 1;", AssignS("StaticProperty(\"C\", \"v\")", I(1))},
      {"@$x = 1;", AssignS(V("x"), I(1))},
      {"$this = 1;", AssignS(V("this"), I(1))},
      {"$GLOBALS['k'] = 1;", AssignS("ArrayAccess(" + V("GLOBALS") + ", " + S("k") + ")", I(1))},
      {"$$n = 1;", AssignS("VariableVariable(" + V("n") + ")", I(1))},
      {"public static $x = 1;", AssignS(V("x"), I(1))},
      {"endif;", "[Noop]"},
      {";", "[Noop]"},
      {"const X = 5;", "[Noop]"},
      {"{ }", "[Noop]"},
      {"{ $a = 1; }", "[DoWhile { body: " + AssignS(V("a"), I(1)) + ", condition: False }]"},
      {"include 'a.php';", "[Include(" + S("a.php") + ")]"},
      {"require_once $f", "[Include(" + V("f") + ")]"},
      {"else { $a = 1; }", "[Noop]"},
      {"echo 1, 2, 3;", "[Echo([" + I(1) + ", " + I(2) + ", " + I(3) + "])]"},
      {"?><?= $x ?>", "[Echo([" + V("x") + "])]"},
      {"?>hi<?php", "[InlineHtml(" + b("hi") + ")]"},
      {"}", "[]"},
  });
}

TEST(Parser, InvalidAssignmentTargets) {
  // Inside a statement an unassignable left side collapses to the value (assignment level)...
  run({{"5 = 3;", Expr1(I(3))}, {"f() = 3;", Expr1(I(3))}});
  // ...and the conversion itself names the expression.
  const std::vector<Case> cases = {
      {"f()", "invalid assignment target: FunctionCall { name: " + S("f") + ", args: [] }"},
      {"1", "invalid assignment target: IntLiteral(1)"},
      {"$o->m()",
       "invalid assignment target: MethodCall { object: " + V("o") + ", method: \"m\", args: [] }"},
      {"C::K", "invalid assignment target: StaticAccess { class_name: \"C\", member: \"K\" }"},
  };
  for (const auto& c : cases) {
    const std::string src = "<?php " + c.src;  // the tokenizer borrows its text
    Tokenizer t(src);
    auto toks = t.tokenize_with_deadline(std::nullopt);
    detail::Productions p(std::nullopt, *toks, false);
    auto e = p.parse_expression();
    ASSERT_TRUE(e.has_value()) << c.src;
    auto r = p.expr_to_assign_target(*e);
    ASSERT_FALSE(r.has_value()) << c.src;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(Parser, PrecedenceLadder) {
  const std::string a = V("a"), bb = V("b"), c = V("c");
  run({
      {"a - b - c;", Expr1(Bin(Bin("ConstantRef(\"a\")", "Sub", "ConstantRef(\"b\")"), "Sub",
                               "ConstantRef(\"c\")"))},
      {"1 + 2 . 3;", Expr1(Bin(Bin(I(1), "Add", I(2)), "Concat", I(3)))},
      {"-$a * 2;", Expr1(Bin("UnaryOp { op: Negate, operand: " + a + " }", "Mul", I(2)))},
      {"!$a instanceof B;",
       Expr1("Instanceof { expr: UnaryOp { op: Not, operand: " + a + " }, class_name: \"B\" }")},
      {"$a + $b instanceof C;",
       Expr1(Bin(a, "Add", "Instanceof { expr: " + bb + ", class_name: \"C\" }"))},
      {"$a && $b = 5;",
       Expr1(Bin(a, "LogicalAnd", "Assign { target: " + bb + ", value: " + I(5) + " }"))},
      {"$b = 1 or 2;",
       Expr1(Bin("Assign { target: " + bb + ", value: " + I(1) + " }", "KeywordOr", I(2)))},
      {"$a && $b = 1 or 2;",
       Expr1(Bin(a, "LogicalAnd",
                 "Assign { target: " + bb + ", value: " + Bin(I(1), "KeywordOr", I(2)) + " }"))},
      {"$x = 5 and 6;",
       Expr1(Bin("Assign { target: " + V("x") + ", value: " + I(5) + " }", "KeywordAnd", I(6)))},
      {"$a = $b = 3;", AssignS(a, "Assign { target: " + bb + ", value: " + I(3) + " }")},
      {"$a ? 1 : $c ? 2 : 3;",
       Expr1("Ternary { condition: " + a + ", then_expr: Some(" + I(1) +
             "), else_expr: Ternary { condition: " + c + ", then_expr: Some(" + I(2) +
             "), else_expr: " + I(3) + " } }")},
      {"$a ?: $b;",
       Expr1("Ternary { condition: " + a + ", then_expr: None, else_expr: " + bb + " }")},
      {"$a ?? $b ?? $c;", Expr1("NullCoalesce { left: " + a +
                                ", right: NullCoalesce { left: " + bb + ", right: " + c + " } }")},
      {"(INT) $x;", Expr1("Cast(Int, " + V("x") + ")")},
      {"( integer ) $x;", Expr1("Cast(Int, " + V("x") + ")")},
      {"(object) $x;", "[Expression(ConstantRef(\"object\")), Expression(" + V("x") + ")]"},
      {"&$x;", Expr1(V("x"))},
      {"print $a . $b;", Expr1("Print(" + Bin(a, "Concat", bb) + ")")},
      {"$a ? : $b;",
       Expr1("Ternary { condition: " + a + ", then_expr: None, else_expr: " + bb + " }")},
  });
}

// Exponentiation is right-associative and binds tighter than a prefix operator on its left;
// `**=` and `??=` are their own compound assignments.
TEST(Parser, PowerAndCompoundDecisions) {
  run({
      {"2 ** 3 ** 2;", Expr1(Bin(I(2), "Pow", Bin(I(3), "Pow", I(2))))},
      {"-$a ** 2;", Expr1("UnaryOp { op: Negate, operand: " + Bin(V("a"), "Pow", I(2)) + " }")},
      {"2 ** -1;", Expr1(Bin(I(2), "Pow", "UnaryOp { op: Negate, operand: " + I(1) + " }"))},
      {"2 * 3 ** 2;", Expr1(Bin(I(2), "Mul", Bin(I(3), "Pow", I(2))))},
      {"$a **= 2;", "[CompoundAssign { target: " + V("a") + ", op: Pow, value: " + I(2) + " }]"},
      {"$a ?\?= 'x';",
       "[CompoundAssign { target: " + V("a") + ", op: NullCoalesce, value: " + S("x") + " }]"},
      {"$x = $a ?\?= 1;", AssignS(V("x"), "CompoundAssign { target: " + V("a") +
                                              ", op: NullCoalesce, value: " + I(1) + " }")},
      {"for ($i **= 2; ; ) {}", "[For { init: [Expression(CompoundAssign { target: " + V("i") +
                                    ", op: Pow, value: " + I(2) +
                                    " })], condition: [], update: [], body: [] }]"},
      {"!$x = f();", Expr1("UnaryOp { op: Not, operand: Assign { target: " + V("x") +
                           ", value: FunctionCall { name: " + S("f") + ", args: [] } } }")},
  });
}

// The pieces of an interpolated string stay one operand.
TEST(Parser, InterpolatedStringIsOneOperand) {
  run({
      {"2 * \"a$b\";", Expr1(Bin(I(2), "Mul", Bin(S("a"), "Concat", V("b"))))},
      {"$x = \"a{$o[1]}b\";",
       AssignS(V("x"), Bin(Bin(S("a"), "Concat", "ArrayAccess(" + V("o") + ", " + I(1) + ")"),
                           "Concat", S("b")))},
      {"echo \"$a\";", "[Echo([" + V("a") + "])]"},
  });
}

TEST(Parser, PrimaryAndPostfix) {
  run({
      {"NULL; Null; TRUE; false;",
       "[Expression(Null), Expression(Null), Expression(True), "
       "Expression(False)]"},
      {"Array(1, 2);", Expr1("ArrayLiteral([ArrayElement { key: None, value: " + I(1) +
                             " }, ArrayElement { key: None, value: " + I(2) + " }])")},
      {"$GLOBALS; $globals; $This; $this;", "[Expression(Globals), Expression(" + V("globals") +
                                                "), Expression(" + V("This") +
                                                "), Expression(This)]"},
      {"${'a' . 'b'};", Expr1("VariableVariable(" + Bin(S("a"), "Concat", S("b")) + ")")},
      {"eval(\"x\"); eval; EVAL('y');",
       "[Expression(Eval(" + S("x") + ")), Expression(ConstantRef(\"eval\")), Expression(Eval(" +
           S("y") + "))]"},
      {"create_function('$a', 'return $a;', );",
       Expr1("FunctionCall { name: " + S("create_function") + ", args: [" + S("$a") + ", " +
             S("return $a;") + "] }")},
      {"define('X', 1, true);", Expr1("DefineCall(" + S("X") + ", " + I(1) + ")")},
      {"DEFINED('X');", Expr1("DefinedCall(" + S("X") + ")")},
      {"defined('X', 1);",
       Expr1("FunctionCall { name: " + S("defined") + ", args: [" + S("X") + ", " + I(1) + "] }")},
      {"\\strlen('a');",
       Expr1("FunctionCall { name: " + S("strlen") + ", args: [" + S("a") + "] }")},
      {"new \\A\\B(1);", Expr1("New { class_name: \"\\\\A\\\\B\", args: [" + I(1) + "] }")},
      {"new Foo; new static(); new $cls(1);",
       "[Expression(New { class_name: \"Foo\", args: [] }), Expression(New { class_name: "
       "\"static\", args: [] }), Expression(Null)]"},
      {"die; die(); exit(3);",
       "[Expression(Die(None)), Expression(Die(None)), Expression(Die(Some(" + I(3) + ")))]"},
      {"$f(1)(2);", Expr1("FunctionCall { name: FunctionCall { name: " + V("f") + ", args: [" +
                          I(1) + "] }, args: [" + I(2) + "] }")},
      {"(1 + 2)(3);",
       Expr1("FunctionCall { name: " + Bin(I(1), "Add", I(2)) + ", args: [" + I(3) + "] }")},
      {"$s{0};", Expr1("ArrayAccess(" + V("s") + ", " + I(0) + ")")},
      {"$a[];", Expr1("ArrayAccess(" + V("a") + ", Null)")},
      {"$o->list; $o->exit; $o->{'x'};",
       "[Expression(PropertyAccess { object: " + V("o") +
           ", property: \"list\" }), Expression(PropertyAccess { object: " + V("o") +
           ", property: \"die\" }), Expression(Null)]"},
      {"$o->$name(1);",
       Expr1("MethodCall { object: " + V("o") + ", method: \"$name\", args: [" + I(1) + "] }")},
      {"$o->$p;", Expr1("PropertyAccess { object: " + V("o") + ", property: \"$p\" }")},
      {"$o->$p = 1;", AssignS("ObjectPropertyDynamic(" + V("o") + ", " + V("p") + ")", I(1))},
      {"Foo::bar(1); Foo::$x; Foo::class; $this::X; $cls::make();",
       "[Expression(StaticMethodCall { class_name: \"Foo\", method: \"bar\", args: [" + I(1) +
           "] }), Expression(StaticAccess { class_name: \"Foo\", member: \"$x\" }), "
           "Expression(StaticAccess { class_name: \"Foo\", member: \"class\" }), "
           "Expression(StaticAccess { class_name: \"self\", member: \"X\" }), Expression(Null)]"},
      {"$a++; $a[0]++; ++$this; $this++;",
       "[Expression(PostIncDec { var: \"a\", is_increment: true }), Expression(PostIncDecExpr { "
       "expr: ArrayAccess(" +
           V("a") + ", " + I(0) +
           "), is_increment: true }), "
           "Expression(PreIncDec { var: \"this\", is_increment: true }), "
           "Expression(PostIncDecExpr { expr: This, is_increment: true })]"},
      {"++$a[1]->b;", Expr1("PreIncDecExpr { expr: PropertyAccess { object: ArrayAccess(" + V("a") +
                            ", " + I(1) + "), property: \"b\" }, is_increment: true }")},
      {"f(...$xs, &$y);",
       Expr1("FunctionCall { name: " + S("f") + ", args: [" + V("xs") + ", " + V("y") + "] }")},
      {"isset($a, $b);", Expr1("Isset([" + V("a") + ", " + V("b") + "])")},
      {"list(1);", Expr1("ListExpr([None])")},
  });
}

TEST(Parser, ControlFlow) {
  const std::string e1 = "Echo([" + I(1) + "])", e2 = "Echo([" + I(2) + "])",
                    e3 = "Echo([" + I(3) + "])", e4 = "Echo([" + I(4) + "])";
  const std::string a = V("a"), bv = V("b"), c = V("c");
  const std::string if_tree = "[If { condition: " + a + ", then_body: [" + e1 +
                              "], elseif_clauses: [(" + bv + ", [" + e2 + "]), (" + c + ", [" + e3 +
                              "])], else_body: Some([" + e4 + "]) }]";
  run({
      {"if ($a) echo 1; elseif ($b) echo 2; else if ($c) echo 3; else echo 4;", if_tree},
      {"if ($a): echo 1; elseif ($b): echo 2; else if ($c): echo 3; else: echo 4; endif;", if_tree},
      {"if ($a): echo 1;", "[If { condition: " + a + ", then_body: [" + e1 +
                               "], elseif_clauses: [], else_body: None }]"},
      {"while (1): } endwhile;", "[While { condition: " + I(1) + ", body: [] }]"},
      {"while ($a) { echo 1; }", "[While { condition: " + a + ", body: [" + e1 + "] }]"},
      {"do { echo 1; } while (0);", "[DoWhile { body: [" + e1 + "], condition: " + I(0) + " }]"},
      {"for (;;) {}", "[For { init: [], condition: [], update: [], body: [] }]"},
      {"for ($i = 0, $j = 1; $i < 3; $i++) {}",
       "[For { init: [Expression(Assign { target: " + V("i") + ", value: " + I(0) +
           " }), Expression(Assign { target: " + V("j") + ", value: " + I(1) +
           " })], condition: [" + Bin(V("i"), "Less", I(3)) +
           "], update: [Expression(PostIncDec { var: \"i\", is_increment: true })], body: [] }]"},
      {"foreach ($a as $k => &$v) {}",
       "[ForEach { iterable: " + a + ", key_var: Some(\"k\"), value_var: \"v\", body: [] }]"},
      {"foreach ($a as $$n): echo 1; endforeach;",
       "[ForEach { iterable: " + a +
           ", key_var: None, value_var: \"__foreach_tmp__\", body: "
           "[Assign { target: VariableVariable(" +
           V("n") + "), value: " + V("__foreach_tmp__") + " }, " + e1 + "] }]"},
      {"foreach ($a as list($x, $y)) {}", "[]"},
      {"switch ($x) { case 1; echo 1; default: }",
       "[Switch { expr: " + V("x") + ", cases: [SwitchCase { value: Some(" + I(1) + "), body: [" +
           e1 + "] }, SwitchCase { value: None, body: [] }] }]"},
      {"switch ($x): case 1: echo 1; endswitch;", "[Switch { expr: " + V("x") +
                                                      ", cases: [SwitchCase { value: Some(" + I(1) +
                                                      "), body: [" + e1 + "] }] }]"},
      {"switch ($x) { echo 1; }", "[]"},
      {"return; break 2; continue;", "[Return(None), Break(Some(" + I(2) + ")), Continue(None)]"},
      {"goto end; end: echo 1;", "[Goto(\"end\"), Label(\"end\"), " + e1 + "]"},
      // The failed do leaves its while behind as a loop of its own.
      {"do echo 1; while (0);", "[While { condition: " + I(0) + ", body: [Noop] }]"},
  });
  Parsed p = parse_text("<?php do echo 1; while (0);");
  ASSERT_FALSE(p.messages.empty());
  EXPECT_EQ(p.messages[0], "expected OpenBrace, got Echo");
}

TEST(Parser, FunctionsAndClosures) {
  run({
      {"function &f(array $a = [], ?Foo\\Bar $b = null, int|string ...$rest): ?int { return 1; }",
       "[FunctionDecl { name: \"f\", params: [FuncParam { name: \"a\", default: "
       "Some(ArrayLiteral([])), by_reference: false }, FuncParam { name: \"b\", default: "
       "Some(Null), by_reference: false }, FuncParam { name: \"rest\", default: None, "
       "by_reference: false }], body: [Return(Some(" +
           I(1) + "))] }]"},
      {"function f();", "[FunctionDecl { name: \"f\", params: [], body: [] }]"},
      {"$c = function ($x) use (&$y, $z) { };",
       AssignS(V("c"),
               "Closure { params: [FuncParam { name: \"x\", default: None, "
               "by_reference: false }], body: [], use_vars: [(\"y\", true), (\"z\", false)] }")},
      {"function () { };", "[Expression(Closure { params: [], body: [], use_vars: [] }), Noop]"},
      {"static function f() {}", "[FunctionDecl { name: \"f\", params: [], body: [] }]"},
      {"function f(int &...$a) {}", "[]"},
      {"function f($a,) {}", "[]"},
      {"function f(): static {}", "[FunctionDecl { name: \"f\", params: [], body: [] }]"},
      {"(function () { return 1; })();",
       Expr1("FunctionCall { name: Closure { params: [], body: [Return(Some(" + I(1) +
             "))], use_vars: [] }, args: [] }")},
  });
}

TEST(Parser, ClassesInterfacesTraits) {
  run({
      {"abstract class A extends \\Base\\Model implements I, \\J { const X = 1; private static "
       "$cache = []; var $v; abstract protected function f(); public function g(int $a = 2): "
       "?self { return $a; } }",
       "[ClassDef { name: \"A\", parent: Some(\"\\\\Base\\\\Model\"), properties: "
       "[ClassProperty { name: \"cache\", default: Some(ArrayLiteral([])), is_static: true, "
       "visibility: Private }, ClassProperty { name: \"v\", default: None, is_static: false, "
       "visibility: Public }], methods: [ClassMethod { name: \"f\", params: [], body: [], "
       "is_static: false, visibility: Protected }, ClassMethod { name: \"g\", params: "
       "[FuncParam { name: \"a\", default: Some(" +
           I(2) +
           "), by_reference: false }], body: "
           "[Return(Some(" +
           V("a") +
           "))], is_static: false, visibility: Public }], constants: "
           "[ClassConstant { name: \"X\", value: " +
           I(1) + " }] }]"},
      {"class B { function f(); }", "[]"},
      {"class P { private $a, $b; private int $x = 5; const list = 1; function list() {} }",
       "[ClassDef { name: \"P\", parent: None, properties: [ClassProperty { name: \"a\", "
       "default: None, is_static: false, visibility: Private }, ClassProperty { name: \"b\", "
       "default: None, is_static: false, visibility: Public }, ClassProperty { name: \"x\", "
       "default: Some(" +
           I(5) +
           "), is_static: false, visibility: Public }], methods: "
           "[ClassMethod { name: \"List\", params: [], body: [], is_static: false, visibility: "
           "Public }], constants: [ClassConstant { name: \"UNKNOWN\", value: " +
           I(1) + " }] }]"},
      {"interface I { public function f(); } trait T { function g() {} }", "[Noop, Noop]"},
      {"class C {", "[]"},
      {"class D extends { }",
       "[ClassDef { name: \"D\", parent: Some(\"\"), properties: [], methods: [], constants: [] "
       "}]"},
  });
  Parsed p = parse_text("<?php class C {");
  ASSERT_EQ(p.messages.size(), 1u);
  EXPECT_EQ(p.messages[0], "expected CloseBrace, got Eof");
}

TEST(Parser, ExceptionsScopeNamespaces) {
  run({
      {"try { f(); } catch (Exception) { }",
       "[TryCatch { try_body: [Expression(FunctionCall { name: " + S("f") +
           ", args: [] })], catches: [CatchClause { type_name: Some(\"Exception\"), var_name: "
           "\"e\", body: [] }], finally_body: None }]"},
      {"try { } catch (\\Foo\\Bar $e) { } catch (A | B $x) { } finally { }",
       "[TryCatch { try_body: [], catches: [CatchClause { type_name: Some(\"Foo\"), var_name: "
       "\"e\", body: [] }, CatchClause { type_name: Some(\"A\"), var_name: \"x\", body: [] }], "
       "finally_body: Some([]) }]"},
      {"throw $e;", "[Throw(" + V("e") + ")]"},
      {"global $a, ${'b'}, $$c;", "[Global([\"a\", \"b\"])]"},
      {"static $x = 1, $y;", "[DoWhile { body: [StaticVar(\"x\", Some(" + I(1) +
                                 ")), StaticVar(\"y\", None)], condition: False }]"},
      {"static $z;", "[StaticVar(\"z\", None)]"},
      {"namespace A\\B;", "[Noop]"},
      {"namespace A { echo 1; } namespace { }", "[DoWhile { body: [Echo([" + I(1) +
                                                    "])], condition: False }, DoWhile { body: [], "
                                                    "condition: False }]"},
      {"use A\\B as C, D\\E; echo 1;", "[Noop, Echo([" + I(1) + "])]"},
      {"unset($a, $b[1]);", "[Unset([" + V("a") + ", ArrayAccess(" + V("b") + ", " + I(1) + ")])]"},
      {"static::create();", "[]"},
  });
}

// The message of the first dropped statement.
TEST(Parser, ErrorMessages) {
  const std::vector<Case> cases = {
      {"class B { function f(); }", "expected OpenBrace, got Semicolon"},
      {"function f() : {}", "expected OpenBrace, got Colon"},
      {"function f(int &...$a) {}", "expected parameter name"},
      {"function list() {}", "expected function name"},
      {"foreach ($a as list($x, $y)) {}", "expected variable after 'as'"},
      {"switch ($x) { echo 1; }", "expected 'case' or 'default' in switch"},
      {"goto 1;", "expected label after 'goto'"},
      {"global 1;", "expected variable name after 'global'"},
      {"static::create();", "expected variable after 'static'"},
      {"$x = static::x();", "unexpected token: Static"},
      {"$x = array;", "expected OpenParen, got Semicolon"},
      {"$x = \\1;", "expected identifier after '\\'"},
      {"isset();", "unexpected token: CloseParen"},
      {"f(1, );", "unexpected token: CloseParen"},
      {"[1, , 2];", "unexpected token: Comma"},
      {"eval($a, $b);", "expected CloseParen, got Comma"},
      {"$a ? $b;", "expected Colon, got Semicolon"},
      {"++1;", "expected variable after '++'"},
      {"--f();", "expected variable after '--'"},
      {"$x = ", "unexpected end of input"},
      {"interface;", "expected class/interface/trait name"},
      {"final function f() {}", "unexpected token: Final"},
  };
  for (const auto& c : cases) {
    Parsed p = parse_text("<?php " + c.src);
    ASSERT_TRUE(p.stmts) << c.src;
    ASSERT_FALSE(p.messages.empty()) << c.src;
    EXPECT_EQ(p.messages[0], c.want) << c.src;
  }
}

TEST(Parser, ErrorRecovery) {
  Parsed p = parse_text("<?php $a = ; $b = 2;");
  ASSERT_TRUE(p.stmts);
  EXPECT_EQ(ast::debug(*p.stmts), AssignS(V("b"), I(2)));
  EXPECT_EQ(p.dropped, 1u);

  // Inside a function a failing statement skips its braced group; in an if body the flat
  // skip stops at the first ';' inside the group.
  EXPECT_EQ(tree("function f() { = { x; y; } ; $a = 1; }"),
            "[FunctionDecl { name: \"f\", params: [], body: " + AssignS(V("a"), I(1)) + " }]");
  EXPECT_EQ(tree("if (1) { = { x; $b = 1; } $a = 1; }"),
            "[If { condition: " + I(1) + ", then_body: [Assign { target: " + V("b") + ", value: " +
                I(1) + " }], elseif_clauses: [], else_body: None }, Assign { target: " + V("a") +
                ", value: " + I(1) + " }]");
  EXPECT_EQ(tree("if (1) { $a = 1;"), "[If { condition: " + I(1) +
                                          ", then_body: " + AssignS(V("a"), I(1)) +
                                          ", elseif_clauses: [], else_body: None }]");
  EXPECT_EQ(tree(""), "[]");
}

std::string nested_parens(int n) {
  return std::string(n, '(') + "1" + std::string(n, ')') + "; $y = 2;";
}

TEST(Parser, DepthLimit) {
  Parsed ok = parse_text("<?php " + nested_parens(255));
  ASSERT_TRUE(ok.stmts);
  ASSERT_EQ(ok.stmts->size(), 2u);
  EXPECT_EQ(ok.dropped, 0u);

  Parsed deep = parse_text("<?php " + nested_parens(256));
  ASSERT_TRUE(deep.stmts);
  EXPECT_EQ(ast::debug(*deep.stmts), AssignS(V("y"), I(2)));
  ASSERT_EQ(deep.messages.size(), 1u);
  EXPECT_EQ(deep.messages[0], "maximum parse depth exceeded");

  std::string chain;
  for (int i = 0; i < 256; ++i) chain += "$a" + std::to_string(i) + " = ";
  Parsed assigns = parse_text("<?php " + chain + "1; $ok = 1;");
  ASSERT_TRUE(assigns.stmts);
  EXPECT_EQ(ast::debug(*assigns.stmts), AssignS(V("ok"), I(1)));
}

TEST(Parser, PastDeadlineTimesOut) {
  std::string src = "<?php ";
  for (int i = 0; i < 200; ++i) src += "$a = 1; ";
  Tokenizer t(src);
  auto toks = t.tokenize_with_deadline(std::nullopt);
  ASSERT_TRUE(toks);
  Parser p(Clock::now() - std::chrono::seconds(1), *toks);
  auto r = p.parse();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(value::VmError::Kind::Timeout));
}

// Hostile shapes parse or fail cleanly and are released without exhausting the stack.
TEST(Parser, DeeplyNestedStatements) {
  std::string src = "<?php ";
  for (int i = 0; i < 10000; ++i) src += "if(1){";
  Parsed p = parse_text(src);
  ASSERT_TRUE(p.stmts);
  EXPECT_EQ(p.stmts->size(), 1u);
  ast::StmtList copy = *p.stmts;  // deep copy and rendering grow the stack too
  EXPECT_GT(ast::debug(copy).size(), 10000u);
}

TEST(Parser, LongOperatorChains) {
  std::string src = "<?php $x = $a";
  for (int i = 0; i < 100000; ++i) src += " . $a";
  src += "; $y = 2";
  for (int i = 0; i < 20000; ++i) src += " ** 2";
  src += "; $z = " + std::string(20000, '!');
  for (int i = 0; i < 20000; ++i) src += "- ";
  src += "1;";
  Parsed p = parse_text(src);
  ASSERT_TRUE(p.stmts);
  // The flat chain parses; the 20,000 nested exponents and the 40,000 nested prefix operators
  // are past the prefix bound, so those two statements fail cleanly and are dropped.
  ASSERT_EQ(p.stmts->size(), 1u);
  EXPECT_TRUE((*p.stmts)[0].is<ast::stmt::Assign>());
  EXPECT_EQ(p.dropped, 2u);
}

// Runs f on a thread whose stack is only `bytes` large.
void run_on_small_stack(size_t bytes, std::function<void()> f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t th;
  ASSERT_EQ(pthread_create(
                &th, &attr,
                [](void* p) -> void* {
                  (*static_cast<std::function<void()>*>(p))();
                  return nullptr;
                },
                &f),
            0);
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
}

// On a thread with a small stack, deep parsing, copying, rendering and release all move to
// grown segments instead of overflowing.
TEST(Parser, SmallThreadStack) {
  std::string nested = "<?php ";
  for (int i = 0; i < 3000; ++i) nested += "if(1){";
  std::string chain = "<?php $x = $a";
  for (int i = 0; i < 20000; ++i) chain += " . $a";
  bool done = false;
  run_on_small_stack(256 * 1024, [&] {
    Parsed a = parse_text(nested);
    Parsed b = parse_text(chain);
    ASSERT_TRUE(a.stmts && b.stmts);
    ast::StmtList copy = *a.stmts;
    EXPECT_FALSE(ast::debug(copy).empty());
    EXPECT_FALSE(ast::debug(*b.stmts).empty());
    done = true;
  });
  EXPECT_TRUE(done);
}

// Statements nest up to the bound (the innermost echo is the last level); one level deeper is
// dropped and parsing goes on with what follows it, so a file of a million "{" costs neither
// gigabytes of stack nor the rest of the file.
TEST(Parser, StatementNestingBound) {
  auto nested = [](size_t levels) {
    return "<?php " + std::string(levels, '{') + "echo 1;" + std::string(levels, '}') + " echo 2;";
  };
  Parsed ok = parse_text(nested(php_vm::limits::kMaxStatementNesting - 1));
  ASSERT_TRUE(ok.stmts);
  EXPECT_EQ(ok.dropped, 0u);
  Parsed deep = parse_text(nested(200'000));
  ASSERT_TRUE(deep.stmts);
  EXPECT_GE(deep.dropped, 1u);
  ASSERT_FALSE(deep.messages.empty());
  EXPECT_EQ(deep.messages[0], "statement nesting too deep");
  // The statement after the nest survives.
  ASSERT_FALSE(deep.stmts->empty());
  EXPECT_EQ(ast::debug(deep.stmts->back()), "Echo([IntLiteral(2)])");
}

// Prefix operators, casts, exponents and dollars nested a few hundred thousand deep would take
// the parser gigabytes of stack; past the bound the statement is dropped and parsing goes on.
TEST(Parser, PrefixNestingBound) {
  struct Case {
    const char* piece;
    const char* operand;
  };
  for (const Case& c : {Case{"!", "1"}, Case{"~", "1"}, Case{"- ", "1"}, Case{"-+", "1"},
                        Case{"@", "1"}, Case{"(int)", "1"}, Case{"2**", "1"}, Case{"$", "a"}}) {
    SCOPED_TRACE(c.piece);
    auto nested = [&](size_t levels) {
      std::string text = "<?php $x = ";
      for (size_t i = 0; i < levels; ++i) text += c.piece;
      return text + c.operand + "; echo 2;";
    };
    Parsed ok = parse_text(nested(1'000));
    ASSERT_TRUE(ok.stmts);
    EXPECT_EQ(ok.dropped, 0u);
    Parsed deep = parse_text(nested(200'000));
    ASSERT_TRUE(deep.stmts);
    EXPECT_GE(deep.dropped, 1u);
    ASSERT_FALSE(deep.messages.empty());
    EXPECT_EQ(deep.messages[0], "prefix operators nested too deep");
    ASSERT_FALSE(deep.stmts->empty());
    EXPECT_EQ(ast::debug(deep.stmts->back()), "Echo([IntLiteral(2)])");
  }
}

TEST(Parser, RandomBytes) {
  std::mt19937_64 rng(42);
  std::string junk(1 << 20, '\0');
  for (auto& ch : junk) ch = static_cast<char>(rng());
  Parsed p1 = parse_text(junk);
  Parsed p2 = parse_text("<?php " + junk);
  EXPECT_TRUE(p1.stmts || p1.error);
  EXPECT_TRUE(p2.stmts || p2.error);
}

TEST(Parser, VmDebugLines) {
  struct Case {
    const char* src;
    const char* line;
  };
  const Case kCases[] = {
      {"<?php $a = ; $b = 2;",
       "DBG parse_error at pos 0: ParseError(\"unexpected token: Semicolon\") "
       "token=Variable(\"a\")\n"},
      {"<?php if (1) { $a = ; $b = 2; }",
       "DBG block_parse_error: ParseError(\"unexpected token: Semicolon\") token=Semicolon\n"},
  };
  for (const auto& c : kCases) {
    testing::internal::CaptureStderr();
    (void)parse_text(c.src);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.src;
    testing::internal::CaptureStderr();
    (void)parse_text(c.src, std::nullopt, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << c.src;
  }
}

}  // namespace
}  // namespace php_vm::parser
