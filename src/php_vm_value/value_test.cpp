/*
 * Checks the interpreter's value layer against tables of expected results: conversions, operators,
 * array keys, copy-on-write storage, error text and the run budget. One-letter helpers build
 * operands, a loop runs each table row through the call under test, and failure messages print
 * operands in their debug form. Operator results go through same(), which is stricter than PHP
 * equality about kind and the sign of zero. The storage tests copy a handle, write through one
 * copy and then look at both. Budget tests install a ScopedRunBudget first, because the charges
 * they read live in state reached through run_budget().
 */
#include "php_vm_value/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace php_vm::value {
namespace {

PhpValue S(std::string_view s) { return PhpValue::from_bytes(s); }
PhpValue I(int64_t i) { return PhpValue::from_int(i); }
PhpValue F(double d) { return PhpValue::from_float(d); }
PhpValue B(bool b) { return PhpValue::from_bool(b); }
PhpValue N() { return PhpValue(); }
// Pushing without a key numbers the items from 0, so A({I(1)}) is the array 0 => 1. The returned
// PhpArray converts implicitly to PhpValue.
PhpValue A(std::initializer_list<PhpValue> items) {
  PhpArray a;
  for (const auto& v : items) a.as_mut_map().push(v);
  return a;
}
// Creates a new object per call, so a row holding Obj() twice compares two distinct instances of
// the same class.
PhpValue Obj() { return PhpObject::create("Foo"); }
const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Same kind and payload; NaN equals NaN here so tables can state NaN results.
bool same(const PhpValue& a, const PhpValue& b) {
  // Kind comes first so that Int 1 and Float 1.0 differ; the tables depend on this to tell 10 / 5
  // = Int 2 from 10 / 4 = Float 2.5. It also guarantees that b holds a float when the next checks
  // dereference float_if().
  if (a.kind() != b.kind()) return false;
  if (a.is_float() && std::isnan(*a.float_if())) return std::isnan(*b.float_if());
  // 0.0 == -0.0 holds in C++, so the sign bit is compared as well; without it the negate(F(0.0))
  // check would pass for either zero.
  if (a.is_float())
    return *a.float_if() == *b.float_if() &&
           std::signbit(*a.float_if()) == std::signbit(*b.float_if());
  // identical() is false for arrays, even for an array and itself, so two arrays match here by
  // kind alone. A test that cares about the elements must inspect them itself.
  return identical(a, b) || (a.is_array() && b.is_array());
}

TEST(ValueConversions, ToBool) {
  struct Case {
    PhpValue v;
    bool want;
  };
  // Among strings just "" and "0" are false; "0.0", "00" and " 0" are true because the text is not
  // read as a number. An array counts by size, so one holding a single null is true.
  const Case cases[] = {
      {N(), false},     {B(true), true},  {I(0), false},   {I(-1), true},      {F(0.0), false},
      {F(-0.0), false}, {F(kNan), false}, {F(0.1), true},  {S(""), false},     {S("0"), false},
      {S("0.0"), true}, {S(" 0"), true},  {S("00"), true}, {S("false"), true}, {A({}), false},
      {A({N()}), true}, {Obj(), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.to_bool(), c.want) << c.v.debug();
}

TEST(ValueConversions, ToInt) {
  struct Case {
    PhpValue v;
    int64_t want;
  };
  // Out-of-range input depends on the source: floats clamp to the nearest int64 limit and NaN
  // gives 0, decimal strings past the range give 0, and hex strings keep their low 64 bits. Text
  // is read up to the first character that does not fit, so "1e3" gives 1. An array gives 0 or 1
  // for empty or not, never its element.
  const Case cases[] = {
      {F(1e19), INT64_MAX},
      {F(-1e19), INT64_MIN},
      {F(kNan), 0},
      {F(-0.5), 0},
      {F(kInf), INT64_MAX},
      {S("  42xyz"), 42},
      {S("0x1A"), 26},
      {S("-0x10"), -16},
      {S("0x"), 0},
      {S("0xFFFFFFFFFFFFFFFF"), -1},
      {S("0x1FFFFFFFFFFFFFFFFF"), -1},  // only the low 64 bits of a long run survive
      {S("-0x8000000000000000"), INT64_MIN},
      {S("99999999999999999999"), 0},
      {S("-9223372036854775808"), INT64_MIN},
      {S("9223372036854775807"), INT64_MAX},
      {S("9223372036854775808"), 0},
      {S("+"), 0},
      {S("-"), 0},
      {S("\v5"), 0},
      {S("12abc"), 12},
      {S("1.9"), 1},
      {S("1e3"), 1},
      {S(" -7 "), -7},
      {A({}), 0},
      {A({I(5)}), 1},
      {Obj(), 1},
      {B(true), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.to_int(), c.want) << c.v.debug();
}

TEST(ValueConversions, ToFloat) {
  struct Case {
    std::string_view s;
    double want;
  };
  // An "e" straight after the digits starts an exponent, and one without digits spoils the whole
  // number: "3eggs" gives 0.0, while "3 eggs" stops at the blank and gives 3.0. The words "inf"
  // and "nan" are not numbers, yet "1e999" overflows to infinity.
  const Case cases[] = {
      {"3eggs", 0.0}, {"3 eggs", 3.0}, {"1e3", 1000.0},    {".5", 0.5},     {"1e999", kInf},
      {"1e", 0.0},    {"1.5e+", 0.0},  {".", 0.0},         {"-.", 0.0},     {"1e5", 100000.0},
      {"-.5x", -0.5}, {"1.", 1.0},     {"1.2.3", 1.2},     {"12abc", 12.0}, {"inf", 0.0},
      {"nan", 0.0},   {"", 0.0},       {"  \t7.25", 7.25}, {"+", 0.0},
  };
  for (const auto& c : cases) EXPECT_EQ(S(c.s).to_float(), c.want) << c.s;
}

TEST(ValueConversions, ToPhpString) {
  struct Case {
    PhpValue v;
    std::string_view want;
  };
  // Floats print the shortest digits that read back as the same double, without an exponent:
  // 1.5e-7 becomes "0.00000015". Negative zero loses its sign and whole floats lose their
  // fraction.
  const Case cases[] = {
      {F(1.0), "1"},
      {F(-0.0), "0"},
      {F(-2.0), "-2"},
      {F(0.1 + 0.2), "0.30000000000000004"},
      {F(0.1), "0.1"},
      {F(1e15), "1000000000000000"},
      {F(1e20), "100000000000000000000"},
      {F(1e-5), "0.00001"},
      {F(1.5e-7), "0.00000015"},
      {F(-1.5), "-1.5"},
      {F(1e15 + 0.5), "1000000000000000.5"},
      {F(kInf), "INF"},
      {F(-kInf), "-INF"},
      {F(kNan), "NAN"},
      {B(true), "1"},
      {B(false), ""},
      {N(), ""},
      {I(INT64_MIN), "-9223372036854775808"},
      {A({I(1)}), "Array"},
      {Obj(), "Foo"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.to_php_string().view(), c.want) << c.v.debug();
  // The exact decimal value of this double is not a 1 followed by zeros, so the expected text
  // shows that the short digits are padded with zeros instead of being expanded exactly.
  EXPECT_EQ(F(1e300).to_php_string().view(), "1" + std::string(300, '0'));
}

TEST(ValueConversions, StringFormOfStringIsShared) {
  PhpValue v = S("payload");
  PhpString s = v.to_php_string();
  // Converting a string to a string must hand back the same buffer, so the conversion costs no
  // copy of the bytes.
  EXPECT_TRUE(s.shares_buffer_with(*v.string_if()));
}

TEST(ValueConversions, ParseNumericString) {
  struct Case {
    std::string_view s;
    std::optional<NumericValue> want;
  };
  auto Ni = [](int64_t i) { return std::optional(NumericValue::from_int(i)); };
  auto Nf = [](double d) { return std::optional(NumericValue::from_float(d)); };
  const std::optional<NumericValue> no;
  // Unlike to_int(), the parser must use up the entire string apart from surrounding blanks, so
  // "12abc" is rejected. Hex takes its sign after the prefix: "0x-1A" is -26 and "-0x1A" is
  // refused. Integers beyond int64 are refused too, not turned into floats, whereas an overflowing
  // exponent form is accepted as infinity.
  const Case cases[] = {
      {" 12 ", Ni(12)},
      {"1e3", Nf(1000.0)},
      {"1.", Nf(1.0)},
      {".5", Nf(0.5)},
      {"99999999999999999999", no},
      {"0x1A", Ni(26)},
      {"0X1a", Ni(26)},
      {"0x-1A", Ni(-26)},
      {"0x", no},
      {"0x-", no},
      {"-0x1A", no},
      {"0xFFFFFFFFFFFFFFFF", no},
      {"inf", no},
      {"nan", no},
      {"", no},
      {"   ", no},
      {"1 2", no},
      {"1_000", no},
      {"12abc", no},
      {"-9223372036854775808", Ni(INT64_MIN)},
      {"+5", Ni(5)},
      {"\v5", no},
      {"1e999", Nf(kInf)},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_numeric_string(c.s), c.want) << c.s;
}

TEST(PhpStringTest, LowercaseLeavesHighBytes) {
  // "@" and "[" sit directly below "A" and above "Z" in ASCII, so they catch a range check that is
  // off by one. Byte 0xC4 is a capital letter in Latin-1 and must still stay as it is.
  PhpString s = PhpString::from_latin1("AbZ\x80\xC4\xFF@[");
  EXPECT_EQ(s.to_ascii_lowercase().view(), "abz\x80\xC4\xFF@[");
}

TEST(PhpStringTest, CopyOnWrite) {
  PhpString a = PhpString::from_latin1("abc");
  PhpString b = a;
  EXPECT_TRUE(a.shares_buffer_with(b));
  // The write gives b a buffer of its own first; a, which shared it until now, keeps "abc".
  // append() below has to separate in the same way.
  b.as_mut_vec()[0] = 'X';
  EXPECT_EQ(a.view(), "abc");
  EXPECT_EQ(b.view(), "Xbc");
  PhpString c = a;
  c.append("def");
  EXPECT_EQ(a.view(), "abc");
  EXPECT_EQ(c.view(), "abcdef");
}

TEST(PhpStringTest, IntoBytesMovesOrCopies) {
  PhpString a = PhpString::create(std::string(100, 'x'));
  PhpString b = a;
  // a still refers to the same bytes here, so b may not carry them off; the size check on a would
  // catch that.
  std::string out = std::move(b).into_bytes();
  EXPECT_EQ(out.size(), 100u);
  EXPECT_EQ(a.size(), 100u);
  EXPECT_EQ(std::move(a).into_bytes(), std::string(100, 'x'));
}

TEST(PhpStringTest, LossyAndDebug) {
  // The literal is split because a \x escape takes every hex digit that follows, and "A" is one:
  // unsplit, it would read as the single escape \xFFA.
  PhpString s = PhpString::from_latin1(
      "\xFF"
      "A");
  // A byte that is not valid UTF-8 turns into U+FFFD, which is the three bytes EF BF BD.
  EXPECT_EQ(s.to_string_lossy(),
            "\xEF\xBF\xBD"
            "A");
  EXPECT_EQ(PhpString::from_latin1("a\"b\n").debug(), "PhpString(\"a\\\"b\\n\")");
  EXPECT_EQ(PhpString::concat(PhpString::from_latin1("ab"), PhpString::from_latin1("cd")).view(),
            "abcd");
}

TEST(PhpArrayTest, CopyOnWrite) {
  PhpArray a;
  a.as_mut_map().push(S("x"));
  PhpArray b = a;
  EXPECT_TRUE(a.shares_storage_with(b));
  // The serial belongs to the storage, not the handle: copies report the same one until a write
  // separates them.
  EXPECT_EQ(a.serial(), b.serial());
  b.as_mut_map().push(S("y"));
  EXPECT_EQ(a.size(), 1u);
  EXPECT_EQ(b.size(), 2u);
  EXPECT_NE(a.serial(), b.serial());
  // Nested arrays stay shared until written.
  PhpArray outer;
  outer.as_mut_map().push(a);
  PhpArray outer2 = outer;
  // Two separations happen in this line: the outer as_mut_map() gives outer2 its own list, whose
  // element still shares storage with the inner array of outer, and the inner as_mut_map() then
  // splits that one. Skipping either step would let the push show through outer.
  outer2.as_mut_map().nth(0).value.array_if()->as_mut_map().push(I(1));
  EXPECT_EQ(outer.map().nth(0).value.array_if()->size(), 1u);
  EXPECT_EQ(outer2.map().nth(0).value.array_if()->size(), 2u);
}

TEST(PhpArrayTest, OrderKeysAndNextIndex) {
  ArrayMap m;
  m.set(PhpArrayKey(int64_t{5}), S("a"));
  EXPECT_EQ(m.next_index(), 6);
  m.set(PhpArrayKey::from_bytes("k"), S("b"));
  m.set(PhpArrayKey(int64_t{5}), S("c"));  // replaced in place
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.nth(0).value.string_if()->view(), "c");
  // ArrayMap takes keys as given; turning "5" into 5 is the job of php_value_to_array_key(), which
  // callers apply beforehand.
  EXPECT_FALSE(m.contains(PhpArrayKey::from_bytes("5")));  // "5" and 5 are different keys
  m.erase(PhpArrayKey(int64_t{5}));
  // With key 5 gone just "k" remains, so the next index drops from 6 back to 0: it follows the
  // integer keys present, not the highest ever used. It does not go below 0 for negative keys, so
  // -5 also yields 0, and after INT64_MAX it wraps to INT64_MIN.
  EXPECT_EQ(m.next_index(), 0);
  m.set(PhpArrayKey(int64_t{-5}), N());
  EXPECT_EQ(m.next_index(), 0);
  m.set(PhpArrayKey(INT64_MAX), N());
  EXPECT_EQ(m.next_index(), INT64_MIN);
}

TEST(PhpArrayTest, LargeMapWithRemovalsKeepsOrder) {
  ArrayMap m;
  for (int64_t i = 0; i < 1000; ++i) m.set(PhpArrayKey(i), I(i));
  for (int64_t i = 0; i < 1000; i += 2) ASSERT_TRUE(m.erase(PhpArrayKey(i)));
  ASSERT_EQ(m.size(), 500u);
  int64_t expect = 1;
  for (const auto& e : m) {
    EXPECT_EQ(e.key.as_int(), expect);
    expect += 2;
  }
  // Positions count live entries, not the gaps left by erase: the odd keys remain, so position 10
  // holds 2 * 10 + 1 = 21. position_of() must give the inverse.
  EXPECT_EQ(m.nth(10).key.as_int(), 21);
  EXPECT_EQ(*m.position_of(PhpArrayKey(int64_t{21})), 10u);
  EXPECT_TRUE(m.find(PhpArrayKey(int64_t{999})));
  EXPECT_FALSE(m.find(PhpArrayKey(int64_t{998})));
  EXPECT_EQ(m.next_index(), 1000);
}

TEST(PhpArrayTest, DeepNestingReleasesWithoutRecursion) {
  PhpValue v = A({});
  // Each round wraps the previous value in a new one-element array, which ends up as the sole
  // owner of the level below. Dropping the outermost handle therefore frees 200000 levels in one
  // go.
  for (int i = 0; i < 200000; ++i) v = A({v});
  v = PhpValue();  // must not overflow the stack
  SUCCEED();
}

// Objects are copied as values here, unlike in PHP itself, where two variables can refer to one
// instance. Writing p through b must leave a's p at 1.
TEST(PhpObjectTest, ValueSemantics) {
  PhpObject a("Foo");
  a.set("p", I(1));
  PhpObject b = a;
  b.set("p", I(2));
  EXPECT_EQ(a.get("p")->to_int(), 1);
  EXPECT_EQ(b.get("p")->to_int(), 2);
}

TEST(PhpObjectTest, CopiesKeepTheIdOfTheObjectTheyCameFrom) {
  PhpObject a("Foo");
  PhpObject b = a;
  // Storage separates on write, but the id does not: it travels with every copy, even across a
  // second copy and a changed class name, while each newly built object gets a different one.
  b.set("p", I(2));  // the write gives b storage of its own
  PhpObject c = b;
  c.as_mut_class_name() = "Bar";
  EXPECT_EQ(b.id(), a.id());
  EXPECT_EQ(c.id(), a.id());
  EXPECT_NE(PhpObject("Foo").id(), a.id());
  EXPECT_NE(PhpObject().id(), PhpObject().id());
}

TEST(ValueOperators, Arithmetic) {
  struct Case {
    char op;
    PhpValue l, r, want;
  };
  // Integer + - * wrap in 64 bits instead of turning into floats: 3037000500 squared is just above
  // INT64_MAX and comes out negative. Arrays count as 0, even non-empty ones. Division gives Int
  // when exact and Float otherwise, including INT64_MIN / -1, whose result does not fit. A zero
  // divisor gives false, not an error. For % both sides become integers first, so 5.9 % 3 is 5 % 3
  // = 2, and the sign follows the left side.
  const Case cases[] = {
      {'+', I(1), S("1"), I(2)},
      {'+', S("1.5"), I(1), F(2.5)},
      {'*', S("abc"), I(3), I(0)},
      {'+', A({I(1), I(2)}), I(1), I(1)},
      {'+', A({I(1)}), A({I(2)}), I(0)},
      {'-', N(), I(1), I(-1)},
      {'+', I(INT64_MAX), I(1), I(INT64_MIN)},
      {'-', I(INT64_MIN), I(1), I(INT64_MAX)},
      {'*', I(3037000500), I(3037000500), I(static_cast<int64_t>(9223372037000250000ull))},
      {'*', I(INT64_MIN), I(-1), I(INT64_MIN)},
      {'+', S("12abc"), I(0), I(12)},
      {'+', S("1.5abc"), I(0), F(1.5)},
      {'+', S("1e3abc"), I(0), F(1000.0)},
      {'+', S(" 0x1Azz"), I(0), I(26)},
      {'+', S("0x1Azz"), I(0), F(0.0)},
      {'/', I(10), I(4), F(2.5)},
      {'/', I(10), I(5), I(2)},
      {'/', I(1), I(0), B(false)},
      {'/', I(1), F(0.0), B(false)},
      {'/', I(1), F(-0.0), B(false)},
      {'/', I(1), S("abc"), B(false)},
      {'/', I(INT64_MIN), I(-1), F(9223372036854775808.0)},
      {'/', I(7), I(2), F(3.5)},
      {'/', I(1), F(kNan), F(kNan)},
      {'%', I(5), I(0), B(false)},
      {'%', I(5), N(), B(false)},
      {'%', I(5), S("x"), B(false)},
      {'%', I(-5), I(3), I(-2)},
      {'%', I(-7), I(3), I(-1)},
      {'%', I(7), I(-3), I(1)},
      {'%', F(5.9), I(3), I(2)},
      {'%', I(INT64_MIN), I(-1), I(0)},
      {'%', F(1e30), I(7), I(INT64_MAX % 7)},
  };
  for (const auto& c : cases) {
    PhpValue got;
    switch (c.op) {
      case '+':
        got = PhpValue::add(c.l, c.r);
        break;
      case '-':
        got = PhpValue::sub(c.l, c.r);
        break;
      case '*':
        got = PhpValue::mul(c.l, c.r);
        break;
      case '/':
        got = PhpValue::div(c.l, c.r);
        break;
      case '%':
        got = PhpValue::modulo(c.l, c.r);
        break;
    }
    EXPECT_TRUE(same(got, c.want))
        << c.l.debug() << ' ' << c.op << ' ' << c.r.debug() << " = " << got.debug();
  }
}

TEST(ValueOperators, Power) {
  struct Case {
    PhpValue l, r, want;
  };
  // Unlike *, an integer power that leaves the int64 range becomes a float: 2 ** 62 stays Int, 2
  // ** 63 does not. A negative exponent gives a float, and a float base keeps the result a float
  // even when it is whole.
  const Case cases[] = {
      {I(2), I(10), I(1024)},
      {I(2), I(62), I(int64_t{1} << 62)},
      {I(2), I(63), F(9223372036854775808.0)},
      {I(-2), I(3), I(-8)},
      {I(2), I(-1), F(0.5)},
      {I(0), I(0), I(1)},
      {F(2.0), I(2), F(4.0)},
      {S("3"), S("2"), I(9)},
      {I(10), I(100), F(1e100)},
  };
  for (const auto& c : cases) {
    PhpValue got = PhpValue::pow(c.l, c.r);
    EXPECT_TRUE(same(got, c.want)) << c.l.debug() << " ** " << c.r.debug() << " = " << got.debug();
  }
}

TEST(ValueOperators, XorAndConcat) {
  // Two strings are combined byte by byte: 0x61 ^ 0x20 = 0x41 turns "a" into "A". The result has
  // the length of the shorter operand, so the next check expects one zero byte, given with an
  // explicit length because a plain literal would end there.
  EXPECT_EQ(PhpValue::bitwise_xor(S("ab"), S("  ")).string_if()->view(), "AB");
  EXPECT_EQ(PhpValue::bitwise_xor(S("abc"), S("a")).string_if()->view(), std::string_view("\0", 1));
  EXPECT_EQ(PhpValue::bitwise_xor(S(""), S("a")).string_if()->view(), "");
  // One integer operand is enough to make the operation numeric: 5 ^ 3 is 101 ^ 011 = 110, or 6.
  EXPECT_TRUE(same(PhpValue::bitwise_xor(I(5), S("3")), I(6)));
  EXPECT_EQ(PhpValue::concat(S("a"), F(2.5)).string_if()->view(), "a2.5");
  EXPECT_EQ(PhpValue::concat(N(), B(true)).string_if()->view(), "1");
}

TEST(ValueOperators, LooseEquality) {
  struct Case {
    PhpValue a, b;
    bool want;
  };
  // The other operand decides how a string is read: against an int "1.5" becomes 1, against a
  // float "1.5xyz" becomes 1.5. Two numeric strings compare as floats, so 9223372036854775807 and
  // ...806 both round to 2^63 and are equal. Null equals "" but not "0".
  const Case cases[] = {
      {I(0), S("a"), true},
      {S("1"), S("01"), true},
      {S("10"), S("1e1"), true},
      {S("abc"), I(0), true},
      {N(), S("0"), false},
      {N(), S(""), true},
      {N(), A({}), true},
      {A({}), B(false), true},
      {A({I(1)}), A({I(1)}), false},
      {A({}), A({}), true},
      {S("9223372036854775807"), S("9223372036854775806"), true},
      {F(kNan), F(kNan), false},
      {I(1), S("1abc"), true},
      {I(1), S("1.5"), true},
      {S(" 1"), S("1 "), true},
      {S("abc"), S("ABC"), false},
      {F(1.5), S("1.5xyz"), true},
      {I(1), F(1.0), true},
      {N(), B(false), true},
      {N(), I(0), true},
      {N(), F(0.0), true},
      {N(), Obj(), false},
      {B(true), Obj(), true},
      {B(false), S("0"), true},
      {I(0), A({}), true},
      {F(0.0), A({}), true},
      {S(""), A({}), false},
      {Obj(), Obj(), false},
      {I(1), Obj(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PhpValue::eq_loose(c.a, c.b), c.want) << c.a.debug() << " == " << c.b.debug();
    // The swapped call checks symmetry, since the result must not depend on which side holds the
    // string, null or array.
    EXPECT_EQ(PhpValue::eq_loose(c.b, c.a), c.want) << c.b.debug() << " == " << c.a.debug();
  }
}

TEST(ValueOperators, Identity) {
  PhpValue arr = A({});
  EXPECT_FALSE(identical(arr, arr));
  EXPECT_FALSE(identical(I(1), F(1.0)));
  EXPECT_TRUE(identical(S("a"), S("a")));
  EXPECT_FALSE(identical(F(kNan), F(kNan)));
  // Zeros of either sign are identical to PHP code, which is why same() looks at the sign bit
  // separately.
  EXPECT_TRUE(identical(F(0.0), F(-0.0)));
  EXPECT_TRUE(identical(N(), N()));
  EXPECT_FALSE(identical(Obj(), Obj()));
}

TEST(ValueOperators, LessThan) {
  struct Case {
    PhpValue l, r;
    bool want;
  };
  // Two numeric strings compare as numbers, so "10" is not below "9"; once one side is not numeric
  // the bytes decide, and "1" sorts before "9" in "9a". Bytes compare unsigned: as a signed char
  // 0x80 would be negative and sort below "a". NaN is not less than anything, nor anything less
  // than it.
  const Case cases[] = {
      {S("10"), S("9"), false},  {S("10"), S("9a"), true},      {N(), I(0), true},
      {S("abc"), I(1), false},   {A({I(1)}), A({I(2)}), false}, {I(1), I(2), true},
      {F(kNan), I(1), false},    {I(1), F(kNan), false},        {S("\x80"), S("a"), false},
      {S("ab"), S("abc"), true}, {B(false), B(true), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PhpValue::less_than(c.l, c.r), c.want) << c.l.debug() << " < " << c.r.debug();
  }
}

TEST(ValueOperators, UnaryShiftAndCast) {
  // The positive counterpart of INT64_MIN does not fit in int64, so negation wraps back to the
  // same value.
  EXPECT_TRUE(same(negate(I(INT64_MIN)), I(INT64_MIN)));
  // Unary minus and plus read a string as an integer, giving -1 here, whereas binary + keeps the
  // fraction of "1.5".
  EXPECT_TRUE(same(negate(S("1.5")), I(-1)));
  EXPECT_TRUE(same(negate(S("abc")), I(0)));
  EXPECT_TRUE(same(negate(B(true)), I(-1)));
  EXPECT_TRUE(same(negate(F(0.0)), F(-0.0)));
  EXPECT_EQ(bitwise_not(S("A")).string_if()->view(), "\xBE");
  EXPECT_TRUE(same(bitwise_not(I(5)), I(-6)));
  EXPECT_TRUE(same(bitwise_not(F(1.7)), I(-2)));
  EXPECT_TRUE(same(bitwise_not(N()), I(-1)));
  EXPECT_TRUE(same(unary_plus(S("12abc")), I(12)));
  EXPECT_TRUE(same(unary_plus(S("1.5")), I(1)));
  EXPECT_TRUE(same(unary_plus(F(1.5)), F(1.5)));
  EXPECT_EQ(shift_left(1, 3), 8);
  EXPECT_EQ(shift_right(-8, 1), -4);
  // Shift counts are reduced modulo 64, where C++ leaves such shifts undefined: 64 acts as 0, 65
  // as 1, -1 as 63 and 70 as 6, so -1 shifted by 70 is -64.
  EXPECT_EQ(shift_left(1, 64), 1);
  EXPECT_EQ(shift_left(1, 65), 2);
  EXPECT_EQ(shift_left(1, 63), INT64_MIN);
  EXPECT_EQ(shift_left(1, -1), INT64_MIN);
  EXPECT_EQ(shift_left(-1, 70), -64);
  PhpValue arr = cast_to_array(N());
  // Must stop the test on failure, because the next line dereferences array_if().
  ASSERT_TRUE(arr.is_array());
  EXPECT_EQ(arr.array_if()->size(), 1u);
  PhpValue orig = A({I(1), I(2)});
  EXPECT_TRUE(cast_to_array(orig).array_if()->shares_storage_with(*orig.array_if()));
}

TEST(ArrayKeys, Normalisation) {
  struct Case {
    PhpValue v;
    PhpArrayKey want;
  };
  // A string becomes an integer key just when its text, blanks aside, is the plain decimal form of
  // an int64. A leading zero, a plus sign, "-0" or a value out of range keeps it a string. An
  // object maps to "Object", not to its class name as in to_php_string().
  const Case cases[] = {
      {S("12"), int64_t{12}},
      {S("-3"), int64_t{-3}},
      {S(" 12 "), int64_t{12}},
      {S(" 7 "), int64_t{7}},
      {S("012"), PhpArrayKey::from_bytes("012")},
      {S("07"), PhpArrayKey::from_bytes("07")},
      {S("+5"), PhpArrayKey::from_bytes("+5")},
      {S("-0"), PhpArrayKey::from_bytes("-0")},
      {S("1.5"), PhpArrayKey::from_bytes("1.5")},
      {S("1e3"), PhpArrayKey::from_bytes("1e3")},
      {S("9223372036854775808"), PhpArrayKey::from_bytes("9223372036854775808")},
      {S("-"), PhpArrayKey::from_bytes("-")},
      {S("\v1"), PhpArrayKey::from_bytes("\v1")},
      {N(), PhpArrayKey::from_bytes("")},
      {B(true), int64_t{1}},
      {F(1.9), int64_t{1}},
      {F(kNan), int64_t{0}},
      {F(1e30), INT64_MAX},
      {A({}), PhpArrayKey::from_bytes("Array")},
      {Obj(), PhpArrayKey::from_bytes("Object")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(php_value_to_array_key(c.v), c.want) << c.v.debug();
  }
  // A key that stays a string keeps its blanks.
  EXPECT_EQ(php_value_to_array_key(S(" 012 ")).as_string().view(), " 012 ");
}

TEST(ArrayKeys, ElementReadsAndStringOffsets) {
  PhpValue s = S("abc");
  EXPECT_EQ(array_access(s, I(5)).string_if()->view(), "");
  // A negative offset counts from the end: -1 + 3 = 2 selects "c", while -4 + 3 = -1 is outside
  // and reads as an empty string, like offset 5.
  EXPECT_EQ(array_access(s, I(-1)).string_if()->view(), "c");
  EXPECT_EQ(array_access(s, I(-4)).string_if()->view(), "");
  EXPECT_EQ(array_access(s, S("1x")).string_if()->view(), "b");
  EXPECT_TRUE(array_access(I(5), I(0)).is_null());
  PhpArray a;
  a.as_mut_map().set(PhpArrayKey(int64_t{7}), S("seven"));
  EXPECT_EQ(array_access(a, S("7")).string_if()->view(), "seven");
  EXPECT_TRUE(array_access(a, S("07")).is_null());

  struct W {
    PhpValue key;
    PhpValue value;
    std::string_view want;
  };
  // One byte is replaced, taken from the front of the value's string form, so "XYZ" writes "X" and
  // 9 writes "9". An empty value writes a zero byte. Offsets outside the string leave it
  // unchanged; it is not padded to reach them.
  const W writes[] = {
      {I(1), S("XYZ"), "aXc"},
      {I(-1), S("z"), "abz"},
      {I(10), S("q"), "abc"},
      {I(-10), S("q"), "abc"},
      {I(0), S(""), std::string_view("\0bc", 3)},
      {B(true), I(9), "a9c"},
  };
  for (const auto& w : writes) {
    PhpString str = PhpString::from_latin1("abc");
    // Shares the buffer with str, so the write below must separate the two before changing a byte.
    PhpString other = str;
    write_string_offset(str, w.key, w.value);
    EXPECT_EQ(str.view(), w.want) << w.key.debug();
    EXPECT_EQ(other.view(), "abc");
  }
}

TEST(VmErrorTest, DisplayAndDebug) {
  EXPECT_EQ(VmError::array_size_limit(10001).to_string(),
            "array size limit exceeded (10001 entries)");
  EXPECT_EQ(VmError::timeout().to_string(), "wall-clock timeout exceeded");
  // A zero limit is still printed: the text is chosen by kind, not by whether the number is set.
  EXPECT_EQ(VmError::instruction_limit(0).to_string(), "instruction limit exceeded (0)");
  EXPECT_EQ(VmError::runtime_error("x").debug(), "RuntimeError(\"x\")");
}

TEST(RunBudgetTest, ChargesGrowthAndFailsPastLimit) {
  ScopedRunBudget budget(1024, 10, 64 * 1024);
  EXPECT_TRUE(check_memory().has_value());
  {
    // 102400 bytes against a limit of 65536: creating the string succeeds, and the overrun shows
    // up at the next check_memory().
    PhpString big = PhpString::create(std::string(100 * 1024, 'x'));
    auto r = check_memory();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), VmError::memory_limit(64 * 1024));
  }
  // Released values credit their bytes back; the exceeded mark stays for the run.
  EXPECT_LT(run_budget().memory_used, size_t{1024});
  EXPECT_FALSE(check_memory().has_value());
  // The two size errors carry different numbers: the string error names the limit, 1024, and the
  // array error names the requested size, 11. A size equal to the limit passes.
  EXPECT_EQ(check_string_size(1025).error(), VmError::string_size_limit(1024));
  EXPECT_TRUE(check_string_size(1024).has_value());
  EXPECT_EQ(check_array_size(11).error(), VmError::array_size_limit(11));
}

TEST(RunBudgetTest, AppendAndArrayGrowthAreCharged) {
  ScopedRunBudget budget(1 << 20, 1 << 20, 1 << 30);
  // Charges are measured from this baseline. The lower bounds leave room for spare capacity: 1000
  // appends of 10 bytes must cost at least 10000, and 1000 array entries at least 32 bytes each on
  // top.
  size_t start = run_budget().memory_used;
  PhpString s;
  for (int i = 0; i < 1000; ++i) s.append("0123456789");
  EXPECT_GE(run_budget().memory_used - start, size_t{10000});
  PhpArray a;
  for (int i = 0; i < 1000; ++i) a.as_mut_map().push(I(i));
  a.as_mut_map();  // brings the charge up to date
  EXPECT_GE(run_budget().memory_used - start, size_t{10000 + 1000 * 32});
}

TEST(RunBudgetTest, ObjectPropertiesAreCharged) {
  ScopedRunBudget budget(1 << 20, 1 << 20, 1 << 30);
  size_t start = run_budget().memory_used;
  {
    PhpObject o("Foo");
    for (int i = 0; i < 1000; ++i) o.set(std::to_string(i) + "p", I(i));
    EXPECT_GE(run_budget().memory_used - start, size_t{1000 * 64});
    PhpObject copy = o;
    // The first write to the copy duplicates all the properties, so the charge must reach at least
    // twice 64000 bytes.
    copy.set("extra", I(1));  // the copy is charged on its own
    EXPECT_GE(run_budget().memory_used - start, size_t{2000 * 64});
  }
  // Both objects are gone, so the charge must be back at the baseline. The totals are compared
  // directly because an unsigned difference would wrap if usage ended below start.
  EXPECT_LE(run_budget().memory_used, start);
}

TEST(DebugForm, Values) {
  EXPECT_EQ(I(7).debug(), "Int(7)");
  EXPECT_EQ(N().debug(), "Null");
  // The debug form keeps ".0" where to_php_string() gives "1", so a failure message shows whether
  // a value was Int or Float.
  EXPECT_EQ(F(1.0).debug(), "Float(1.0)");
  EXPECT_EQ(S("abc").debug(), "String(PhpString(\"abc\"))");
  EXPECT_EQ(A({I(1)}).debug(), "Array(PhpArray({Int(0): Int(1)}))");
}

}  // namespace
}  // namespace php_vm::value
