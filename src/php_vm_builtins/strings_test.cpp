// The string, formatting and replacement families, row by row. Each row holds the value
// this library gives; rows marked `php` are also PHP 8's answer and run against the php
// command-line interpreter when it is installed. The other rows are deliberate
// simplifications of the sandbox (or PHP 8 throws there).

#include <gtest/gtest.h>

#include "php_vm_builtins/builtins_testing.hpp"
#include "php_vm_builtins/registry.hpp"

namespace php_vm::builtins {
namespace {

using namespace testing;

// One call and its expected outcome. The argument list may be shorter than the builtin needs,
// which is how the declined calls are covered.
struct Row {
  const char* name;
  std::vector<PhpValue> args;
  // Text in the form render() gives: int(3) for an integer, quotes around a string, [key=>value]
  // for an array, and UNHANDLED when the builtin declines the call. Bytes such as a backslash or
  // an apostrophe appear as \x5c and \x27, so '\x5c\x27' is two bytes.
  std::string want;
  // Set this only if PHP 8 gives exactly the same text, since the flag sends the row to the php
  // interpreter as well.
  bool php;
};

// The explicit length is needed: built from the literal alone, the string would end at the NUL and
// be empty. Rows append it with + to place a NUL inside an argument.
const std::string kNul("\0", 1);

// Search, substring and comparison rows. mb_strlen counts bytes, so the two bytes \xc3\xa9 give 2.
// A negative substr length sets the stop from the end: "abcdef" from 1 with -2 stops before index
// 4 and gives 'bcd', while from 4 with -4 the stop is index 2, before the start, and the result is
// empty. A null length counts as 0, not as left out. The INT64_MIN and INT64_MAX row pins that
// extreme bounds are clamped to the string.
std::vector<Row> search_rows() {
  // An empty needle gives false in strpos, strrpos and strstr, true in the str_contains group, and
  // is declined by substr_count. Matches do not overlap: "aa" in "aaa" counts once, as the search
  // goes on behind the match. strrchr looks for the first byte of its needle, so "xb" is not found
  // in "abc", and an integer needle is a byte code, 47 being the slash. A strspn offset equal to
  // the length is not applied, which gives 3 instead of 0. version_compare places "1.10" below
  // "1.9".
  return {
      {"strlen", {S("abc")}, "int(3)", true},
      {"strlen", {}, "UNHANDLED", false},
      {"mb_strlen", {S("\xc3\xa9")}, "int(2)", false},
      {"ord", {S("")}, "int(0)", true},
      {"ord", {S("\xff")}, "int(255)", true},
      {"chr", {I(321)}, "'A'", true},
      {"chr", {I(-1)}, "'\\xff'", true},
      {"substr", {S("abcdef"), I(-2)}, "'ef'", true},
      {"substr", {S("abc"), I(-10)}, "'abc'", true},
      {"substr", {S("abc"), I(3)}, "''", true},
      {"substr", {S("abc"), I(5)}, "''", true},
      {"substr", {S("abcdef"), I(1), I(-2)}, "'bcd'", true},
      {"substr", {S("abcdef"), I(4), I(-4)}, "''", true},
      {"substr", {S("abc"), I(1), N()}, "''", false},
      {"substr", {S("abc"), I(INT64_MIN), I(INT64_MAX)}, "'abc'", false},
      {"substr", {S("abc")}, "UNHANDLED", false},
      {"mb_substr", {S("abcdef"), I(1), I(2)}, "'bc'", false},
      {"strpos", {S("abc"), S("")}, "false", false},
      {"strpos", {S("abcabc"), S("c"), I(-1)}, "false", false},
      {"strpos", {S("abc"), S("c"), I(3)}, "false", true},
      {"strpos", {S("abc"), S("a"), I(0)}, "int(0)", true},
      {"strpos", {S("abcabc"), S("c"), I(3)}, "int(5)", true},
      {"stripos", {S("xABC"), S("bc")}, "int(2)", true},
      {"strripos", {S("aXbx"), S("X")}, "int(3)", true},
      {"strrpos", {S("abcabc"), S("bc")}, "int(4)", true},
      {"strrpos", {S("abc"), S("")}, "false", false},
      {"strrpos", {S("ab"), S("abc")}, "false", true},
      {"substr_count", {S("aaa"), S("aa")}, "int(1)", true},
      {"substr_count", {S("abc"), S("")}, "UNHANDLED", false},
      {"strstr", {S("key=value"), S("="), B(true)}, "'key'", true},
      {"strchr", {S("key=value"), S("=")}, "'=value'", true},
      {"stristr", {S("HeLLo"), S("ll")}, "'LLo'", true},
      {"strstr", {S("abc"), S("")}, "false", false},
      {"strrchr", {S("a/b/c"), S("/")}, "'/c'", true},
      {"strrchr", {S("a/b"), I(47)}, "'/b'", false},
      {"strrchr", {S("abc"), S("xb")}, "false", true},
      {"str_contains", {S("abc"), S("")}, "true", true},
      {"str_starts_with", {S("abc"), S("")}, "true", true},
      {"str_ends_with", {S("abc"), S("")}, "true", true},
      {"str_ends_with", {S("abc"), S("bc")}, "true", true},
      {"str_starts_with", {S("ab"), S("abc")}, "false", true},
      {"strspn", {S("42 apples"), S("0123456789")}, "int(2)", true},
      {"strspn", {S("abc"), S("abc"), I(3)}, "int(3)", false},
      {"strspn", {S("xxab"), S("ab"), I(2)}, "int(2)", true},
      {"strcspn", {S("abc"), S("")}, "int(3)", true},
      {"strcspn", {S("abcd"), S("dc")}, "int(2)", true},
      {"strcspn", {S("abcdefghijklmnopqrstuvwxyz!"), S("!@#$%^&*()_+=-[]{}")}, "int(26)", true},
      {"strcmp", {S("a"), S("b")}, "int(-1)", true},
      {"strcmp", {S("b"), S("a")}, "int(1)", true},
      {"strcmp", {S("\xff"), S("a")}, "int(1)", false},
      {"strncmp", {S("abcd"), S("abcf"), I(3)}, "int(0)", true},
      {"strncmp", {S("ab"), S("abc")}, "int(0)", false},
      {"strcasecmp", {S("HELLO"), S("hello")}, "int(0)", true},
      {"strncasecmp", {S("ABx"), S("aby"), I(2)}, "int(0)", true},
      {"version_compare", {S("1.10"), S("1.9")}, "int(-1)", false},
      {"version_compare", {S("1.0"), S("1.0"), S("eq")}, "true", true},
      {"version_compare", {S("1"), S("2"), S("<>")}, "false", false},
      {"version_compare", {S("1"), S("2"), S("lt")}, "true", true},
  };
}

// Splitting, joining, trimming, case and padding rows. With explode, limit 2 leaves the unsplit
// rest in the last piece, -1 drops the last piece, -3 on three pieces leaves an empty array, and 0
// means no limit. Separators are taken from the left, so in "a--b---c" the third dash of the run
// belongs to the last piece. implode accepts a lone array or a separator before the array, and
// declines the reverse order. wordwrap hands its first argument back with its type, so an integer
// stays an integer.
std::vector<Row> shape_rows() {
  // The default trim set covers NUL and \x0b but not the form feed, and a list such as "a..z"
  // means the bytes a, dot and z, not a range. For str_pad, mode 0 pads left, 2 pads both sides
  // and the unknown 7 pads right. "ab" to width 7 needs 5 bytes: 2 go left and 3 right, and the
  // pad text starts afresh on each side, giving 'xyabxyx'. The str_shuffle rows name exact
  // results, so the shuffle must be repeatable, and a change to its generator or seed changes
  // them.
  return {
      {"explode", {S(","), S("a,b,c"), I(2)}, "[0=>'a',1=>'b,c']", true},
      {"explode", {S(","), S("a,b,c"), I(-1)}, "[0=>'a',1=>'b']", true},
      {"explode", {S(","), S("a,b,c"), I(-3)}, "[]", true},
      {"explode", {S(","), S("a,b,c"), I(0)}, "[0=>'a',1=>'b',2=>'c']", false},
      {"explode", {S(","), S("")}, "[0=>'']", true},
      {"explode", {S(","), S(",a,")}, "[0=>'',1=>'a',2=>'']", true},
      {"explode", {S("--"), S("a--b---c")}, "[0=>'a',1=>'b',2=>'-c']", true},
      {"explode", {S(""), S("abc")}, "UNHANDLED", false},
      {"explode", {S(",")}, "UNHANDLED", false},
      {"implode", {S(","), L({S("a"), I(1), N()})}, "'a,1,'", true},
      {"implode", {L({S("a"), S("b")})}, "'ab'", true},
      {"join", {S("-"), L({S("x"), S("y")})}, "'x-y'", true},
      {"implode", {L({S("a")}), S(",")}, "UNHANDLED", false},
      {"implode", {S("a")}, "UNHANDLED", false},
      {"str_split", {S("abcde"), I(2)}, "[0=>'ab',1=>'cd',2=>'e']", true},
      {"str_split", {S("")}, "[0=>'']", false},
      {"str_split", {S("abc"), I(0)}, "UNHANDLED", false},
      {"str_split", {S("abc"), I(-1)}, "[0=>'abc']", false},
      {"str_word_count", {S(" hello,  world! ")}, "int(2)", true},
      {"str_word_count", {S("a1 b2")}, "int(2)", false},
      {"strtok", {S("a,b"), S(",")}, "'a'", true},
      {"strtok", {S(",a"), S(",")}, "''", false},
      {"strtok", {S("a b")}, "'a'", false},
      {"trim", {S("xxhixx"), S("x")}, "'hi'", true},
      {"trim", {S("a..z"), S("a..z")}, "''", false},
      {"trim", {S("  ")}, "''", true},
      {"trim", {S(kNul + "\x0b a \t\n\r")}, "'a'", true},
      {"rtrim", {S("a\f")}, "'a\\x0c'", true},
      {"chop", {S("ab  ")}, "'ab'", true},
      {"ltrim", {S("  ab  ")}, "'ab  '", true},
      {"trim", {S(" a "), S("")}, "' a '", true},
      {"ucwords", {S("hello world-foo")}, "'Hello World-foo'", true},
      {"ucwords", {S("a-b"), S("-")}, "'A-B'", true},
      {"ucfirst", {S("abc")}, "'Abc'", true},
      {"lcfirst", {S("ABC")}, "'aBC'", true},
      {"strtoupper", {S("a\xe9z")}, "'A\\xe9Z'", true},
      {"strtolower", {S("A\xc9Z")}, "'a\\xc9z'", true},
      {"mb_strtoupper", {S("ab")}, "'AB'", false},
      {"str_repeat", {S("ab"), I(3)}, "'ababab'", true},
      {"str_repeat", {S("ab"), I(0)}, "''", true},
      {"str_repeat", {S("ab"), I(-2)}, "''", false},
      {"str_repeat", {S("a"), I(100001)}, "false", false},
      {"str_repeat", {S("a")}, "UNHANDLED", false},
      {"str_pad", {S("5"), I(3), S("0"), I(0)}, "'005'", true},
      {"str_pad", {S("ab"), I(7), S("xy"), I(2)}, "'xyabxyx'", true},
      {"str_pad", {S("ab"), I(5)}, "'ab   '", true},
      {"str_pad", {S("abc"), I(2)}, "'abc'", true},
      {"str_pad", {S("abc"), I(-5)}, "'abc'", true},
      {"str_pad", {S("abc"), I(6), S("")}, "'abc'", false},
      {"str_pad", {S("a"), I(4), S("xy"), I(7)}, "'axyx'", false},
      {"chunk_split", {S("abcd"), I(2), S("|")}, "'ab|cd|'", true},
      {"chunk_split", {S("abcde"), I(2), S("|")}, "'ab|cd|e|'", true},
      {"chunk_split", {S("abc"), I(0)}, "false", false},
      {"chunk_split", {S("")}, "''", false},
      {"chunk_split", {S("abc"), I(-1), S("|")}, "'abc|'", false},
      {"wordwrap", {I(12345), I(2)}, "int(12345)", false},
      {"nl2br", {S("a\nb")}, "'a<br />\\x0ab'", true},
      {"nl2br", {S("a\r\nb")}, "'a\\x0d<br />\\x0ab'", false},
      {"strrev", {S("abc")}, "'cba'", true},
      {"str_shuffle", {S("abcdef")}, "'edfabc'", false},
      {"str_shuffle", {S("ab")}, "'ba'", false},
      {"str_shuffle", {S("a")}, "'a'", true},
  };
}

// Formatting, escaping, HTML and ctype rows. Ties round to the even digit: 0.125 gives 0.12 and
// 2.5 gives 2, both being exact in binary, while 1.005 is stored slightly below its decimal value
// and gives 1.00. Zero padding goes before the minus sign, as in '000-5'. A numbered argument does
// not advance the running one, so "%1$s %s" prints the first argument twice. An unknown conversion
// such as %e is copied out and uses up no argument, so the next %s still gets 'x'. A missing
// argument prints as empty text.
std::vector<Row> format_rows() {
  // number_format keeps the sign of a value that rounds to zero ('-0') and treats negative
  // decimals as 0. addcslashes writes control bytes as three octal digits, except the newline,
  // which becomes \n, and it reads the reversed range z..a as a..z. stripcslashes reads octal
  // digits here when they start with 0: \012 is a newline, but \101 stays '101'.
  // html_entity_decode resolves "&amp;lt;" down to '<', as the decoded ampersand takes part in a
  // further replacement. In strip_tags, a '<' before a space is plain text, while an unclosed tag
  // swallows the rest.
  return {
      {"sprintf", {S("%5s|%-5s|"), S("ab"), S("cd")}, "'   ab|cd   |'", true},
      {"sprintf", {S("%'*8d"), I(42)}, "'******42'", true},
      {"sprintf", {S("%05.1f"), F(2.25)}, "'002.2'", false},
      {"sprintf", {S("%05d"), I(-5)}, "'000-5'", false},
      {"sprintf", {S("%+d"), I(5)}, "'5'", false},
      {"sprintf", {S("%2$s %1$s"), S("a"), S("b")}, "'b a'", true},
      {"sprintf", {S("%1$s %s"), S("a"), S("b")}, "'a a'", true},
      {"sprintf", {S("%s %s"), S("a")}, "'a '", false},
      {"sprintf", {S("%x"), I(-1)}, "'ffffffffffffffff'", true},
      {"sprintf", {S("%X"), I(255)}, "'FF'", true},
      {"sprintf", {S("%o"), I(8)}, "'10'", true},
      {"sprintf", {S("%u"), I(-1)}, "'18446744073709551615'", true},
      {"sprintf", {S("%b"), I(5)}, "'101'", true},
      {"sprintf", {S("%c"), I(321)}, "'A'", true},
      {"sprintf", {S("%.2s"), S("abcdef")}, "'ab'", true},
      {"sprintf", {S("%f"), I(1)}, "'1.000000'", true},
      {"sprintf", {S("%.3f"), F(0.125)}, "'0.125'", true},
      {"sprintf", {S("%.2f"), F(0.125)}, "'0.12'", false},
      {"sprintf", {S("%.0f"), F(2.5)}, "'2'", false},
      {"sprintf", {S("%.2f"), F(1.005)}, "'1.00'", true},
      {"sprintf", {S("%d"), S("12abc")}, "'12'", true},
      {"sprintf", {S("%e %s"), S("x")}, "'%e x'", false},
      {"sprintf", {S("abc%")}, "'abc'", false},
      {"sprintf", {S("%5")}, "''", false},
      {"sprintf", {S("100%%")}, "'100%'", true},
      {"sprintf", {S("%-'x6s|"), S("ab")}, "'abxxxx|'", true},
      {"sprintf", {S("%'")}, "''", false},
      {"sprintf", {}, "UNHANDLED", false},
      {"printf", {S("%s"), S("x")}, "int(0)", false},
      {"number_format", {F(1234.5)}, "'1,234'", false},
      {"number_format", {F(1234.5678), I(2)}, "'1,234.57'", true},
      {"number_format", {F(1234567.891), I(2), S(","), S(".")}, "'1.234.567,89'", true},
      {"number_format", {F(-0.4)}, "'-0'", false},
      {"number_format", {I(1234), I(2), S("."), S("")}, "'1234.00'", true},
      {"number_format", {I(5), I(-2)}, "'5'", true},
      {"number_format", {I(1234567), I(0), S("."), S(" ")}, "'1 234 567'", true},
      {"number_format", {I(100)}, "'100'", true},
      {"addslashes", {S("a'b\"c\\" + kNul)}, "'a\\x5c\\x27b\\x5c\"c\\x5c\\x5c\\x5c0'", true},
      {"addcslashes", {S("foo[bar]"), S("A..Z")}, "'foo[bar]'", true},
      {"addcslashes", {S("zoo"), S("z..a")}, "'\\x5cz\\x5co\\x5co'", false},
      {"addcslashes",
       {S("\x01\x7f" + kNul + "\n"), S("\x01\x7f" + kNul + "\n")},
       "'\\x5c001\\x5c177\\x5c000\\x5cn'",
       true},
      {"addcslashes", {S("a\xe9"), S("\xe9")}, "'a\\x5c\\xe9'", false},
      {"addcslashes", {S("abc")}, "UNHANDLED", false},
      {"stripcslashes", {S("\\x41")}, "'A'", true},
      {"stripcslashes", {S("\\101")}, "'101'", false},
      {"stripcslashes", {S("\\a")}, "'a'", false},
      {"stripcslashes", {S("\\012\\0")}, "'\\x0a\\x00'", true},
      {"stripcslashes", {S("\\xg")}, "'\\x5cxg'", false},
      {"stripcslashes", {S("a\\")}, "'a\\x5c'", false},
      {"stripcslashes", {S("\\n\\t\\\\")}, "'\\x0a\\x09\\x5c'", true},
      {"mysql_real_escape_string",
       {S("a'\n" + kNul + "\x1a")},
       "'a\\x5c\\x27\\x5cn\\x5c0\\x5cZ'",
       false},
      {"mysqli_real_escape_string", {S("\"")}, "'\\x5c\"'", false},
      {"htmlspecialchars", {S("<a href=\"x\">")}, "'&lt;a href=&quot;x&quot;&gt;'", true},
      {"htmlspecialchars", {S("'&amp;")}, "'&#039;&amp;amp;'", true},
      {"htmlentities", {S("<")}, "'&lt;'", true},
      {"html_entity_decode", {S("&amp;lt;")}, "'<'", false},
      {"htmlspecialchars_decode", {S("&lt;b&gt; &quot;&#039;")}, "'<b> \"\\x27'", false},
      {"strip_tags", {S("a<b>c</b>d")}, "'acd'", true},
      {"strip_tags", {S("1 < 2")}, "'1 < 2'", true},
      {"strip_tags", {S("x<!-- y -->z")}, "'x<!-- y -->z'", false},
      {"strip_tags", {S("a<?php echo 1; ?>b")}, "'ab'", true},
      {"strip_tags", {S("a<b")}, "'a'", true},
      {"ctype_digit", {S("")}, "false", false},
      {"ctype_digit", {I(42)}, "true", false},
      {"ctype_alpha", {S("abC")}, "true", false},
      {"ctype_alnum", {S("ab1")}, "true", false},
      {"ctype_alnum", {S("ab 1")}, "false", false},
      {"mb_detect_encoding", {}, "'UTF-8'", false},
      {"mb_internal_encoding", {}, "'UTF-8'", false},
      {"mb_internal_encoding", {S("ISO-8859-1")}, "true", false},
      {"mb_convert_encoding", {I(7), S("UTF-8")}, "int(7)", false},
  };
}

// Replacement and CSV rows. strtr with an array prefers the longest key and does not read its own
// output again, so a=>b and b=>c turn "ab" into 'bc'. str_replace runs one needle after the other
// over the whole text, so the same pairs give 'cc'. strtr skips an empty key and matches an
// integer key by its digits. In its three-string form, surplus bytes of the longer list are
// ignored, and for a repeated source byte the first mapping wins: "aa" to "xy" gives 'xxx'.
std::vector<Row> replace_rows() {
  // A list of replacements shorter than the needles is filled up with empty strings. str_ireplace
  // folds ASCII letters only, so \xc9 does not match \xe9. For substr_replace, a stop before the
  // start removes nothing: "abc" at 2 with length -5 becomes 'abXc'; an offset past the end
  // appends. In str_getcsv a doubled quote inside quotes stands for one quote, a newline is an
  // ordinary byte of the field, and quotes in the middle of a field are dropped.
  return {
      {"strtr",
       {S("hi all"), A({{S("h"), S("-")}, {S("hi"), S("x")}, {S(""), S("y")}})},
       "'x all'",
       true},
      {"strtr", {S("a1b"), A({{I(1), S("one")}})}, "'aoneb'", true},
      {"strtr", {S("ab"), A({{S("a"), S("b")}, {S("b"), S("c")}})}, "'bc'", true},
      {"strtr", {S("abc"), S("ab"), S("x")}, "'xbc'", true},
      {"strtr", {S("aaa"), S("aa"), S("xy")}, "'xxx'", false},
      {"strtr", {S("abc"), S("x")}, "UNHANDLED", false},
      {"strtr", {S("abc"), L({})}, "'abc'", true},
      {"strtr", {S(""), A({{S("a"), S("b")}})}, "''", true},
      {"strtr", {S("abab"), A({{S("ab"), S("1")}, {S("ba"), S("2")}})}, "'11'", true},
      {"str_replace", {S(""), S("x"), S("abc")}, "'abc'", true},
      {"str_replace", {S("aa"), S("b"), S("aaa")}, "'ba'", true},
      {"str_replace", {L({S("a"), S("b")}), L({S("x")}), S("ab")}, "'x'", true},
      {"str_replace", {L({S("a"), S("b")}), L({S("b"), S("c")}), S("ab")}, "'cc'", true},
      {"str_replace", {L({S("a"), S("b")}), S("-"), S("abc")}, "'--c'", true},
      {"str_replace", {S("a"), S("b")}, "false", false},
      {"str_ireplace", {S("AB"), S("x"), S("aBcAb")}, "'xcx'", true},
      {"str_ireplace", {S("\xc9"), S("x"), S("\xe9\xc9")}, "'\\xe9x'", true},
      {"str_ireplace", {S("a"), S("b")}, "UNHANDLED", false},
      {"substr_replace", {S("Hello"), S("J"), I(0), I(1)}, "'Jello'", true},
      {"substr_replace", {S("abc"), S("X"), I(-1)}, "'abX'", true},
      {"substr_replace", {S("abc"), S("X"), I(1), I(-1)}, "'aXc'", true},
      {"substr_replace", {S("abc"), S("X"), I(5)}, "'abcX'", true},
      {"substr_replace", {S("abc"), S("X"), I(2), I(-5)}, "'abXc'", true},
      {"substr_replace", {S("abc"), S("X"), I(1), N()}, "'aXbc'", false},
      {"substr_replace", {S("abc"), S("X"), I(1), I(INT64_MAX)}, "'aX'", true},
      {"substr_replace", {S("abc"), S("X")}, "UNHANDLED", false},
      {"str_getcsv", {S("a,\"b,c\"")}, "[0=>'a',1=>'b,c']", true},
      {"str_getcsv", {S("\"a\"\"b\"")}, "[0=>'a\"b']", true},
      {"str_getcsv", {S("")}, "[0=>'']", false},
      {"str_getcsv", {S("a;b"), S(";")}, "[0=>'a',1=>'b']", true},
      {"str_getcsv", {S("a;b"), S("")}, "[0=>'a;b']", false},
      {"str_getcsv", {S("a,b\nc,d")}, "[0=>'a',1=>'b\\x0ac',2=>'d']", true},
      {"str_getcsv", {S("x\"y\"z")}, "[0=>'xyz']", false},
      {"str_getcsv", {}, "UNHANDLED", false},
  };
}

std::vector<Row> all_rows() {
  std::vector<Row> rows;
  // Each part is copied, since the elements of an initializer list are const. The order of the
  // tables is kept.
  for (auto part : {search_rows(), shape_rows(), format_rows(), replace_rows()})
    rows.insert(rows.end(), part.begin(), part.end());
  return rows;
}

// Needs no php: it holds the library to the want column. The next test holds the same column to
// PHP, so together they show that both sides agree on the marked rows.
TEST(StringBuiltins, EveryRowGivesItsValue) {
  for (const Row& row : all_rows()) {
    // The failure text adds the number of arguments, which helps tell apart rows that share a
    // name.
    EXPECT_EQ(render(call_direct(row.name, row.args)), row.want)
        << row.name << " #" << row.args.size();
  }
}

TEST(StringBuiltins, RowsMarkedPhpAgreeWithPhp) {
  std::vector<Call> calls;
  std::vector<const Row*> rows;
  // This vector must outlive rows, which stores pointers to its elements. Looping over a temporary
  // would leave those pointers dangling.
  const auto all = all_rows();
  for (const Row& row : all) {
    if (!row.php) continue;
    // calls and rows grow in step, so answer i belongs to rows[i].
    calls.push_back({row.name, row.args});
    rows.push_back(&row);
  }
  const auto answers = php_answers(calls);
  if (!answers) GTEST_SKIP() << "php is not installed";
  // Must abort the test on a size difference, because the loop reads both lists with one index.
  ASSERT_EQ(answers->size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The row number counts the rows marked php, not the position in the tables above.
    EXPECT_EQ((*answers)[i], rows[i]->want) << rows[i]->name << " row " << i;
  }
}

}  // namespace
}  // namespace php_vm::builtins
