// The evaluator's own functions, run as PHP programs. Rows marked like_php are also run
// through php8.2-cli when it is installed; the others are stated deviations of this
// interpreter (a "deviates" row).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "php_vm_evaluator/evaluator_testing.hpp"

namespace php_vm::evaluator {
namespace {

using testing::output_of;
using testing::scan_limits;

// Prints any value compactly: arrays as [k=>v,...], null N, true T, false F.
constexpr const char* kPrelude =
    "<?php function p($v) { if (is_array($v)) { echo '['; foreach ($v as $k => $x) {"
    " echo $k, '=>'; p($x); echo ','; } echo ']'; } elseif ($v === null) { echo 'N'; }"
    " elseif ($v === true) { echo 'T'; } elseif ($v === false) { echo 'F'; } else { echo $v; } }\n";

// One row of a table. `code` is appended to kPrelude, which already opens the PHP tag and defines
// p(), so it must not open the tag again. `want` is the whole output, compared exactly.
struct Case {
  const char* name;
  const char* code;
  const char* want;
  bool like_php;
};

// Runs each row as its own program. The checks are EXPECTs, so one failing row does not hide the
// ones after it, and the trace puts the row's name into the failure message.
void run_table(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string code = std::string(kPrelude) + c.code;
    EXPECT_EQ(output_of(code), c.want);
    if (c.like_php) {
      // Without a reference result the row is still checked against this interpreter, so a
      // like_php row passes on a machine that cannot confirm it. With one, the same `want` has to
      // hold for both.
      if (auto ref = testing::reference_output(code)) {
        EXPECT_EQ(*ref, c.want) << "php differs";
      }
    }
  }
}

// Lookups of functions, arguments, constants, variables and class members. The cyclic-extends row
// also guards termination: searching for the absent 'zz' would go from A to B and back to A
// without end if visited classes were not bounded in some way.
TEST(Intrinsics, QueriesArgumentsConstants) {
  // Several rows pack many answers into one string, read left to right. In "FFy3[...]" the two F
  // are the out-of-range indexes 5 and -1, y is argument 1, and 3 counts the surplus third
  // argument that f does not declare. In "2FT" a second define replaces the first, and constant
  // names are case-sensitive. In "1010110" the fourth digit is 0 because property_exists does not
  // find the inherited p on B, while the first is 1 because method_exists does find the inherited
  // m, whatever its case.
  run_table({
      {"function_exists of sinks", "p(function_exists('EVAL')); p(is_callable('eval'));", "TT",
       false},
      {"a closure is judged by its text", "p(is_callable(function () {}));", "F", false},
      {"func_get_args at top level", "p(func_get_args());", "[]", false},
      {"func_get_arg bounds",
       "function f($a, $b) { p(func_get_arg(5)); p(func_get_arg(-1)); p(func_get_arg(1));"
       " p(func_num_args()); p(func_get_args()); } f('x', 'y', 'z');",
       "FFy3[0=>x,1=>y,2=>z,]", false},
      {"define through a variable",
       "$d = 'define'; $d('X', 1); $d('X', 2); p(X); $e = 'defined'; p($e('x')); p($e('X'));",
       "2FT", false},
      {"get_defined_vars in a function",
       "function g($q) { $r = 2; $v = get_defined_vars(); p($v['q']); p($v['r']); } g(1);", "12",
       true},
      {"compact", "$x = 1; $w = 'v'; p(compact('x', ['w', 'z']));", "[x=>1,w=>v,]", true},
      // PHP keeps a variable that holds null.
      {"compact leaves out null", "$x = 1; $y = null; p(compact('x', ['y', 'z']));", "[x=>1,]",
       false},
      {"method_exists, property_exists, class_exists",
       "class A { public $p; function m() {} } class B extends A {} $b = new B; $b->dyn = 1;"
       "p((int)method_exists('b', 'M')); p((int)method_exists($b, 'x')); "
       "p((int)property_exists('A', 'p'));"
       "p((int)property_exists('B', 'p')); p((int)property_exists($b, 'dyn')); "
       "p((int)class_exists('a'));"
       "p((int)class_exists('nope'));",
       "1010110", false},
      {"method_exists over cyclic extends",
       "class A extends B {} class B extends A { function m() {} }"
       "p((int)method_exists('A', 'm')); p((int)method_exists('A', 'zz'));",
       "10", false},
      {"array builds a list", "$f = 'array'; p($f(1, 'b'));", "[0=>1,1=>b,]", false},
  });
}

// Functions that change their array argument in place, so most rows print both the return value
// and the array left behind. Keys matter as much as values here: each function has its own rule
// for renumbering.
TEST(Intrinsics, ArrayStackFunctions) {
  // An offset of -1 removes the last element, and an offset past the end removes nothing.
  // array_push continues from the highest integer key, so after 5 comes 6. array_unshift renumbers
  // integer keys but keeps 'k', and returns the new length: two old elements plus two new ones
  // give 4. Popping or shifting an empty array gives null, the NN near the end of the last row.
  run_table({
      {"array_splice with replacement",
       "$a = [1, 2, 3, 4]; $r = array_splice($a, 1, 2, ['x']); p($a); p($r);",
       "[0=>1,1=>x,2=>4,][0=>2,1=>3,]", true},
      {"array_splice negative and beyond",
       "$a = [1, 2, 3]; array_splice($a, -1); p($a); $b = [1, 2]; array_splice($b, 10); p($b);",
       "[0=>1,1=>2,][0=>1,1=>2,]", true},
      {"array_splice drops string keys",
       "$a = ['k' => 1, 'j' => 2]; array_splice($a, 1, 0, 'n'); p($a);", "[0=>1,1=>n,2=>2,]",
       false},
      // The next index, as $a[] = uses.
      {"array_push uses the next index", "$a = [5 => 'a']; p(array_push($a, 'b')); p($a);",
       "2[5=>a,6=>b,]", true},
      {"array_unshift renumbers",
       "$a = [3 => 'a', 'k' => 'b']; p(array_unshift($a, 'x', 'y')); p($a);",
       "4[0=>x,1=>y,2=>a,k=>b,]", true},
      {"array_pop and array_shift",
       "$a = [2 => 'a', 'k' => 'b', 7 => 'c']; p(array_pop($a)); p($a); p(array_shift($a)); p($a);"
       "$e = []; p(array_shift($e)); p(array_pop($e)); p($e);",
       "c[2=>a,k=>b,]a[k=>b,]NN[]", true},
  });
}

// Calls made through a callable value, and the hooks a program can register: error handler, output
// buffers and shutdown functions.
TEST(Intrinsics, CallbacksAndHandlers) {
  // An array that is no complete callable makes call_user_func return its remaining arguments as a
  // list, hence [0=>2,]. A string in place of the argument list calls the function with no
  // arguments. In the buffer row, T is ob_end_flush with no buffer open; then the inner buffer's
  // 'b' is flushed into the outer one after 'a', so the captured text is 'ab' and is printed once,
  // after the outer buffer has been discarded.
  run_table({
      {"call_user_func with an incomplete array", "p(call_user_func([1], 2));", "[0=>2,]", false},
      {"call_user_func_array with a string list",
       "function up() { return 'called:' . func_num_args(); } p(call_user_func_array('up', "
       "'abc'));",
       "called:0", false},
      {"call_user_func_array spreads",
       "function j($a, $b) { return $a . $b; } p(call_user_func_array('j', ['x', 'y']));", "xy",
       true},
      {"call_user_func with a closure and a static array callable",
       "class C { static function s($v) { return 'S' . $v; } }"
       "p(call_user_func(function ($v) { return $v * 2; }, 21)); p(call_user_func(['C', 's'], 1));",
       "42S1", true},
      {"trigger_error calls the handler",
       "function h($l, $m, $f, $n) { echo $l, $m, $f, $n; } set_error_handler('h'); "
       "trigger_error('m');",
       "256m/tmp/file.php0", false},
      {"trigger_error without handler", "p(trigger_error('m'));", "T", false},
      {"output buffers",
       "ob_start(); echo 'x'; $s = ob_get_clean(); echo '[', $s, ']'; p(ob_end_flush());"
       "ob_start(); echo 'a'; ob_start(); echo 'b'; ob_end_flush(); $t = ob_get_contents(); "
       "ob_end_clean(); echo $t;",
       "[x]Tab", false},
      {"shutdown function runs at the end",
       "function bye($w) { echo 'bye ', $w; } register_shutdown_function('bye', 'now'); echo 'run "
       "';",
       "run bye now", true},
  });
}

// Covers the form of preg_match and preg_match_all that writes a matches variable, so rows print
// both the return value and $m. A pattern that does not compile still overwrites $m, here
// replacing 5 with an empty array.
TEST(Intrinsics, PregMatch) {
  // The matches array has one entry per group of the pattern, padded with empty strings: /(a)(b)?/
  // on 'a' gives three entries, the last one empty. The binary rows print hex so that no raw byte
  // reaches the expected text: "10061fea" is the result 1, the match 00 61 fe, then the group 'a'.
  // In the last row $m[0] is not a plain variable, so nothing is stored, yet the match still
  // counts as 1.
  run_table({
      {"groups that did not take part", "p(preg_match('/(a)(b)?/', 'a', $m)); p($m);",
       "1[0=>a,1=>a,2=>,]", false},
      {"uncompilable pattern", "$m = 5; p(preg_match('/(a/', 'a', $m)); p($m);", "0[]", false},
      {"match_all pattern order", "p(preg_match_all('/a(b)?/', 'aab', $m)); p($m);",
       "2[0=>[0=>a,1=>ab,],1=>[0=>,1=>b,],]", true},
      {"ascii match", "p(preg_match('/w(or)ld/i', 'Hello WORLD', $m)); p($m);",
       "1[0=>WORLD,1=>OR,]", true},
      // Binary subjects are matched byte for byte, never repaired.
      {"binary subject",
       "p(preg_match('/\\x00(.)\\xfe/', \"\\xff\\x00a\\xfe\", $m)); p(bin2hex($m[0])); p($m[1]);",
       "10061fea", true},
      {"high-byte class over invalid UTF-8",
       "p(preg_match_all('/[\\x80-\\xff]+/', \"ab\\xc3\\xa9\\xff-\\x80\", $m)); "
       "p(bin2hex($m[0][0]));"
       " p(bin2hex($m[0][1]));",
       "2c3a9ff80", true},
      {"third argument not a variable is not evaluated",
       "$m = []; p(preg_match('/x/', 'x', $m[0])); p($m);", "1[]", false},
  });
}

// Covers the replacement string, the code-running e modifier and the callback form. An unusable
// pattern returns the subject unchanged, and an array given as the pattern is such a case because
// it is read as the text "Array", which has no valid delimiter.
TEST(Intrinsics, PregReplace) {
  // Quoting is doubled, once for C++ and once for PHP: the backreference row hands the engine
  // \2$1${1}, where only the first two forms expand, giving "ba${1}". Code run by e shares the
  // caller's variables, so $seen survives the call, and both prints give Kz. The callback sees
  // trailing unset groups left out (count 2), but an unset group before a set one is kept as empty
  // (count 4). An array callable is looked up under the lower-cased text "array", whose list
  // result prints as "Array".
  run_table({
      {"unusable delimiter", "p(preg_replace(' a ', 'b', 'a a'));", "a a", false},
      {"array pattern gives the subject", "p(preg_replace(['/a/'], 'b', 'aa'));", "aa", false},
      {"backreferences", "p(preg_replace('/(a)(b)/', '\\\\2$1${1}', 'ab'));", "ba${1}", false},
      {"empty matches", "p(preg_replace('/x*/', 'R', 'ab')); p(preg_replace('/x*/', 'R', ''));",
       "RaRbR", false},
      {"e modifier runs code", "p(preg_replace('/(.*)/e', 'strtoupper(\\'\\\\1\\')', 'abc'));",
       "ABC", false},
      {"e code sees and sets variables",
       "$k = 'K'; $r = preg_replace('/(.)/e', '$seen = $k . \"\\\\1\"', 'z'); p($r); p($seen);",
       "KzKz", false},
      {"upper-case E does not run code", "p(preg_replace('/a/E', 'strtoupper(1)', 'a'));",
       "strtoupper(1)", false},
      {"e code that does not parse becomes empty", "p(preg_replace('/a/e', ')))(', 'xay'));", "xy",
       false},
      {"callback gets the groups",
       "p(preg_replace_callback('/(a)(x)?(b)/', function ($m) { return count($m) . $m[2] . $m[3]; "
       "}, 'ab'));",
       "4b", false},
      {"callback trailing unset groups are absent",
       "p(preg_replace_callback('/(a)(x)?/', function ($m) { return count($m); }, 'a'));", "2",
       true},
      {"callback with a decoding closure",
       "p(preg_replace_callback('/[0-9a-f]{2}/', function ($m) { return chr(hexdec($m[0])); }, "
       "'6869'));",
       "hi", true},
      {"array callable is called by the name array",
       "class Q { static function f($m) { return 'no'; } }"
       "p(preg_replace_callback('/a/', ['Q', 'f'], 'xa'));",
       "xArray", false},
      {"byte-wise copy of multi-byte text",
       "p(preg_replace_callback('/./', function ($m) { return '[' . strlen($m[0]) . ']'; }, "
       "\"\\xc3\\xa9\"));",
       "[1][1]", true},
      {"array subject is the text Array", "p(preg_replace('/r/', 'R', ['x']));", "ARRay", false},
      {"ie is caseless and runs code", "p(preg_replace('/A/ie', '1+1', 'xa'));", "x2", false},
      {"e code that throws fails the call",
       "try { preg_replace('/a/e', 'throw new Exception(\"x\")', 'a'); echo 'no'; }"
       " catch (Exception $e) { echo 'thrown'; }",
       "thrown", false},
      {"count argument is not written",
       "$c = 'old'; preg_replace('/a/', 'b', 'aa', -1, $c); p($c);", "old", false},
  });
}

TEST(Intrinsics, PregReplaceKeepsBytes) {
  // Compressed payloads pass through: invalid UTF-8 is matched and copied as bytes.
  const std::string code = std::string(kPrelude) +
                           "$s = \"\\xff\\x00a\\xfe\"; $r = preg_replace('/a/', 'b', $s);"
                           " echo bin2hex($r), '|', bin2hex(preg_replace_callback('/\\xfe/',"
                           " function ($m) { return $m[0] . $m[0]; }, $s));";
  // The subject is ff 00 61 fe. The first call turns 61 into 62; the second doubles the final fe.
  // The ff and 00 must come through untouched in both.
  EXPECT_EQ(output_of(code), "ff0062fe|ff0061fefe");
}

// Reaching a replacement cap is not an error: the rest of the subject is copied as it is, which is
// why the last two characters are "ba". Outgrowing the string size, by contrast, fails the call
// with an exception that PHP code can catch.
TEST(Intrinsics, PregReplaceLimits) {
  // 10,001 matches: the last stays; with e the 1,001st.
  run_table({
      {"replacement cap",
       "$r = preg_replace('/a/', 'b', str_repeat('a', 10001)); p(substr($r, -2));", "ba", false},
      {"eval replacement cap",
       "$r = preg_replace('/a/e', '\"b\"', str_repeat('a', 1001)); p(substr($r, -2));", "ba",
       false},
  });
  // A growing replacement ends with the string-size limit instead of exhausting memory.
  const std::string bomb =
      std::string(kPrelude) +
      "$big = str_repeat(str_repeat('x', 1000), 1000); try { $r = preg_replace('/a/', $big,"
      " str_repeat('a', 100)); echo 'no'; } catch (Exception $e) { echo $e->getMessage(); }";
  // Each replacement adds 1,000,000 bytes. Two fit within 2,097,152 and the third would not, so
  // the call fails long before its 100 matches are used up.
  EXPECT_EQ(output_of(bomb), "string size limit exceeded (2097152 bytes)");
}

// Drives the VM directly rather than through output_of, because the cache has to be inspected
// after the run.
TEST(Intrinsics, PatternCacheStaysBounded) {
  PhpVm vm = PhpVm::create();
  vm.reset();
  scan_limits(vm);
  const std::string code =
      "<?php for ($i = 0; $i < 2000; $i++) { preg_replace('/p' . $i . '/', 'x', 'p1'); } echo "
      "'ok';";
  (void)vm.execute(code);
  EXPECT_EQ(vm.output, "ok");
  // The loop uses 2000 different patterns, /p0/ to /p1999/. The lower bound below matters too: a
  // cache that stored nothing would meet the upper bound without testing it.
  EXPECT_LE(vm.pcre_cache.entries(), intrinsics::limits::kPcreCacheEntries);
  EXPECT_GT(vm.pcre_cache.entries(), 0u);
}

// Functions that call back into PHP code for each element. Most array_walk rows pin down which
// variable receives the changed value, since the callback's first parameter is written back even
// when it is not declared by reference.
TEST(Intrinsics, ArrayCallbacks) {
  // array_map over several arrays pads the shorter one with null. In the nested row, $a['1']
  // reaches the integer key 1. In the depth row, deep(255) down to deep(0) is 256 nested calls, so
  // the callback would be the 257th; it is refused and $a[0] stays 1. An exception thrown inside a
  // callback is handled differently: the walk goes on, and even the throwing element keeps its new
  // value, 12.
  run_table({
      {"array_map keeps keys", "p(array_map('strtoupper', ['a' => 'x', 5 => 'y']));",
       "[a=>X,5=>Y,]", true},
      {"array_map null and non-arrays", "p(array_map(null, 5)); p(array_map('trim', 'abc'));", "5N",
       false},
      {"array_map rows",
       "p(array_map(null, [1, 2], ['a'])); p(array_map(null, ['x' => 1, 'y' => 5], [3]));",
       "[0=>[0=>1,1=>a,],1=>[0=>2,1=>N,],][0=>[0=>1,1=>3,],1=>[0=>5,1=>N,],]", true},
      {"array_map with a decoding closure",
       "p(array_map(function ($c) { return chr($c); }, [104, 105]));", "[0=>h,1=>i,]", true},
      {"array_filter without callback", "p(array_filter([0, 1, '', 'a', '0', null, [], [0]]));",
       "[1=>1,3=>a,7=>[0=>0,],]", true},
      {"array_filter null callback drops all",
       "p(array_filter([1, 2], null)); p(array_filter('abc'));", "[]N", false},
      {"array_filter passes values only",
       "p(array_filter(['a' => 1, 'b' => 2], function ($v) { return $v > 1; }, "
       "ARRAY_FILTER_USE_KEY));",
       "[b=>2,]", false},
      {"array_walk writes the first parameter back",
       "$a = [1, 2]; array_walk($a, function ($v, $k) { $v = $v * 2; }); p($a);", "[0=>2,1=>4,]",
       false},
      {"array_walk with extra argument",
       "$a = ['p' => 'a']; array_walk($a, function (&$v, $k, $x) { $v = $x . $v . $k; }, 'x_'); "
       "p($a);",
       "[p=>x_ap,]", true},
      {"array_walk by builtin name leaves the array",
       "$a = ['a']; p(array_walk($a, 'strtoupper')); p($a);", "T[0=>a,]", false},
      {"array_walk with unusable callbacks",
       "$a = [1]; p(array_walk($a, 42)); p(array_walk($a, [1])); p($a);", "TT[0=>1,]", false},
      {"array_walk on a nested element",
       "$a = ['k' => [1], 1 => [5]]; array_walk($a['k'], function ($v) { $v = 9; }); p($a);"
       "array_walk($a['1'], function ($v) { $v = 7; }); p($a);",
       "[k=>[0=>9,],1=>[0=>5,],][k=>[0=>9,],1=>[0=>7,],]", false},
      {"array_walk callback sees value, key and extra",
       "$a = ['k' => 'v']; array_walk($a, function ($v, $k, $x) { p(func_get_args()); }, 'e');",
       "[0=>v,1=>k,2=>e,]", false},
      {"array_walk array callable gets no extra argument",
       "class W { static function m() { p(func_num_args()); } } $a = [1];"
       " array_walk($a, ['W', 'm'], 'extra');",
       "2", false},
      {"array_walk on GLOBALS inside a function writes a local",
       "$g = [1]; function f() { array_walk($GLOBALS['g'], function ($v) { $v = 5; }); p($g); }"
       " f(); p($g);",
       "[0=>5,][0=>1,]", false},
      {"walk callback beyond the call depth",
       "function deep($n) { if ($n > 0) return deep($n - 1); $a = [1];"
       " try { array_walk($a, function ($v) { $v = 2; }); } catch (Exception $e) { echo 'depth'; }"
       " echo $a[0]; } deep(255);",
       "depth1", false},
      {"array_walk keeps going after a throw",
       "$a = [1, 2, 3]; array_walk($a, function ($v) { $v = $v + 10; if ($v == 12) throw new "
       "Exception('x'); });"
       " p($a);",
       "[0=>11,1=>12,2=>13,]", false},
  });
}

// parse_str with and without a target, and extract. The last row chains the two, building a
// function name from pieces that arrive as query-string values.
TEST(Intrinsics, VariableImport) {
  // A later piece replaces an earlier one under the same key, whichever of them is the array form.
  // For integer keys, 5, 05 and %2B5 all become 5, so 'c' wins; a bare + decodes to a space, so
  // "+6" stays the string key " 6". extract returns how many variables it set: 3 of the 6 entries,
  // as '1x', the integer key 0 and the empty name are passed over. The byte FF is stored as ef bf
  // bd, the UTF-8 replacement character.
  run_table({
      {"parse_str into variables", "parse_str('a=1&b%5B%5D=2&=3&c'); p($a); p($c); p(isset($b));",
       "1F", false},
      {"parse_str into an array", "parse_str('x[]=1&x[]=2&y=3', $r); p($r);",
       "[x=>[0=>1,1=>2,],y=>3,]", true},
      {"parse_str overwrites",
       "parse_str('x=1&x[]=2', $r); p($r); parse_str('x[]=1&x=2', $r); p($r);",
       "[x=>[0=>2,],][x=>2,]", true},
      {"parse_str integer keys", "parse_str('5=a&05=b&%2B5=c&-0=d&+6=e', $r); p($r);",
       "[5=>c,0=>d, 6=>e,]", false},
      {"parse_str brackets are not parsed", "parse_str('a[b]=1&c.d=2&=3&&e', $r); p($r);",
       "[a[b]=>1,c.d=>2,e=>,]", false},
      {"parse_str into a non-variable", "$r = []; p(parse_str('a=1', $r['k'])); p($r);", "N[]",
       false},
      {"extract",
       "p(extract(['a' => 1, 'B' => 2, '_c' => 3, '1x' => 4, 0 => 5, '' => 6]));"
       " p($a); p($B); p($_c);",
       "3123", true},
      {"extract odd names and non-arrays", "p(extract(['a b' => 1])); p(extract('str'));", "10",
       false},
      {"parse_str stores repaired bytes", "parse_str('a=%FF', $r); p(bin2hex($r['a']));", "efbfbd",
       false},
      {"extract by name", "call_user_func('extract', ['q' => 1]); p($q);", "1", true},
      {"parse_str then extract", "parse_str('f=ev&g=al', $q); extract($q); $fn = $f . $g; p($fn);",
       "eval", true},
  });
}

TEST(Intrinsics, ParseStrBudget) {
  // 2 MiB of x[]=& pieces: the array-size limit ends it quickly, without copying per piece.
  const std::string code =
      "<?php $q = str_repeat(str_repeat('x[]=&', 1000), 419); echo strlen($q) > 2000000 ? 'big|' : "
      "'';"
      " try { parse_str($q, $r); echo 'parsed'; } catch (Exception $e) { echo $e->getMessage(); }";
  // 419,000 pieces make 2,095,000 bytes, enough for the 'big|' marker. All of them append to the
  // one inner array x, so the walk stops at piece 10,001, when the size about to be reached is
  // checked.
  EXPECT_EQ(output_of(code), "big|array size limit exceeded (10001 entries)");
}

// Sorting by built-in order and by user comparators. The array is printed with its keys because
// functions differ in whether they renumber.
TEST(Intrinsics, Sorting) {
  // Built-in order compares string forms, so 10 comes before 2, and true, 1 and '1' count as equal
  // and keep their order. ksort puts integer keys in numeric order, with '9a' after them. shuffle
  // renumbers but does not reorder, which keeps runs repeatable. The six dots are one comparator
  // call for each pair of four elements (4 * 3 / 2); a result of 0.9 does not count as greater, so
  // nothing moves.
  run_table({
      {"sort by string form", "$a = [10, 9, 2]; sort($a); p($a);", "[0=>10,1=>2,2=>9,]", false},
      {"rsort is stable", "$a = ['b', 'a', 'b']; rsort($a); p($a);", "[0=>b,1=>b,2=>a,]", true},
      {"sort renumbers", "$a = ['k' => 1]; sort($a); p($a);", "[0=>1,]", true},
      {"shuffle keeps order", "$a = ['x' => 1, 'y' => 2]; shuffle($a); p($a);", "[0=>1,1=>2,]",
       false},
      {"ksort mixed keys", "$a = [10 => 'a', 9 => 'b', '9a' => 'c']; ksort($a); p($a);",
       "[9=>b,10=>a,9a=>c,]", false},
      {"krsort", "$a = [1 => 'a', 2 => 'b', 3 => 'c']; krsort($a); p($a);", "[3=>c,2=>b,1=>a,]",
       true},
      {"asort keeps equal forms in order",
       "$a = ['t' => true, 'i' => 1, 's' => '1']; asort($a); p($a);", "[t=>T,i=>1,s=>1,]", false},
      {"non-variables and non-arrays",
       "$a = ['k' => [3, 1]]; p(sort($a['k'])); p($a); $s = 'str'; p(sort($s)); p($s);",
       "T[k=>[0=>3,1=>1,],]Tstr", false},
      {"usort writes back renumbered",
       "$a = ['x' => 3, 'y' => 1, 'z' => 2]; usort($a, function ($p, $q) { return $p - $q; }); "
       "p($a);",
       "[0=>1,1=>2,2=>3,]", true},
      {"uasort keeps keys",
       "$a = ['x' => 3, 'y' => 1]; uasort($a, function ($p, $q) { return $p - $q; }); p($a);",
       "[y=>1,x=>3,]", true},
      {"uksort compares keys",
       "$a = ['b' => 1, 'a' => 2]; uksort($a, function ($p, $q) { return strcmp($p, $q); }); "
       "p($a);",
       "[a=>2,b=>1,]", true},
      {"comparator call count",
       "$n = 0; $a = [4, 3, 2, 1]; usort($a, function ($p, $q) use (&$n) { echo '.'; return 0.9; "
       "}); p($a);",
       "......[0=>4,1=>3,2=>2,3=>1,]", false},
      {"usort of a non-array", "p(usort($x, 'strcmp'));", "F", false},
  });
}

// Array forms of str_replace and str_ireplace. Searches are applied one after another to the whole
// subject, so their order affects the result.
TEST(Intrinsics, StrReplaceArrays) {
  // With searches a, b and replacements b, c, the subject 'a' becomes 'b' and then 'c'. A search
  // without a matching replacement deletes its text, so 'abc' shrinks to '1'. An array subject
  // keeps its keys, and its values are taken as strings: 12 becomes 'one2'.
  run_table({
      {"pairs",
       "p(str_replace(['a', 'b'], ['1', '2'], 'ab')); p(str_replace(['a', 'b'], ['1', '2'], "
       "'ba'));",
       "1221", true},
      {"one replacement string serves every search", "p(str_replace(['a', 'b'], 'X', 'ab'));", "XX",
       true},
      {"short replacement list removes", "p(str_replace(['a', 'b', 'c'], ['1'], 'abc'));", "1",
       true},
      {"later searches see earlier results", "p(str_replace(['a', 'b'], ['b', 'c'], 'a'));", "c",
       true},
      {"array subject", "p(str_replace(['1'], ['one'], ['k1' => 12, 'k2' => 'x1']));",
       "[k1=>one2,k2=>xone,]", true},
      {"array subject with string search and replacement",
       "p(str_replace('a', 'b', ['k' => 'aa', 'ba'])); p(str_ireplace('A', '', ['xAa', 7]));",
       "[k=>bb,0=>bb,][0=>x,1=>7,]", true},
      {"case-insensitive", "p(str_ireplace(['AB'], ['xY'], 'aBab'));", "xYxY", true},
      {"rebuild a function name",
       "$f = str_replace(['#', '@'], ['e', 'a'], '#v@l'); $f('echo \"ran\";');", "ran", false},
  });
}

TEST(Intrinsics, StrReplaceBomb) {
  // Array search x array subject x a growing replacement: the string-size limit ends it.
  const std::string code =
      "<?php $s = array_fill(0, 50, 'aaaa'); $r = str_repeat('aa', 1000);"
      " for ($i = 0; $i < 10; $i++) { $s = str_replace(['a', 'a', 'a'], $r, $s); } echo 'done';";
  // The replacement is 2000 bytes of 'a', so one element goes from 4 bytes to 8,000 after the
  // first search and would need 16,000,000 after the second.
  const auto r = testing::run_php(code, scan_limits);
  EXPECT_EQ(r.output, "");
  ASSERT_FALSE(r.result.has_value());
  EXPECT_TRUE(r.result.error().is(value::VmError::Kind::StringSizeLimit))
      << r.result.error().debug();
}

// Each program strains a different limit: array size, string size, the pattern cache and class
// lookup over a cycle.
TEST(Intrinsics, BudgetsOnFourThreads) {
  const std::vector<std::string> programs = {
      "<?php $q = str_repeat(str_repeat('x[]=&', 1000), 419); parse_str($q, $r); echo 'x';",
      "<?php $s = array_fill(0, 50, 'aaaa'); for ($i = 0; $i < 10; $i++) { $s = str_replace(['a', "
      "'a'], str_repeat('a', 999), $s); }",
      "<?php for ($i = 0; $i < 3000; $i++) { preg_replace('/u' . $i . '/', '', 'x'); } echo 'y';",
      "<?php class A extends B {} class B extends A {} $o = new A; $o->m(); echo 'z';",
  };
  // What a run leaves: its output and how it ended. A budget kept per run (not shared by the
  // threads, not left over from an earlier run) ends every run the same way on any thread.
  const auto outcome = [](const std::string& code) {
    const auto r = testing::run_php(code, scan_limits);
    return r.output + "|" + (r.result.has_value() ? std::string("ok") : r.result.error().debug());
  };
  std::vector<std::string> alone;
  // The baseline is taken on this thread before any other starts, so nothing runs beside it.
  for (const auto& p : programs) alone.push_back(outcome(p));
  constexpr int kRounds = 3;
  // Sized before the threads start, so the outer vector never reallocates under them. Each thread
  // appends only to its own element, and no lock is needed.
  std::vector<std::vector<std::string>> seen(programs.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < programs.size(); ++i) {
    // `i` is captured by value because the loop variable moves on while the thread runs.
    threads.emplace_back([&, i] {
      for (int round = 0; round < kRounds; ++round) seen[i].push_back(outcome(programs[i]));
    });
  }
  // All threads must be joined before `seen` is read below.
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < programs.size(); ++i) {
    for (const auto& got : seen[i]) EXPECT_EQ(got, alone[i]) << programs[i];
  }
}

TEST(Intrinsics, WalkPastTheInstructionLimitEndsTheRun) {
  const std::string code =
      "<?php $a = [1, 2, 3]; array_walk($a, function ($v) { $v = 9; while (true) {} }); echo "
      "'after';";
  auto r = testing::run_php(code, [](PhpVm& vm) {
    scan_limits(vm);
    // Set after scan_limits, so this lower value is the one in force. The callback never returns,
    // so only the limit can end the run.
    vm.instruction_limit = 10'000;
  });
  ASSERT_FALSE(r.result.has_value());
  // The budget error has to end the program, unlike an exception thrown by a callback, after which
  // array_walk carries on. Empty output shows that the echo was not reached.
  EXPECT_TRUE(r.result.error().is(value::VmError::Kind::InstructionLimit));
  EXPECT_EQ(r.output, "");
}

// (a+)+ can split a run of 20 letters in 2^19 = 524,288 ways, and the run is followed by 'c', not
// 'b', so all that work fails. The subject holds 200 such runs.
TEST(Intrinsics, BacktrackingReplacementStopsAtTheDeadline) {
  // Every search backtracks close to the match limit before it matches "c": without a clock
  // read per match the run would go on long past its deadline, as the tick count stays far
  // below the clock interval.
  const std::string code =
      "<?php $s = str_repeat(str_repeat('a', 20) . 'c', 200);"
      " $r = preg_replace('/(a+)+b|c/', 'X', $s); echo 'finished';";
  auto r = testing::run_php(code, [](PhpVm& vm) {
    scan_limits(vm);
    // The deadline is computed inside the setup callback, so the 100 ms are not spent on work done
    // before it.
    vm.deadline = PhpVm::Clock::now() + std::chrono::milliseconds(100);
  });
  ASSERT_FALSE(r.result.has_value());
  EXPECT_TRUE(r.result.error().is(value::VmError::Kind::Timeout)) << r.result.error().debug();
  EXPECT_EQ(r.output, "");
}

// The pattern has 1000 optional letters and the subject 1,048,576, with no 'b' anywhere to match.
TEST(Intrinsics, PregMatchWithMatchesRefusesWhatCannotFinishInTime) {
  // The engine cannot be stopped inside one match; a program this large over a megabyte would
  // run for seconds past any deadline, so the call answers false as a failed match does.
  const std::string code =
      "<?php $p = '/(' . str_repeat('a?', 1000) . ')b/'; $s = str_repeat(str_repeat('a', 1024), "
      "1024);"
      " echo preg_match($p, $s, $m) === false ? 'F' : 'T';"
      " echo preg_match_all($p, $s, $m) === false ? 'F' : 'T';"
      " echo preg_match('/(a+)b/', 'aab', $m), $m[1];";
  const auto r = testing::run_php(code, scan_limits);
  ASSERT_TRUE(r.result.has_value()) << r.result.error().debug();
  // Both large calls give F. The small match that follows returns 1 with the group 'aa', so a
  // refusal does not spoil later calls in the same run.
  EXPECT_EQ(r.output, "FF1aa");
}

}  // namespace
}  // namespace php_vm::evaluator
