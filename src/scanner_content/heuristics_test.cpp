/*
 * Pins the answers of the content heuristics with tables of short texts and expected results, many
 * of them neighbours that differ in one detail so that a limit is held from both sides. The table
 * tests keep named rows and loop over them, calling one check per row and printing the row's name
 * on a mismatch. Larger texts are built by repeating a fragment and filling up with a neutral
 * byte, so that word counts and text size can be varied separately. Rows share no state, so their
 * order does not matter.
 */
#include "scanner_content/heuristics.hpp"

#include <gtest/gtest.h>

#include <string>

namespace scanner::heuristics {
namespace {

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Pads `core` with filler bytes (no marker or vocabulary word) up to `size` bytes.
std::string padded(std::string core, size_t size) {
  // Text already at or over `size` comes back unchanged; without this test the unsigned
  // subtraction would wrap to a huge length.
  if (core.size() < size) core.append(size - core.size(), 'q');
  return core;
}

TEST(LooksLikeObfuscatedPhp, Table) {
  struct Case {
    const char* name;
    // Owned, because many rows build their text from temporaries that a string_view would outlive.
    std::string text;
    bool expected;
  };
  // 31 functions, one more than the 30 in the row that expects true without vocabulary. Their 31
  // line feeds add to the 5001 appended in two rows, giving 5032.
  const std::string many_functions = repeat("function f(){}\n", 31);
  // Neighbouring rows fix the limits: 50 chr calls match at 99,999 bytes but not at 102,400, and
  // 49 match only with the 50 hex escapes beside them. In the last row four written words count as
  // five, because rawurldecode( also contains urldecode(; the row before it has four, and its eval
  // lies more than 120,000 bytes from the end.
  const Case kCases[] = {
      {"plain eval call", "<?php eval($x);", true},
      {"capital EVAL with paren", "<?php EVAL($x);", true},
      {"capitalised Eval with space", "<?php Eval ($x);", true},
      {"eval slash without star is no marker", "<?php eval/x", false},
      {"eval comment marker", "<?php eval/**/($x);", true},
      {"nothing at all", "<?php echo 'hello';", false},
      {"50 chr calls, small", padded(repeat("chr(1).", 50), 99'999), true},
      {"49 chr calls, small", padded(repeat("chr(1).", 49), 99'999), false},
      {"49 chr and 50 hex escapes", padded(repeat("chr(1).", 49) + repeat("\\x41", 50), 99'999),
       true},
      {"50 chr calls, large text", padded(repeat("chr(1).", 50), 102'400), false},
      {"eval, few functions, no vocabulary", "<?php eval($a);" + repeat("function g(){}", 30),
       true},
      {"large eval text without vocabulary", padded("<?php eval($a);", 200'000), false},
      {"many functions and line feeds",
       "eval($x); base64_decode" + many_functions + repeat("\n", 5001), false},
      {"dropper wins before the line count",
       "eval($x); base64_decode fwrite" + many_functions + repeat("\n", 5001), true},
      {"five decoder words",
       "eval($x);" + many_functions + "base64_decode gzinflate str_rot13 strrev( hex2bin", true},
      {"four decoder words, tail test holds",
       "eval($x);" + many_functions + "base64_decode gzinflate strrev( hex2bin", true},
      {"four decoder words, eval outside tail",
       "eval($x);" + padded(many_functions, 120'000) + "gzinflate strrev( hex2bin urldecode(",
       false},
      {"rawurldecode counts twice",
       "eval($x);" + padded(many_functions, 120'000) + "rawurldecode( strrev( hex2bin gzinflate",
       true},
  };
  for (const auto& c : kCases) {
    // EXPECT rather than ASSERT, so one run reports every failing row.
    EXPECT_EQ(looks_like_obfuscated_php(c.text), c.expected) << c.name;
  }
}

TEST(LooksLikeObfuscatedPhp, TailWindowIsQuarterOfLargeTexts) {
  // 400,000 bytes: the tail is the last 100,000 bytes.
  std::string base = "assert($x);" + repeat("function f(){}\n", 101);
  // The padding puts eval( at offset 360,000, inside the tail that starts at 300,000, while
  // str_replace stays at 1,526, far before it.
  std::string text = padded(base + "str_replace", 400'000 - 40'000) + "eval(base64_decode";
  text = padded(text, 400'000);
  EXPECT_TRUE(looks_like_obfuscated_php(text));
  // The same words, but eval( now starts at offset 1,538, before the tail.
  std::string far = padded(base + "str_replace eval(base64_decode", 400'000);
  EXPECT_FALSE(looks_like_obfuscated_php(far));
  // 100,000 bytes: only the last 32,768 bytes count.
  std::string small = padded(base + "eval(base64_decode str_replace", 100'000);
  // A quarter would be 25,000 bytes, so the fixed 32,768 is the larger window; it starts at offset
  // 67,232 and eval( sits at 1,526.
  EXPECT_FALSE(looks_like_obfuscated_php(small));
}

TEST(MarkerTests, Table) {
  struct Case {
    const char* name;
    // noexcept is part of the pointer's type, so a check that loses it no longer compiles here.
    bool (*fn)(std::string_view) noexcept;
    std::string text;
    bool expected;
  };
  // The all-lower-case create_function expects false: that check answers only for other spellings.
  // The preg_replace rows show that a later path such as '/test' matches too, but "/e" after 200
  // spaces does not.
  const Case kCases[] = {
      {"create_function lower only", has_case_insensitive_create_function, "create_function(",
       false},
      {"Create_Function", has_case_insensitive_create_function, "x=Create_Function(", true},
      {"too short", has_case_insensitive_create_function, "Create_Functio", false},
      {"hyphen is no underscore", has_case_insensitive_create_function, "Create-Function", false},
      {"preg_replace with e", has_preg_replace_e, "preg_replace('/a/e', $b, $c)", true},
      {"preg_replace, path later", has_preg_replace_e, "preg_replace('#a#', 'b', '/test')", true},
      {"preg_replace no e", has_preg_replace_e, "preg_replace('/a/i', $b, $c)", false},
      {"slash beyond window", has_preg_replace_e, "preg_replace(" + std::string(200, ' ') + "/e",
       false},
      {"sourcecop", has_sourcecop_pattern, "$GLOBALS['_x']=Array(base64_decode('a'));", true},
      {"sourcecop double quote", has_sourcecop_pattern,
       "$GLOBALS[\"_x\"]=Array( base64_decode('a'));", true},
      {"sourcecop missing array", has_sourcecop_pattern, "$GLOBALS['_x']=base64_decode(1);", false},
      {"dropper", has_dropper_pattern, "file_put_contents($f, gzinflate($d));", true},
      {"dropper without decoder", has_dropper_pattern, "fwrite($f, $d);", false},
      {"string built eval", has_string_built_eval, "$f .= 'al'; base64_decode($x);", true},
      {"string built as rt", has_string_built_eval, "$f = \"as\".\"rt\"; str_rot13($x);", true},
      {"string built without decoder", has_string_built_eval, "$f .= 'se';", false},
      {"concat create_function", has_concat_function_call, "$f='cr'.'ea'.'te_fun'.'ction';", true},
      {"concat double quotes", has_concat_function_call, "$f=\"ev\".\"al\";", true},
      {"concat e v al", has_concat_function_call, "$f='e'.'v'.'al';", true},
      {"concat without dot", has_concat_function_call, "'ev' 'al'", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.fn(c.text), c.expected) << c.name;
  }
}

TEST(IsIoncubeOrBinary, Table) {
  struct Case {
    const char* name;
    std::string text;
    bool expected;
  };
  // Builds exactly 100 bytes, so `n` is also the percentage of control bytes. `n` must not exceed
  // 100 minus the tail's length, as s[i] is unchecked.
  auto with_controls = [](size_t n, std::string tail = {}) {
    std::string s(100 - tail.size(), 'a');
    for (size_t i = 0; i < n; ++i) s[i] = '\x01';
    return s + tail;
  };
  // 10 control bytes in 100 pass and 11 do not, unless a PHP opening tag is present. The vertical
  // tab and form feed row has 12, so it is over the limit only if both kinds count.
  const Case kCases[] = {
      {"encoder marker", "<?php // ioncube loader", true},
      {"zend guard marker", "Zend Guard", true},
      {"empty", "", false},
      {"10 of 100 control bytes", with_controls(10), false},
      {"11 of 100 control bytes", with_controls(11), true},
      {"11 control bytes but php tag", with_controls(11, "<?php"), false},
      {"11 control bytes but short tag", with_controls(11, "<? "), false},
      {"tabs and line feeds never count", std::string(50, '\t') + std::string(50, '\n'), false},
      {"vertical tab and form feed count",
       std::string(6, '\v') + std::string(6, '\f') + std::string(88, 'a'), true},
      {"high bytes do not count", std::string(100, '\xff'), false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(is_ioncube_or_binary(c.text), c.expected) << c.name;
  }
}

// A match is consumed whole, so "aaaa" holds "aa" twice, not three times; an empty word counts as
// zero.
TEST(CountOccurrences, NonOverlapping) {
  EXPECT_EQ(count_occurrences("aaaa", "aa"), 2u);
  EXPECT_EQ(count_occurrences("goto goto goto ", "goto "), 3u);
  EXPECT_EQ(count_occurrences("abc", ""), 0u);
}

// The bounded test answers exactly as comparing the full count would.
TEST(OccursAtLeast, AgreesWithTheFullCount) {
  // "gotogoto goto goto " holds "goto " three times, since the first goto has no space after it.
  const std::string_view kTexts[] = {"",
                                     "goto ",
                                     "goto goto ",
                                     "goto goto goto ",
                                     "gotogoto goto goto ",
                                     "aaaaa",
                                     "x goto a; goto b; y goto c; goto d;"};
  const std::string_view kWords[] = {"goto ", "aa", "a", ""};
  for (auto text : kTexts) {
    for (auto word : kWords) {
      // Zero must hold even for an empty text or word, and 5 is the highest count in the table
      // ("a" in "aaaaa"), so both sides of each count up to 4 are tried.
      for (size_t k = 0; k <= 5; ++k) {
        EXPECT_EQ(occurs_at_least(text, word, k), count_occurrences(text, word) >= k)
            << '"' << text << "\" \"" << word << "\" " << k;
      }
    }
  }
}

}  // namespace
}  // namespace scanner::heuristics
