/*
 * Pins the thresholds and tie rules of the result choice with small tables of captures built to
 * exact sizes. Many rows come in pairs, one on the limit and one a byte past it, so changing a
 * constant or a strict comparison in the choice should break a row here. The code helper supplies
 * filler that passes the wrapper and marker tests, leaving size, repetition and position to
 * decide.
 */
#include "php_vm/result_choice.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace php_vm {
namespace {

// Real-looking code of exactly `n` bytes.
std::string code(size_t n, char fill = 'a') {
  std::string s = "echo '";
  // The frame takes 8 bytes, so smaller sizes get bare fill characters instead.
  if (n < s.size() + 2) return std::string(n, fill);
  s.append(n - s.size() - 2, fill);
  s.append("';");
  return s;
}

// Copies the borrowed view so that the result can be compared with the table's optional string.
std::optional<std::string> leaf(const std::vector<std::string>& caps) {
  auto r = find_leaf_eval_result(caps);
  if (!r) return std::nullopt;
  return std::string(*r);
}

TEST(FindLeafEvalResult, Table) {
  const std::string unset_short = "unset($a);";
  // 10 + 190 + 1 = 201 bytes, beyond the cleanup limit, so it counts as real code.
  const std::string unset_long = "unset($a);" + std::string(190, ' ') + "x";
  const std::string real = "echo 'real code';";
  const std::string markers = "## ## ## /* */ ## x";  // 5 markers in 19 bytes
  struct Case {
    const char* name;
    std::vector<std::string> caps;
    std::optional<std::string> want;
  };
  // Most rows put the capture to be rejected last, because the scan starts there and must step
  // back to the real code. In the row with the short remainder, leading blanks carry the capture
  // past the length test, while its 3 trimmed bytes are too few for the wrapper test.
  const Case kCases[] = {
      {"none", {}, std::nullopt},
      {"innermost wins",
       {"eval(base64_decode('...'));", "echo 'hello world';"},
       "echo 'hello world';"},
      {"unset under 200 skipped", {real, unset_short}, real},
      {"unset of 200 kept", {real, unset_long}, unset_long},
      {"four repeats skipped, fallback takes the last", {real, real, real, real}, real},
      {"three repeats still a leaf", {"echo 'other one';", real, real, real}, real},
      {"too short everywhere", {"a", "b;"}, std::nullopt},
      {"short ones skipped", {real, "x();"}, real},
      {"wrapper skipped", {real, "  assert('x' . $y);"}, real},
      {"marker-dense skipped", {real, markers}, real},
      {"bare eval( remainder", {real, "   eval("}, real},
      {"remainder under 5 bytes passes", {"          ab;"}, "          ab;"},
      {"fallback ignores wrapper test", {"eval($a . $b);"}, "eval($a . $b);"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(leaf(c.caps), c.want) << c.name;
  }
}

TEST(FindLeafEvalResult, LongestOverrideThresholds) {
  struct Case {
    size_t leaf;
    size_t other;
    bool overrides;
  };
  // Row bounds are exclusive, so leaves of 50, 200, 500 and 1000 already use the next factor. For
  // 50 that is 5 * 50 = 250, which 250 fails and 251 passes. The leaf of 20 tests the floor
  // instead.
  const Case kCases[] = {
      {40, 130, true},                          // > 120 and > 100
      {40, 110, false},                         // not > 120
      {20, 100, false},                         // > 60 but not > 100
      {20, 101, true},     {50, 251, true},     // 5x
      {50, 250, false},    {200, 1601, true},   // 8x
      {200, 1600, false},  {500, 10001, true},  // 20x
      {500, 10000, false}, {1000, 200001, true}, {1000, 200000, false},
  };
  for (const Case& c : kCases) {
    // The longer capture comes first so that the leaf is the last one.
    std::vector<std::string> caps = {code(c.other, 'b'), code(c.leaf)};
    auto got = find_leaf_eval_result(caps);
    // Stops the test before an empty optional is dereferenced.
    ASSERT_TRUE(got);
    // The two sizes differ in every row, so the size alone tells which capture won.
    EXPECT_EQ(got->size(), c.overrides ? c.other : c.leaf) << c.leaf << " vs " << c.other;
  }
}

TEST(FindLeafEvalResult, LongestIgnoresWrappersAndRepeats) {
  const std::string leaf15 = code(15);
  // At 307 bytes this would easily override a leaf of 15, which needs only more than 100, so
  // nothing but the wrapper test keeps it out.
  const std::string wrapper = "eval(" + std::string(300, 'x') + ");";
  // The temporary vector lives until the whole comparison is done, which keeps the returned view
  // valid.
  EXPECT_EQ(*find_leaf_eval_result(std::vector<std::string>{wrapper, leaf15}), leaf15);
  const std::string big = code(300, 'b');
  // Four copies exceed the repeat limit of three; a single copy would override.
  EXPECT_EQ(*find_leaf_eval_result(std::vector<std::string>{big, big, big, big, leaf15}), leaf15);
  // Equally long candidates: the last one wins.
  const std::string big2 = code(300, 'c');
  // Different fill makes the two texts distinct, so neither counts as repeated and the result
  // shows which one won.
  EXPECT_EQ(*find_leaf_eval_result(std::vector<std::string>{big, big2, leaf15}), big2);
}

TEST(FindLeafEvalResult, WrapperPreference) {
  const std::string leaf15 = code(15);
  struct Case {
    std::string prev;
    bool preferred;
  };
  // The row with base6 is 17 bytes long, inside the accepted window, so only the missing quote
  // rejects it.
  const Case kCases[] = {
      {"eval('abcdefghi');", false},  // 18 bytes: not below floor(6 * 15 / 5) = 18
      {"eval('abcdefgh');", true},    // 17
      {"eval('abcdefg');", true},     // 16
      {"eval('abcdef');", false},     // 15: not above 15
      {"eval( 'abcdefg');", true},    // a blank before the quote
      {"eval (\"abcdef\");", true},   // one space before the parenthesis
      {"eval(base6('x'));", false},   // no quote after the parenthesis
  };
  for (const Case& c : kCases) {
    // The wrapper must sit directly before the leaf, the only position the choice examines.
    std::vector<std::string> caps = {c.prev, leaf15};
    EXPECT_EQ(*find_leaf_eval_result(caps), c.preferred ? c.prev : leaf15) << c.prev;
  }
}

TEST(StripOutputEvalWrapper, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Rows whose want equals the input are refusals, which return it with its blanks. "{${eval(}}"
  // has both braces but no ")" left to peel, and the nested call loses only its outermost ")".
  const Case kCases[] = {
      {"{${eval(X)}}", "X"},
      {"  {${ eval ( X ) } }\n", " X "},
      {"{${evalx(X)}}", "{${evalx(X)}}"},
      {"{${EVAL(X)}}", "{${EVAL(X)}}"},
      {"{${eval(X)}", "{${eval(X)}"},
      {"", ""},
      {"   ", "   "},
      {"{${eval(}}", "{${eval(}}"},
      {"{${eval(a(b))}}", "a(b)"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(strip_output_eval_wrapper(c.in), c.want) << c.in;
  }
}

TEST(BestDeobfuscationResult, Table) {
  const std::string leaf100 = code(100);
  const std::string leaf500 = code(500);
  const std::string body1200 = code(1200, 'c');
  const std::string body30 = code(30, 'c');
  struct Case {
    const char* name;
    std::vector<std::string> evals;
    std::vector<std::string> bodies;
    std::string output;
    std::optional<std::string> want;
  };
  // The body of 1200 wins by being over 1000 and over 10 * 100. The stripped output goes in with
  // 23 bytes, enough to be considered, and comes out with 12.
  const Case kCases[] = {
      {"big body beats small leaf", {leaf100}, {body1200}, "", body1200},
      {"leaf of 500 stays", {leaf500}, {body1200}, "", leaf500},
      {"small body loses", {leaf100}, {body30}, "", leaf100},
      {"body alone", {}, {body30}, "", body30},
      {"body under 20 ignored", {}, {"short();"}, "", std::nullopt},
      {"output wrapper stripped", {}, {}, "{${eval(echo 123456;)}}", "echo 123456;"},
      {"output of 20 bytes ignored", {}, {}, std::string(20, 'o'), std::nullopt},
      {"output of 21 bytes taken", {}, {}, std::string(21, 'o'), std::string(21, 'o')},
      {"leaf before output", {leaf100}, {}, std::string(50, 'o'), leaf100},
  };
  for (const Case& c : kCases) {
    // The run only borrows the row's vectors and string, which outlive it.
    RunCaptures run{c.evals, c.bodies, c.output};
    auto got = best_deobfuscation_result(run);
    // A mismatch ends the whole test here, so past this line a result implies an expected value to
    // dereference.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.name;
    }
  }
  // Equally long bodies: the last one.
  std::vector<std::string> bodies = {code(40, 'x'), code(40, 'y')};
  // With no eval captures the body is returned directly, so only the tie rule is tested.
  RunCaptures run{{}, bodies, ""};
  EXPECT_EQ(*best_deobfuscation_result(run), bodies[1]);
}

}  // namespace
}  // namespace php_vm
