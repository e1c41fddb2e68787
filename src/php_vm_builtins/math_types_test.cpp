/*
 * Checks the math and type builtins in two ways. Fixed tables call a builtin by name, render the
 * result to a short text and compare it with the expected text, including rows where the library
 * departs from real PHP on purpose or by design limits. The oracle test instead builds one PHP
 * script from its rows, runs it in an installed interpreter and compares the whole output with the
 * rendered results of the same calls. A row belongs in the oracle only if both sides agree on it.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "php_vm_builtins/data_testing.hpp"
#include "php_vm_builtins/php_oracle_testing.hpp"

namespace php_vm::builtins {
namespace {

using namespace testing;
using namespace data_testing;

// In the expected texts i marks an integer, T and F are the booleans, N is null and - means the
// builtin gave no answer. Floats go through render on both sides, so a row shows whether int or
// float came back: abs("-5") is an integer, pow("2", 3) a float.
TEST(Math, Table) {
  struct Case {
    const char* name;
    std::vector<PhpValue> args;
    // The less obvious rows pin edge behaviour. "abc" counts as 0, so it ties with 0 and max
    // returns the later argument. NaN wins in max but never in min. rand with one argument uses it
    // as the lower bound: (10 + 2147483647) / 2 gives 1073741828.
    std::string want;
  } const kCases[] = {
      {"abs", {I(-7)}, "i7"},
      {"abs", {F(-7.0)}, render(F(7.0))},
      {"abs", {S("-5")}, "i5"},
      {"abs", {S("-5.5")}, render(F(5.5))},
      {"abs", {S("1e3")}, "i1000"},
      {"abs", {N()}, "i0"},
      {"abs", {B(true)}, "i1"},
      {"abs", {I(INT64_MIN)}, render(F(9223372036854775808.0))},
      {"abs", {}, "-"},
      {"ceil", {S("4.1")}, render(F(5.0))},
      {"floor", {N()}, render(F(0.0))},
      {"fmod", {I(-7), I(3)}, render(F(-1.0))},
      {"fmod", {I(7), I(-3)}, render(F(1.0))},
      {"fmod", {I(7)}, "-"},
      {"log", {I(8), I(2)}, render(F(3.0))},
      {"log", {I(0)}, render(F(-INFINITY))},
      {"intdiv", {I(7), I(-2)}, "i-3"},
      {"intdiv", {I(1), I(0)}, "F"},
      {"intdiv", {I(INT64_MIN), I(-1)}, "F"},
      {"intdiv", {I(5)}, "-"},
      {"round", {S("3.7")}, render(F(4.0))},
      {"round", {F(5.055), I(2)}, render(F(5.06))},
      {"round", {F(1.005), I(2)}, render(F(1.0))},
      {"round", {F(-2.5)}, render(F(-3.0))},
      {"round", {F(1234.5678), I(-2)}, render(F(1200.0))},
      {"pow", {I(2), I(10)}, "i1024"},
      {"pow", {I(0), I(0)}, "i1"},
      {"pow", {I(2), I(63)}, render(F(9223372036854775808.0))},
      {"pow", {I(2), I(-1)}, render(F(0.5))},
      {"pow", {S("2"), I(3)}, render(F(8.0))},
      {"pow", {I(2)}, "-"},
      {"min", {L({})}, "-"},
      {"min", {I(5)}, "i5"},
      {"max", {L({I(1), I(3), I(2)})}, "i3"},
      {"max", {S("abc"), I(0)}, "i0"},
      {"max", {S("10"), I(10)}, "i10"},
      {"min", {S("10"), I(10)}, render(S("10"))},
      {"min", {S("3"), F(2.5)}, render(F(2.5))},
      {"max", {S("3"), F(2.5)}, render(S("3"))},
      {"max", {I(1), F(NAN)}, render(F(NAN))},
      {"min", {I(1), F(NAN)}, "i1"},
      {"rand", {}, "i1073741823"},
      {"rand", {I(1), I(6)}, "i3"},
      {"mt_rand", {I(-5), I(0)}, "i-2"},
      {"rand", {I(10)}, "i1073741828"},
      {"rand", {I(INT64_MAX), I(INT64_MAX)}, "i9223372036854775807"},
      {"mt_srand", {I(5)}, "N"},
      {"srand", {}, "N"},
  };
  for (const auto& c : kCases) EXPECT_EQ(render(call(c.name, c.args)), c.want) << c.name;
  const auto s = call("sqrt", {I(-1)});
  // Stops the test here if there is no float, since the next line dereferences the pointer.
  ASSERT_TRUE(s && s->is_float());
  // NaN is unequal to itself, so it has to be tested with isnan and not by comparing values.
  EXPECT_TRUE(std::isnan(*s->float_if()));
}

// With a base, intval reads the text of its argument, so the integer 255 in base 16 is 2*256 +
// 5*16 + 5 = 597. "1e3" gives 1 by default but 1000 with base 0. The address filter wants four
// decimal parts of at most 255; it accepts leading zeros and a plus sign, and returns the input
// unchanged. The e-mail filter lets "abc" through.
TEST(Types, Table) {
  struct Case {
    const char* name;
    std::vector<PhpValue> args;
    std::string want;
  } const kCases[] = {
      {"intval", {I(255), I(16)}, "i597"},
      {"intval", {F(1.5), I(16)}, "i0"},
      {"intval", {F(3.99)}, "i3"},
      {"intval", {N()}, "i0"},
      {"intval", {S("1e3")}, "i1"},
      {"intval", {S("1e3"), I(0)}, "i1000"},
      {"intval", {S(" 1f "), I(16)}, "i31"},
      {"intval", {S("-0x10"), I(16)}, "i0"},
      {"intval", {S("-10"), I(16)}, "i-16"},
      {"intval", {S(""), I(16)}, "i0"},
      {"intval", {S("0x1A")}, "i26"},
      {"intval", {S(" 12abc"), I(10)}, "i12"},
      {"intval", {S("ff"), S("16")}, "i255"},
      {"intval", {}, "-"},
      {"strval", {F(1.0)}, render(S("1"))},
      {"strval", {N()}, render(S(""))},
      {"floatval", {S("1.5abc")}, render(F(1.5))},
      {"floatval", {L({I(1)})}, render(F(1.0))},
      {"gettype", {F(1.0)}, render(S("double"))},
      {"gettype", {N()}, render(S("NULL"))},
      {"gettype", {L({})}, render(S("array"))},
      {"is_resource", {S("x")}, "F"},
      {"is_resource", {}, "-"},
      {"is_numeric", {S(" 42 ")}, "T"},
      {"is_numeric", {S("4 2")}, "F"},
      {"is_numeric", {S(".5")}, "T"},
      {"is_numeric", {S("0x1A")}, "T"},
      {"is_numeric", {N()}, "F"},
      {"is_numeric", {B(true)}, "T"},
      {"is_numeric", {S("12abc")}, "F"},
      {"filter_var", {S("192.168.001.010"), I(275)}, render(S("192.168.001.010"))},
      {"filter_var", {S("256.1.1.1"), S("FILTER_VALIDATE_IP")}, "F"},
      {"filter_var", {S("1.2.3"), I(275)}, "F"},
      {"filter_var", {S("1.2.3.4.5"), I(275)}, "F"},
      {"filter_var", {S("::1"), I(275)}, "F"},
      {"filter_var", {S("+1.2.3.4"), I(275)}, render(S("+1.2.3.4"))},
      {"filter_var", {S("-1.2.3.4"), I(275)}, "F"},
      {"filter_var", {S("abc"), S("FILTER_VALIDATE_EMAIL")}, render(S("abc"))},
      {"filter_var", {I(5)}, "i5"},
      {"filter_var", {}, "-"},
      {"extract", {A({{K("a"), I(1)}})}, "-"},
      {"compact", {S("a"), S("b")}, "[]"},
      {"settype", {}, "T"},
      {"is_a", {}, "F"},
  };
  for (const auto& c : kCases) EXPECT_EQ(render(call(c.name, c.args)), c.want) << c.name;
}

// gettype reports object for both kinds, but is_object is true only for the real object, so code
// must not treat the two checks as equivalent.
TEST(Types, ObjectsAndClosuresAreDifferentKinds) {
  const PhpValue object{value::PhpObject("C")};
  const PhpValue closure{value::PhpClosure(nullptr)};
  EXPECT_EQ(render(call("gettype", {object})), render(S("object")));
  EXPECT_EQ(render(call("gettype", {closure})), render(S("object")));
  EXPECT_EQ(render(call("is_object", {object})), "T");
  EXPECT_EQ(render(call("is_object", {closure})), "F");
}

// The rows that agree with the reference interpreter.
TEST(MathTypesOracle, MatchesReferenceInterpreter) {
  // Without an interpreter there is nothing to compare with, so the test is skipped and does not
  // fail.
  if (!php_available()) GTEST_SKIP() << "php not installed";
  struct Case {
    // The call as PHP source. It must spell the same call as name and args, because nothing else
    // ties the two together.
    std::string php;
    const char* name;
    std::vector<PhpValue> args;
  } const kCases[] = {
      {"ceil(4.1)", "ceil", {F(4.1)}},
      {"ceil(-4.9)", "ceil", {F(-4.9)}},
      {"floor(7.999)", "floor", {F(7.999)}},
      {"floor(-0.5)", "floor", {F(-0.5)}},
      {"sqrt(2)", "sqrt", {I(2)}},
      {"sqrt(144)", "sqrt", {I(144)}},
      {"fmod(-7, 3)", "fmod", {I(-7), I(3)}},
      {"fmod(10.5, 3)", "fmod", {F(10.5), I(3)}},
      {"log(8, 2)", "log", {I(8), I(2)}},
      {"log(M_E)", "log", {F(M_E)}},
      {"log(100, 10)", "log", {I(100), I(10)}},
      {"abs(-7)", "abs", {I(-7)}},
      {"abs(-7.5)", "abs", {F(-7.5)}},
      {"abs(0)", "abs", {I(0)}},
      {"pow(2, 10)", "pow", {I(2), I(10)}},
      {"pow(-3, 3)", "pow", {I(-3), I(3)}},
      {"pow(7, 0)", "pow", {I(7), I(0)}},
      {"pow(2, 62)", "pow", {I(2), I(62)}},
      {"pow(10, 18)", "pow", {I(10), I(18)}},
      {"gettype(null)", "gettype", {N()}},
      {"gettype(true)", "gettype", {B(true)}},
      {"gettype(1)", "gettype", {I(1)}},
      {"gettype(1.5)", "gettype", {F(1.5)}},
      {"gettype('s')", "gettype", {S("s")}},
      {"gettype([])", "gettype", {L({})}},
  };
  // The script starts with the shared PHP prelude, and the lines added below print through r,
  // whose output has to match render character for character.
  std::string code = kPhpRender;
  std::string want;
  // Script and expected text grow in step, one output line per call, so one interpreter run covers
  // all rows.
  for (const auto& c : kCases) {
    code += "echo r(" + c.php + "), \"\\n\";\n";
    want += render(call(c.name, c.args)) + "\n";
  }
  // Booleans are left out: here they count as numeric, unlike in the reference.
  const PhpValue samples[] = {N(),        I(0),  I(-3),    F(1.5), S("12"),
                              S("1.5e3"), S(""), S("abc"), L({}),  L({I(1)})};
  // The same values as in samples, written as PHP literals. The two arrays are matched by index,
  // so they need the same length and order.
  const char* php_samples[] = {"null",    "0",  "-3",    "1.5", "'12'",
                               "'1.5e3'", "''", "'abc'", "[]",  "[1]"};
  const char* tests[] = {"is_int",    "is_integer", "is_long", "is_float", "is_double",
                         "is_string", "is_array",   "is_bool", "is_null",  "is_numeric"};
  // Pairs each of the 10 samples with each of the 10 predicates, adding 100 lines. The bound comes
  // from samples, so a shorter php_samples would be read past its end.
  for (std::size_t i = 0; i < std::size(samples); ++i) {
    for (const char* t : tests) {
      code += std::string("echo r(") + t + "(" + php_samples[i] + ")), \"\\n\";\n";
      want += render(call(t, {samples[i]})) + "\n";
    }
  }
  const auto out = run_php(code);
  // Ends the test if the script produced no result, because the comparison below dereferences it.
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, want);
}

}  // namespace
}  // namespace php_vm::builtins
