/*
 * Checks the regular-expression engine on its own and then the PHP functions built on it. The
 * engine tests compile expressions and compare byte offsets; the function tests go through
 * call_direct by name and compare the rendered result with a text. In those texts "UNHANDLED"
 * stands for an empty Result and "false" for PHP false, and the difference matters: running out of
 * time gives the first, refused work the second. The deadline tests set a scoped deadline around
 * the call, and one test compares with an installed php.
 */
#include "php_vm_builtins/regex.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "php_vm_builtins/builtins_testing.hpp"
#include "php_vm_builtins/registry.hpp"
#include "php_vm_builtins_hooks/deadline.hpp"

namespace php_vm::builtins {
namespace {

using namespace testing;

TEST(StripDelimiters, FindsTheExpressionAndModifierI) {
  struct Case {
    std::string_view pattern;
    std::string_view expression;
    bool ci;
  } const kCases[] = {
      {"#a/b#si", "a/b", true}, {"(x))", "x)", false}, {"/abc", "/abc", false},
      {"{a}i", "a", true},      {"!x!m", "x", false},  {"", "", false},
      {"/", "/", false},        {"/a/I", "a", false},  {"|a|", "|a|", false},
      {"[a]xi", "a", true},     {"~a~", "a", false},   {"@a@", "a", false},
      {"%a%", "a", false},      {"_a_i", "a", true},   {"/a/b/", "a/b", false},
  };
  for (const auto& c : kCases) {
    const StrippedPattern p = strip_php_regex_delimiters(c.pattern);
    EXPECT_EQ(p.expression, c.expression) << c.pattern;
    EXPECT_EQ(p.case_insensitive, c.ci) << c.pattern;
  }
}

TEST(RegexEngine, RefusesWhatItCannotMatchInLinearTime) {
  // The first three need look-around or a back-reference; the other three are malformed: an open
  // group, an open class and a repetition whose minimum exceeds its maximum.
  for (const char* bad : {"a(?=b)", "(a)\\1", "(?<=a)b", "a(", "[a", "a{2,1}"}) {
    EXPECT_FALSE(regex::Regex::compile(bad, {}).has_value()) << bad;
  }
  // These two sit on either side of the nesting bound: 250 levels compile, 251 do not.
  const std::string deep_ok = std::string(250, '(') + "a" + std::string(250, ')');
  const std::string too_deep = std::string(251, '(') + "a" + std::string(251, ')');
  EXPECT_TRUE(regex::Regex::compile(deep_ok, {}).has_value());
  EXPECT_FALSE(regex::Regex::compile(too_deep, {}).has_value());
  // Parentheses that are not groups do not count toward the nesting.
  const std::string literal_parens = fmt::format("[{}]\\(\\Q((((\\E", std::string(300, '('));
  // The parentheses here stand inside a class, behind a backslash and between \Q and \E, so a
  // count of bare "(" characters would wrongly refuse the expression.
  EXPECT_TRUE(regex::Regex::compile(literal_parens, {}).has_value());
  // A program far beyond the memory bound fails to compile instead of growing, while the
  // same expression ten times shorter compiles.
  std::string huge;
  for (int i = 0; i < 100; ++i) huge += "[^a]{1000}";
  EXPECT_FALSE(regex::Regex::compile(huge, {}).has_value());
  // Each repeated atom is 10 bytes long, so a tenth of the 1,000 bytes is exactly ten whole atoms
  // and the cut leaves valid syntax.
  EXPECT_TRUE(regex::Regex::compile(huge.substr(0, huge.size() / 10), {}).has_value());
  // Unicode property classes are costly to build: at most 100 per expression.
  std::string classes;
  // Alternates the short form with a braced one inside a class, so both spellings have to count
  // for the total to reach 100.
  for (int i = 0; i < 100; ++i) classes += (i % 2) ? "\\pL" : "[\\p{Greek}]";
  EXPECT_TRUE(regex::Regex::compile(classes, {}).has_value());
  // The negated \PN is the 101st property class and tips the expression over the bound.
  EXPECT_FALSE(regex::Regex::compile(classes + "\\PN", {}).has_value());
  EXPECT_TRUE(regex::Regex::compile(classes + "\\\\p", {}).has_value());  // a literal p
  // Counted repetitions are written out before the memory bound applies: refused at once
  // when the written-out expression would pass 200,000 bytes, wherever the repetitions sit.
  std::string written_out;
  // The source is only 13,000 bytes, but 1,000 copies of the 5-byte class in each of 1,000 atoms
  // make 5,000,000 bytes written out.
  for (int i = 0; i < 1000; ++i) written_out += "[a-z]{1,1000}";
  EXPECT_FALSE(regex::Regex::compile(written_out, {}).has_value());
  // The same repetitions inside a group must be found too, not just those at the top level.
  EXPECT_FALSE(regex::Regex::compile("(?:" + written_out + ")", {}).has_value());
  // The cases lie around the 200,000-byte bound. 250 letters times 1,000 is 250,000 and is
  // refused. 199 letters times 1,000 would pass by themselves, but with its two parentheses each
  // copy has 201 bytes, 201,000 in all. In the first case the repetition covers one letter, so it
  // stays near 1,200 bytes.
  struct Case {
    std::string expression;
    bool compiles;
  } cases[] = {
      {std::string(190, 'a') + "{1000}", true},  // only the last atom repeats
      {fmt::format("({}){{1000}}", std::string(250, 'a')), false},
      {"(?:ab){1000}(?:cd){1000}", true},
      {"((a{10}){10}){10}x{100}", true},
      {fmt::format("({}){{1000}}", std::string(199, 'a')), false},
      {"a{,5}b{x}", true},  // braces that are not repetitions are literals
      {std::string(199'990, 'a'), true},
  };
  for (const Case& c : cases) {
    // Shows only the start of the expression on failure, since one case is almost 200,000 bytes
    // long.
    EXPECT_EQ(regex::Regex::compile(c.expression, {}).has_value(), c.compiles)
        << c.expression.substr(0, 40);
  }
}

TEST(RegexEngine, EmptyMatchesAdvanceByOneCharacter) {
  const auto re = regex::Regex::compile("x*", {});
  ASSERT_TRUE(re);
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  // The subject is four bytes: a, x and a two-byte character. The empty match at 2 touches the end
  // of (1, 2) and is skipped; the walk then steps over both bytes of the character to 4, so no
  // match is reported at 3, inside it.
  regex::for_each_match(*re, "ax\xc3\xa9", [&](const std::vector<regex::Group>& g) {
    spans.push_back(*g[0]);
    return true;
  });
  const std::vector<std::pair<std::size_t, std::size_t>> want = {{0, 0}, {1, 2}, {4, 4}};
  EXPECT_EQ(spans, want);
}

TEST(RegexEngine, ByteModeMatchesRawBytes) {
  // A lone 0xE9 is not valid UTF-8, so this expression relies on byte mode to be read as one
  // character.
  const auto re = regex::Regex::compile("\xe9.", {.bytes = true});
  ASSERT_TRUE(re);
  std::vector<regex::Group> g;
  ASSERT_TRUE(re->find_at("a\xe9\xff", 0, g));
  // The dot has to take the 0xFF byte as it is, which gives offsets 1 to 3 in the raw subject.
  EXPECT_EQ(*g[0], std::make_pair(std::size_t{1}, std::size_t{3}));
  std::size_t matches = 0;
  const auto empty = regex::Regex::compile("", {.bytes = true});
  // These two bytes would be a single character in text mode, with empty matches at 0 and 2 only;
  // byte mode adds the one at 1.
  regex::for_each_match(*empty, "\xc3\xa9", [&](const std::vector<regex::Group>&) {
    ++matches;
    return true;
  });
  EXPECT_EQ(matches, 3u);  // before, between and after the two bytes
}

// One call by name and its expected result in the notation of `render`, where a backslash or a
// non-ASCII byte shows as \x and two hex digits.
struct Row {
  const char* name;
  std::vector<PhpValue> args;
  std::string want;
};

TEST(RegexBuiltins, Table) {
  // Some rows pin behaviour that is easy to change by accident. "|abc|" keeps its bars and so is
  // an alternation whose empty first branch matches at once. Modifiers m and x have no effect:
  // "^b$" does not match on a second line, and the space in "a b" counts. An unset group gives ''
  // even at the end of the list. A stray 0xFF comes back as the three bytes of U+FFFD.
  const Row kRows[] = {
      {"preg_match", {S("/B(\\d)/i"), S("ab1")}, "[0=>'b1',1=>'1']"},
      {"preg_match", {S("/x/"), S("abc")}, "int(0)"},
      {"preg_match", {S("/(a)|(b)/"), S("b")}, "[0=>'b',1=>'',2=>'b']"},
      {"preg_match", {S("/(a)(b)?/"), S("a")}, "[0=>'a',1=>'a',2=>'']"},
      {"preg_match", {S("/(?P<n>a)/"), S("a")}, "[0=>'a',1=>'a']"},
      {"preg_match", {S("/a(?=b)/"), S("ab")}, "false"},
      {"preg_match", {S("/(a)\\1/"), S("aa")}, "false"},
      {"preg_match", {S("/a.c/"), S("a\nc")}, "[0=>'a\\x0ac']"},
      {"preg_match", {S("|abc|"), S("xyz")}, "[0=>'']"},
      {"preg_match", {S("/./"), S("\xff")}, "[0=>'\\xef\\xbf\\xbd']"},
      {"preg_match", {S("/\\pL+/"), S("\xc3\xa9t\xc3\xa9!")}, "[0=>'\\xc3\\xa9t\\xc3\\xa9']"},
      {"preg_match", {S("/\xc3\x89/i"), S("\xc3\xa9")}, "[0=>'\\xc3\\xa9']"},
      {"preg_match", {S("/^b$/m"), S("a\nb")}, "int(0)"},
      {"preg_match", {S("/a b/x"), S("a b")}, "[0=>'a b']"},
      {"preg_match", {S("/a/")}, "false"},
      {"preg_match", {S("/(/"), S("a")}, "false"},
      {"preg_match_all",
       {S("/(\\d)(x)?/"), S("1x2")},
       "[0=>[0=>'1x',1=>'2'],1=>[0=>'1',1=>'2'],2=>[0=>'x',1=>'']]"},
      {"preg_match_all", {S("/(z)/"), S("abc")}, "[0=>[],1=>[]]"},
      {"preg_match_all", {S("/a/")}, "false"},
      {"preg_match_all", {S("/a(?=b)/"), S("ab")}, "false"},
      {"preg_split", {S("/,/"), S("a,b,c,d")}, "[0=>'a',1=>'b',2=>'c',3=>'d']"},
      {"preg_split", {S("/,/"), S("a,b,c,d"), I(2)}, "[0=>'a',1=>'b',2=>'cd']"},
      {"preg_split", {S("/,/"), S("a,b,c,d"), I(0)}, "[0=>'a',1=>'b',2=>'c',3=>'d']"},
      {"preg_split", {S("/,/"), S("a,b,c,d"), I(-1)}, "[0=>'a',1=>'b',2=>'c',3=>'d']"},
      {"preg_split", {S("/,/"), S("a,b,c,d"), I(4)}, "[0=>'a',1=>'b',2=>'c',3=>'d']"},
      {"preg_split", {S("/,/"), S("a,b,c,d"), I(9)}, "[0=>'a',1=>'b',2=>'c',3=>'d']"},
      {"preg_split", {S("/,/"), S(",a,")}, "[0=>'',1=>'a',2=>'']"},
      {"preg_split", {S("/a/")}, "false"},
      {"preg_quote", {S("a.b]c")}, "'a\\x5c.b]c'"},
      {"preg_quote", {S("a/b"), S("/")}, "'a\\x5c/b'"},
      {"preg_quote", {S("xyz"), S("zy")}, "'x\\x5cy\\x5cz'"},
      {"preg_quote", {S("#:-")}, "'\\x5c#\\x5c:\\x5c-'"},
      {"preg_quote", {}, "UNHANDLED"},
      {"preg_last_error", {S("x")}, "int(0)"},
      {"ereg", {S("A+"), S("xa+y")}, "int(1)"},
      {"ereg", {S("a+"), S("aaa")}, "false"},
      {"eregi", {S(""), S("x")}, "int(1)"},
      {"ereg", {S("\xc3\x89"), S("\xc3\xa9")}, "int(1)"},
      {"ereg", {S("a")}, "UNHANDLED"},
      {"ereg_replace", {S("(b)"), S("[$1]"), S("abc")}, "'a[b]c'"},
      {"ereg_replace", {S("(b)"), S("[\\1]"), S("abc")}, "'a[\\x5c1]c'"},
      {"eregi_replace", {S("B"), S("x"), S("abc")}, "'axc'"},
      {"ereg_replace", {S("B"), S("x"), S("abc")}, "'abc'"},
      {"ereg_replace", {S("a.b"), S("-"), S("a\nb")}, "'a\\x0ab'"},
      {"ereg_replace", {S("(?P<w>b)"), S("<${w}|$w|$$|$9|$|$1a>"), S("b")}, "'<b|b|$||$|>'"},
      {"ereg_replace", {S("x*"), S("-"), S("ab")}, "'-a-b-'"},
      {"ereg_replace", {S("a"), S("b")}, "false"},
      {"ereg_replace", {S("("), S("b"), S("a")}, "false"},
  };
  for (const Row& row : kRows) {
    // call_direct uses only the joined table, without the fallback to the safe functions that
    // BuiltinRegistry::call has, so "UNHANDLED" is the function's own answer.
    EXPECT_EQ(render(call_direct(row.name, row.args)), row.want) << row.name;
  }
}

TEST(RegexBuiltins, QuoteAgreesWithPhp) {
  // The preg_split calls here pass no limit; what a limit does is pinned by the table above
  // instead.
  const std::vector<Call> calls = {
      {"preg_quote", {S("a.b\\+*?[^$(){}=!<>|:-#/")}},
      {"preg_quote", {S("a/b"), S("/")}},
      {"preg_split", {S("/,/"), S("a,b,,c")}},
      {"preg_split", {S("/\\d/"), S("a1b2c")}},
  };
  const auto answers = php_answers(calls);
  // A machine without php skips the comparison rather than failing it.
  if (!answers) GTEST_SKIP() << "php is not installed";
  // Must stop the test on a mismatch, because the loop indexes both lists by the same i.
  ASSERT_EQ(answers->size(), calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ((*answers)[i], render(call_direct(calls[i].name, calls[i].args))) << i;
  }
}

TEST(RegexBuiltins, MatchAllStopsAtTheDeadline) {
  // The first checkpoint is before the first match, so a passed deadline stops it at once.
  ScopedVmDeadline past(VmClock::now() - std::chrono::seconds(1));
  // Both arguments are present and the pattern would match, so the deadline is the only reason for
  // an empty result; prepare_match sees it before compiling.
  EXPECT_EQ(render(call_direct("preg_match_all", std::vector<PhpValue>{S("/a/"), S("aaa")})),
            "UNHANDLED");
}

// Each match of 240 optional groups costs the engine milliseconds, so a walk over a long
// subject looks at the deadline before every match, not only every so many matches.
TEST(RegexBuiltins, ExpensiveWalksStopAtADeadlineThatPassesDuringThem) {
  // The groups stand side by side, so the nesting bound does not apply. Each greedy match takes
  // 240 letters, which leaves about 667 matches in the subject below.
  std::string groups;
  for (int i = 0; i < 240; ++i) groups += "(a?)";
  const PhpValue subject = S(std::string(160'000, 'a'));
  struct Case {
    const char* name;
    std::vector<PhpValue> args;
  } cases[] = {
      {"preg_match_all", {S("/" + groups + "/"), subject}},
      {"preg_split", {S("/" + groups + "/"), subject}},
      {"ereg_replace", {S(groups), S("x"), subject}},
  };
  for (const Case& c : cases) {
    // Created inside the loop so that each function gets its own 20 milliseconds, whatever the
    // earlier ones used.
    ScopedVmDeadline soon(VmClock::now() + std::chrono::milliseconds(20));
    EXPECT_EQ(render(call_direct(c.name, c.args)), "UNHANDLED") << c.name;
  }
}

// A program of ten thousand instructions over a MiB of text could keep the engine busy for
// tens of seconds, past any deadline: false at once, as for any other failed match. The same
// expression over a short text, and a short expression over a long text, still match.
TEST(RegexBuiltins, MatchesTooCostlyForTheSubjectGiveFalse) {
  std::string optional_as;
  for (int i = 0; i < 5000; ++i) optional_as += "a?";
  const PhpValue costly = S("/(" + optional_as + ")b/");
  const PhpValue long_text = S(std::string(1u << 20, 'a'));
  // These three share the cost check in prepare_match. ereg_replace makes its own, which is why it
  // is called separately below.
  for (const char* name : {"preg_match", "preg_match_all", "preg_split"}) {
    EXPECT_EQ(render(call_direct(name, std::vector<PhpValue>{costly, long_text})), "false") << name;
  }
  EXPECT_EQ(render(call_direct("ereg_replace", std::vector<PhpValue>{S("(" + optional_as + ")b"),
                                                                     S("x"), long_text})),
            "false");
  // The group takes both letters greedily and leaves the b, so the same expression still gives its
  // normal result when the subject is short.
  EXPECT_EQ(render(call_direct("preg_match", std::vector<PhpValue>{costly, S("aab")})),
            "[0=>'aab',1=>'aa']");
  const auto found = call_direct(
      "preg_match", std::vector<PhpValue>{S("/(a+)b/"), S(std::string(1u << 20, 'a') + "b")});
  // Must hold before `found` is dereferenced below.
  ASSERT_TRUE(found && found->is_array());
  // The whole match and its group are each about 1 MiB long, so only the number of entries is
  // compared, not the rendered text.
  EXPECT_EQ(found->array_if()->size(), 2u);
}

}  // namespace
}  // namespace php_vm::builtins
