/*
 * Calls the builtins that make new arrays by name and compares each answer, rendered as text, with
 * an expected text. In those texts "F" is PHP false, "[]" is an empty array and "-" means the
 * builtin gave no result at all, so a refusal and a false answer stay distinct. Tables of small
 * calls cover the key and order rules, and one test compares with an installed PHP. Tests of
 * limits create a run budget or deadline object before the call, because the limit applies while
 * that object lives.
 */
#include <gtest/gtest.h>

#include "php_vm_builtins/data_testing.hpp"
#include "php_vm_builtins/php_oracle_testing.hpp"
#include "php_vm_builtins_hooks/deadline.hpp"
#include "php_vm_value/run_budget.hpp"

namespace php_vm::builtins {
namespace {

using namespace testing;
using namespace data_testing;

std::string run(const char* name, std::vector<PhpValue> args) {
  return render(call(name, std::move(args)));
}

// Keys are tested as closely as values. In the first array_merge row the integer keys 5 and 9 are
// renumbered to 0 and 1, while "k" keeps its name and its place between them. In the array_combine
// row with five keys from "5" to "1", true and "1" both become key 1, so "e" replaces "c" but
// stays in third position.
TEST(ArrayBuild, KeyAndOrderRules) {
  struct Case {
    const char* name;
    std::vector<PhpValue> args;
    std::string want;
  } const kCases[] = {
      {"array_keys", {A({{K("a"), I(1)}, {K(5), I(2)}}), I(2)}, render(L({S("a"), I(5)}))},
      {"array_keys", {S("x")}, "-"},
      {"array_values", {A({{K("a"), I(1)}, {K(5), I(2)}})}, render(L({I(1), I(2)}))},
      {"array_merge",
       {A({{K(5), S("a")}}), S("x"), A({{K("k"), S("b")}, {K(9), S("c")}})},
       render(A({{K(0), S("a")}, {K("k"), S("b")}, {K(1), S("c")}}))},
      {"array_merge", {}, "[]"},
      {"array_merge",
       {A({{K("k"), I(1)}, {K("j"), I(2)}}), A({{K("k"), I(3)}})},
       render(A({{K("k"), I(3)}, {K("j"), I(2)}}))},
      {"array_merge_recursive",
       {A({{K("k"), S("a")}}), A({{K("k"), S("b")}}), S("x")},
       render(A({{K("k"), L({S("a"), S("b")})}, {K(0), S("x")}}))},
      {"array_merge_recursive",
       {A({{K("k"), L({I(1)})}}), A({{K("k"), I(2)}})},
       render(A({{K("k"), L({I(1), I(2)})}}))},
      {"array_merge_recursive",
       {A({{K("k"), I(1)}}), A({{K("k"), A({{K("z"), I(2)}, {K("y"), I(3)}})}})},
       render(A({{K("k"), L({I(1), I(2), I(3)})}}))},
      {"array_merge_recursive",
       {A({{K("k"), A({{K("a"), I(1)}})}}), A({{K("k"), A({{K("a"), I(2)}, {K(7), I(3)}})}})},
       render(A({{K("k"), A({{K("a"), L({I(1), I(2)})}, {K(0), I(3)}})}}))},
      {"array_replace",
       {L({I(1), I(2)}), A({{K(1), S("b")}, {K("n"), S("c")}}), S("skip")},
       render(A({{K(0), I(1)}, {K(1), S("b")}, {K("n"), S("c")}}))},
      {"array_replace", {S("x")}, "[]"},
      {"array_reverse", {A({{K("a"), I(1)}, {K("b"), I(2)}})}, render(L({I(2), I(1)}))},
      {"array_slice", {L({I(1), I(2), I(3), I(4)}), I(-2)}, render(L({I(3), I(4)}))},
      {"array_slice", {L({I(1), I(2), I(3)}), I(1), N()}, "[]"},
      {"array_slice", {A({{K("a"), I(1)}, {K("b"), I(2)}}), I(1)}, render(L({I(2)}))},
      {"array_slice", {L({I(1), I(2), I(3)}), I(-10), I(-1)}, render(L({I(1), I(2)}))},
      {"array_slice", {L({I(1)})}, "-"},
      {"array_splice", {L({I(1), I(2), I(3), I(4)}), I(1), I(2)}, render(L({I(2), I(3)}))},
      {"array_splice", {L({I(1), I(2), I(3), I(4)}), I(-1), I(2)}, "[]"},
      {"array_splice", {L({I(1), I(2), I(3), I(4)}), I(1), I(-1)}, render(L({I(2), I(3), I(4)}))},
      {"array_splice", {L({I(1)}), I(0)}, "-"},
      {"array_chunk", {L({I(1), I(2), I(3)}), I(0)}, render(L({L({I(1)}), L({I(2)}), L({I(3)})}))},
      {"array_chunk", {L({I(1), I(2), I(3)}), I(2)}, render(L({L({I(1), I(2)}), L({I(3)})}))},
      {"array_fill", {I(5), I(0), S("x")}, "[]"},
      {"array_fill", {I(5), I(-1), S("x")}, "-"},
      {"array_fill", {I(-3), I(2), S("x")}, render(A({{K(-3), S("x")}, {K(-2), S("x")}}))},
      {"array_fill", {I(INT64_MAX), I(2), S("x")}, "F"},
      {"array_fill_keys", {L({I(1), I(2)}), I(0)}, render(A({{K(1), I(0)}, {K(2), I(0)}}))},
      {"array_fill_keys",
       {L({S("3"), S("07"), F(1.5), B(true), I(1), N()}), S("v")},
       render(A({{K(3), S("v")},
                 {K("07"), S("v")},
                 {K("1.5"), S("v")},
                 {K(1), S("v")},
                 {K(""), S("v")}}))},
      {"array_fill_keys", {L({S("a"), S("a")})}, render(A({{K("a"), N()}}))},
      {"array_fill_keys", {}, "[]"},
      {"array_pad", {L({I(1), I(2)}), I(-4), I(0)}, render(L({I(0), I(0), I(1), I(2)}))},
      {"array_pad", {L({I(1), I(2)}), I(4)}, render(L({I(1), I(2), N(), N()}))},
      {"array_pad", {L({I(1), I(2)}), I(1), I(0)}, render(L({I(1), I(2)}))},
      {"array_pad", {L({I(1)})}, "-"},
      {"array_pad", {S("x"), I(3)}, "[]"},
      {"array_combine",
       {L({S("a"), S("b"), S("c")}), L({I(1), I(2)})},
       render(A({{K("a"), I(1)}, {K("b"), I(2)}}))},
      {"array_combine",
       {L({F(1.5), N(), I(3), S("a"), S("a")}), L({I(1), I(2), I(3), I(4), I(5)})},
       render(A({{K("1.5"), I(1)}, {K(""), I(2)}, {K(3), I(3)}, {K("a"), I(5)}}))},
      {"array_combine",
       {L({S("5"), S("-3"), B(true), F(2.0), S("1")}), L({S("a"), S("b"), S("c"), S("d"), S("e")})},
       render(A({{K(5), S("a")}, {K(-3), S("b")}, {K(1), S("e")}, {K(2), S("d")}}))},
      {"array_combine", {L({}), S("x")}, "-"},
      {"array_flip",
       {A({{K(1), S("x")}, {K(2), S("x")}, {K(3), F(1.5)}})},
       render(A({{K("x"), I(2)}}))},
      {"array_flip", {L({S("5"), I(5)})}, render(A({{K(5), I(1)}}))},
      {"array_flip", {L({S("10"), S("20")})}, render(A({{K(10), I(0)}, {K(20), I(1)}}))},
      {"array_flip",
       {L({S("-0"), S("007"), S("9223372036854775808"), S("-5")})},
       render(A(
           {{K("-0"), I(0)}, {K("007"), I(1)}, {K("9223372036854775808"), I(2)}, {K(-5), I(3)}}))},
      {"array_column",
       {L({A({{K("id"), I(3)}}), S("row"), A({{K("id"), I(4)}})}), S("id")},
       render(L({I(3), I(4)}))},
      {"array_column", {L({A({{K(1), I(3)}})}), S("1")}, render(L({I(3)}))},
      {"array_column", {L({A({{K("01"), I(3)}})}), S("01")}, render(L({I(3)}))},
      {"array_column", {L({A({{K(1), I(3)}})}), F(1.0)}, "[]"},
      {"array_column", {L({})}, "-"},
  };
  // A start of INT64_MAX with a count of 2 would need a key one past the largest integer, so that
  // array_fill row expects false, not a wrapped key.
  for (const auto& c : kCases) EXPECT_EQ(run(c.name, c.args), c.want) << c.name;
}

// Tables built from values must be read back by index as PHP reads them: a numeric string
// that names an integer becomes that integer key.
TEST(ArrayBuildOracle, KeysMadeFromValuesMatchReference) {
  if (!php_available()) GTEST_SKIP() << "php not installed";
  struct Case {
    // PHP source for the same call that name and args describe. The two must be edited together,
    // or the row compares different calls.
    std::string php;
    const char* name;
    std::vector<PhpValue> args;
  } const kCases[] = {
      {"array_flip(['10', '20', 'x', '010', '7'])",
       "array_flip",
       {L({S("10"), S("20"), S("x"), S("010"), S("7")})}},
      {"array_fill_keys([1, '2', '07', 1.5, true, null, -4], 'v')",
       "array_fill_keys",
       {L({I(1), S("2"), S("07"), F(1.5), B(true), N(), I(-4)}), S("v")}},
      {"array_combine(['5', 'a', '-3', 2.0, '1e1'], [1, 2, 3, 4, 5])",
       "array_combine",
       {L({S("5"), S("a"), S("-3"), F(2.0), S("1e1")}), L({I(1), I(2), I(3), I(4), I(5)})}},
      {"array_count_values(['1', 1, 'a', '01', '1'])",
       "array_count_values",
       {L({S("1"), I(1), S("a"), S("01"), S("1")})}},
      {"array_key_exists('1', [1 => 'a'])", "array_key_exists", {S("1"), A({{K(1), S("a")}})}},
      {"array_key_exists('01', [1 => 'a'])", "array_key_exists", {S("01"), A({{K(1), S("a")}})}},
      {"array_column([[1 => 'x'], [1 => 'y']], '1')",
       "array_column",
       {L({A({{K(1), S("x")}}), A({{K(1), S("y")}})}), S("1")}},
  };
  std::string code = kPhpRender;
  std::string want;
  for (const auto& c : kCases) {
    // Both sides get one line per row in the same order, so a single PHP process answers the whole
    // table.
    code += "echo r(" + c.php + "), \"\\n\";\n";
    want += render(call(c.name, c.args)) + "\n";
  }
  const auto out = run_php(code);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, want);
}

TEST(ArrayBuild, ArrayReplaceSharesItsBaseUntilWritten) {
  const PhpValue base = L({I(1)});
  const auto r = call("array_replace", {base});
  ASSERT_TRUE(r && r->is_array());
  // With one argument there is nothing to write over the base, so the result must keep its storage
  // instead of copying it.
  EXPECT_TRUE(r->array_if()->shares_storage_with(*base.array_if()));
  EXPECT_EQ(render(call("array_pad", {base, I(1)})), render(base));
}

// Numeric ranges follow the sign of the step: 5 to 1 is empty with the default step and has five
// items with -1. Character ranges take their direction from the two ends, and a step of 257 acts
// as 1, its low byte, while 256 gives an empty array. "a" to "ab" is not a pair of single
// characters, so both ends count as the number 0.
TEST(Range, NumericAndCharacterRanges) {
  struct Case {
    std::vector<PhpValue> args;
    std::string want;
  } const kCases[] = {
      {{I(0), I(10), I(5)}, render(L({I(0), I(5), I(10)}))},
      {{I(5), I(1)}, "[]"},
      {{I(5), I(1), I(-1)}, render(L({I(5), I(4), I(3), I(2), I(1)}))},
      {{I(1), I(5), I(-1)}, "[]"},
      {{I(1), I(3), I(0)}, "-"},
      {{I(1)}, "-"},
      {{I(1), I(3), N()}, "-"},
      {{S("a"), S("e")}, render(L({S("a"), S("b"), S("c"), S("d"), S("e")}))},
      {{S("e"), S("a"), I(2)}, render(L({S("e"), S("c"), S("a")}))},
      {{S("a"), S("e"), I(2)}, render(L({S("a"), S("c"), S("e")}))},
      {{S("a"), S("c"), I(256)}, "[]"},
      {{S("a"), S("c"), I(257)}, render(L({S("a"), S("b"), S("c")}))},
      {{S("a"), S("ab")}, render(L({I(0)}))},
      {{S("\xfd"), S("\xff"), I(2)}, render(L({S("\xfd"), S("\xff")}))},
      {{I(INT64_MAX - 1), I(INT64_MAX), I(5)}, render(L({I(INT64_MAX - 1)}))},
  };
  // The last two rows end at the top of their type. A step past 0xff would leave the byte, and
  // INT64_MAX - 1 plus 5 would overflow, so the walk has to stop without wrapping.
  for (const auto& c : kCases) EXPECT_EQ(render(call("range", c.args)), c.want);
}

TEST(Range, StopsAtItsCapOrTheRunLimit) {
  // 0 to 1000000 would be 1000001 items. The result is cut to 100000, so the last index is 99999.
  const auto big = call("range", {I(0), I(1000000)});
  ASSERT_TRUE(big && big->is_array());
  ASSERT_EQ(big->array_if()->size(), 100000u);
  EXPECT_EQ(render(big->array_if()->map().nth(99999).value), "i99999");
  // From here to the end of the test an array may hold 10000 elements. The same call now gives
  // false, not a shorter list, while exactly 10000 items still pass.
  value::ScopedRunBudget budget(1 << 20, 10000, SIZE_MAX);
  EXPECT_EQ(render(call("range", {I(0), I(1000000)})), "F");
  const auto fits = call("range", {I(1), I(10000)});
  ASSERT_TRUE(fits && fits->is_array());
  EXPECT_EQ(fits->array_if()->size(), 10000u);
}

TEST(Range, PassedDeadlineIsNotHandled) {
  // Eleven items are far below the size limits, so the deadline, already a second in the past, is
  // what leaves the call without a result.
  ScopedVmDeadline deadline(VmClock::now() - std::chrono::seconds(1));
  EXPECT_EQ(render(call("range", {I(0), I(10)})), "-");
}

TEST(ArrayBuild, BombsGiveFalseQuickly) {
  value::ScopedRunBudget budget(1 << 20, 10000, SIZE_MAX);
  EXPECT_EQ(render(call("array_fill", {I(0), F(1e12), I(1)})), "F");
  EXPECT_EQ(render(call("array_fill", {I(0), I(10001), I(1)})), "F");
  // INT64_MIN has no positive counterpart in 64 bits, so plain negation would overflow. The pad
  // size must still be seen as too large.
  EXPECT_EQ(render(call("array_pad", {L({}), I(INT64_MIN), I(1)})), "F");
  EXPECT_EQ(render(call("array_pad", {L({}), I(-10001), I(1)})), "F");
  const auto ok = call("array_fill", {I(0), I(10000), I(1)});
  ASSERT_TRUE(ok && ok->is_array());
  EXPECT_EQ(ok->array_if()->size(), 10000u);
}

TEST(ArrayBuild, MergeRecursiveStopsAtTheNestingBound) {
  PhpValue deep = S("leaf");
  // Each pass wraps the value so far, which leaves the leaf 400 arrays down. Passing the same
  // value twice puts "k" on both sides at each level, so the merge has to recurse instead of
  // copying one side.
  for (int i = 0; i < 400; ++i) deep = A({{K("k"), deep}});
  EXPECT_EQ(render(call("array_merge_recursive", {deep, deep})), "F");
  // Ten levels merge and 400 do not, so the test only places the bound somewhere between them.
  PhpValue shallow = S("leaf");
  for (int i = 0; i < 10; ++i) shallow = A({{K("k"), shallow}});
  const auto r = call("array_merge_recursive", {shallow, shallow});
  ASSERT_TRUE(r && r->is_array());
}

// One sub-array under two string keys per level: small to hold, but the merge copies every
// path through it (2^40 arrays for forty levels).
PhpValue shared_levels(int levels) {
  // The leaf is a list, so two leaves merge by appending and the result has a length that can be
  // checked.
  PhpValue v = L({S("leaf")});
  // Both keys hold the same storage, so each level adds one array while the number of paths
  // doubles.
  for (int i = 0; i < levels; ++i) v = A({{K("k"), v}, {K("j"), v}});
  return v;
}

TEST(ArrayBuild, MergeRecursiveOfSharedLevelsStopsAtTheRunMemory) {
  const PhpValue wide = shared_levels(40);
  {
    // Each array here has at most two entries, so the 10000-element limit cannot be what stops the
    // merge. The 16 MiB memory limit has to.
    value::ScopedRunBudget budget(1 << 20, 10000, 16u << 20);
    EXPECT_EQ(render(call("array_merge_recursive", {wide, wide})), "F");
  }
  {
    // With memory unlimited, the passed deadline ends the merge instead, and that shows as no
    // result, not as false.
    value::ScopedRunBudget budget(1 << 20, 10000, SIZE_MAX);
    ScopedVmDeadline deadline(VmClock::now() - std::chrono::seconds(1));
    EXPECT_EQ(render(call("array_merge_recursive", {wide, wide})), "-");
  }
  // A few shared levels still merge: 2^4 leaves, each now a list of both leaves.
  value::ScopedRunBudget budget(1 << 20, 10000, 16u << 20);
  const auto r = call("array_merge_recursive", {shared_levels(4), shared_levels(4)});
  ASSERT_TRUE(r && r->is_array());
  const PhpValue* leaf = r->array_if()->map().find(K("k"));
  // The lookup before the loop took the first level, so three more steps reach the list at the
  // fourth. Going through "k" and then "j" checks a path that mixes both keys.
  for (int i = 1; i < 4 && leaf != nullptr; ++i) leaf = leaf->array_if()->map().find(K("j"));
  ASSERT_TRUE(leaf != nullptr && leaf->is_array());
  EXPECT_EQ(leaf->array_if()->size(), 2u);
}

}  // namespace
}  // namespace php_vm::builtins
