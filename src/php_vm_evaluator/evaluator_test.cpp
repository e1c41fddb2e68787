/*
 * Runs a table of short PHP programs through the evaluator and checks what each one prints. A
 * single test loops over the table: a program is expected to finish without an error, and its
 * output is then compared either with text stored in the case or with what a reference interpreter
 * prints for the same source. Stored text takes precedence, so the reference is asked only about
 * cases that have none. On a host with no reference, those cases check only that the program
 * finishes.
 */
#include "php_vm_evaluator/evaluator.hpp"

#include <gtest/gtest.h>

#include "php_vm_evaluator/evaluator_testing.hpp"

namespace php_vm::evaluator {
namespace {

using testing::reference_output;
using testing::run_php;

// Programs whose output this interpreter and PHP agree on, or, where `deviates` is set, the
// output this interpreter gives on purpose (PHP's differs).
struct DiffCase {
  // Shown in the trace of a failed expectation, which is how a failure is tied to its row in the
  // table.
  const char* name;
  // C++ escapes are resolved before PHP sees the source, so \n is a real newline, which the nowdoc
  // case needs around its end marker. The null-coalescing assignments are written with ?\? because
  // two question marks followed by = form a trigraph that would turn into # where trigraphs are
  // enabled.
  const char* code;
  // Null means the output must match the reference. The test looks at the pointer and not at the
  // text, so a zero-length expectation still counts as set.
  const char* deviates = nullptr;
};

// Several rows pin down control flow between statements. In switch_continue, the plain continue at
// $i = 1 passes through the switch to the loop, which skips the echo and gives 02; in
// switch_continue_2 the extra level ends the loop after 0. In nested_break, break 2 loses one
// level in the inner loop and ends the outer one, leaving "00 10 ". In foreach_snapshot, the first
// loop prints 123 although its body appends, and the second walks all six elements. In
// switch_default_first, nothing matches 5, so execution starts at default and falls through to
// print d1.
const DiffCase kDiffCases[] = {
    {"arithmetic", "<?php echo 1 + 2 * 3, ' ', 7 / 2, ' ', 10 / 5, ' ', -7 % 3, ' ', 7 % -3;"},
    {"float_forms", "<?php echo 0.1 + 0.2 == 0.3 ? 'y' : 'n', ' ', 1.5 * 2, ' ', -2.5, ' ', 1e3;"},
    {"numeric_strings", "<?php echo '12' + 3, ' ', '1.5' + 1, ' ', ' 12' == 12 ? 'y' : 'n';"},
    {"leading_int_equal", "<?php echo '12abc' == 12 ? 'y' : 'n';", "y"},
    // A string against an integer compares by the string's leading integer, hex included.
    {"hex_string_equal", "<?php echo '0x1A' == 26 ? 'y' : 'n';", "y"},
    {"string_building", "<?php $s = ''; for ($i = 0; $i < 5; $i++) { $s .= $i . ','; } echo $s;"},
    {"concat_mixed", "<?php echo 'a' . 'b' . 1 . 2.5 . null . true;"},
    {"interpolation", "<?php $n = 'w'; $a = ['x', 'k' => 'v']; echo \"h $n {$a['k']} ${n}\";"},
    {"interp_index",
     "<?php $s = 'abcdef'; $a = [5 => 'five', 'key' => 'K']; "
     "echo \"$s[2]$s[4]|$a[5]|$a[key]\";"},
    {"arrays_append",
     "<?php $a = [5 => 'x']; $a[] = 'y'; $a['k'] = 1; $a[] = 'z'; "
     "foreach ($a as $k => $v) echo \"$k=$v \";"},
    {"array_keys",
     "<?php $a = []; $a['7'] = 'i'; $a['07'] = 's'; $a[true] = 'b'; $a[1.9] = 'f'; "
     "foreach ($a as $k => $v) echo \"[$k]$v\";"},
    {"nested_arrays",
     "<?php $a['x']['y'] = 1; $a['x']['z'][] = 2; echo $a['x']['y'], $a['x']['z'][0];"},
    {"list_assign",
     "<?php list($a, $b) = ['p', 'q']; list(, $c) = [1, 2]; [$d, $e] = [3, 4]; "
     "echo $a, $b, $c, $d, $e;"},
    {"string_offsets",
     "<?php $s = 'abc'; $s[1] = 'X'; $s[-1] = 'z'; echo $s, $s[0], $s[-2], "
     "'|', $s[10], '|', $s[-4];"},
    // An offset outside the string reads as the empty string, which `??` does not replace.
    {"string_offset_coalesce", "<?php $s = 'abc'; echo $s[10] ?? 'none';", ""},
    {"while_loop",
     "<?php $i = 0; while ($i < 5) { $i++; if ($i == 2) continue; if ($i == 4) break; "
     "echo $i; }"},
    {"do_while", "<?php $i = 10; do { echo $i; $i--; } while ($i > 7);"},
    {"nested_break",
     "<?php for ($i = 0; $i < 3; $i++) { for ($j = 0; $j < 3; $j++) { "
     "if ($j == 1) continue 2; if ($i == 2) break 2; echo $i, $j, ' '; } }"},
    {"foreach_snapshot",
     "<?php $a = [1, 2, 3]; foreach ($a as $v) { $a[] = $v; echo $v; } "
     "foreach ($a as $v) echo $v;"},
    {"switch_loose",
     "<?php switch ('1') { case 1: echo 'one'; case 2: echo 'two'; break; "
     "default: echo 'd'; }"},
    {"switch_default_first", "<?php switch (5) { default: echo 'd'; case 1: echo '1'; }"},
    {"switch_continue",
     "<?php for ($i = 0; $i < 3; $i++) { switch ($i) { case 1: continue; } "
     "echo $i; }",
     "02"},
    // A switch is not a loop level: `continue 2` leaves the loop around it.
    {"switch_continue_2",
     "<?php for ($i = 0; $i < 3; $i++) { switch ($i) { case 1: continue 2; } "
     "echo $i; }",
     "0"},
    {"goto_forward", "<?php goto a; echo 1; a: echo 2;"},
    {"goto_backward", "<?php $i = 0; a: $i++; if ($i < 3) goto a; echo $i;"},
    {"goto_label_case", "<?php $i = 0; A: $i++; if ($i < 3) goto a; echo $i;", "3"},
    {"goto_out_of_loop", "<?php while (true) { goto out; } out: echo 'done';"},
    {"globals_read", "<?php $x = 5; function f() { return 1; } echo $GLOBALS['x'];"},
    {"globals_write", "<?php $GLOBALS['y'] = 7; echo $y;"},
    {"variable_variables", "<?php $n = 'v'; $$n = 3; echo $v; ${'w' . 'x'} = 4; echo $wx;"},
    {"varvar_element", "<?php $n = 'arr'; $$n['k'] = 5; echo $arr['k'];"},
    {"varvar_levels",
     "<?php $a = 'b'; $b = 'c'; $c = 'd'; $d = 'e'; echo $$$a, $$$$a; $$$a = 'Z'; echo $c;"},
    {"compound_ops",
     "<?php $a = 5; $a += 3; $a -= 1; $a *= 2; $a /= 7; $a .= 'x'; echo $a; "
     "$b = 6; $b &= 3; $b |= 8; $b ^= 1; $b <<= 2; $b >>= 1; echo ' ', $b;"},
    {"power",
     "<?php echo 2 ** 10, ' ', 2 ** -1, ' ', 2 ** 62, ' ', (-2) ** 3; $p = 3; $p **= 2; "
     "echo ' ', $p, ' ', 2 ** 0.5 > 1.41 ? 'y' : 'n';"},
    // Floats print as plain digits, never with an exponent.
    {"power_float_form", "<?php echo 2 ** 63;", "9223372036854776000"},
    {"null_coalesce_assign",
     "<?php $a = null; $a ?\?= 'set'; $b = 'keep'; $b ?\?= 'no'; "
     "$c['k'] ?\?= 'elem'; echo $a, $b, $c['k'];"},
    {"inc_dec",
     "<?php $i = 5; $j = $i++; $k = ++$i; echo $i, $j, $k; $a = [1]; $a[0]++; ++$a[0]; "
     "echo $a[0];"},
    {"ternary_and_coalesce", "<?php echo 0 ?: 5, ' ', 'a' ?: 5, ' ', null ?? 'n', ' ', 0 ?? 5;"},
    {"comparisons",
     "<?php echo (int)('abc' == 0), (int)('1' == '01'), (int)('10' == '1e1'), "
     "(int)(null == false), (int)([] == false), (int)('abc' < 'abd');",
     "111111"},
    {"casts",
     "<?php echo (int)'12abc', (string)1.0, (int)'0x1A', (bool)'0' ? 'T' : 'F', "
     "(int)3.99, (float)'1.5e3';",
     "12126F31500"},
    {"bitwise",
     "<?php echo 1 << 3, ' ', -8 >> 1, ' ', 5 & 3, ' ', 5 | 3, ' ', 5 ^ 3, ' ', ~5, ' ', "
     "'ab' ^ '  ';"},
    {"logical_value", "<?php echo 1 && 2; echo ' '; echo 0 || 'x';", "2 x"},
    {"shift_wrap", "<?php echo 1 << 64;", "1"},
    {"int_overflow", "<?php echo 9223372036854775807 + 1;", "-9223372036854775808"},
    {"inc_string", "<?php $s = 'a'; $s++; echo $s;", "1"},
    {"array_cast_null", "<?php $a = (array) null; foreach ($a as $k => $v) echo \"[$k]\";", "[0]"},
    {"try_catch",
     "<?php try { throw 42; } catch (Exception $e) { echo 'caught'; } "
     "finally { echo '!'; }",
     "caught!"},
    {"static_vars", "<?php static $n = 0; $n++; echo $n;"},
    {"isset_empty",
     "<?php $a = ['k' => 0]; echo (int)isset($a['k']), (int)isset($a['z']), "
     "(int)empty($a['k']), (int)empty($u), (int)isset($u);"},
    {"define_constant", "<?php define('FOO', 1); echo FOO; echo PHP_INT_MAX; echo PHP_EOL;"},
    {"unknown_constant", "<?php echo @BAR_BAZ;", "BAR_BAZ"},
    {"unset_var", "<?php $a = 1; unset($a); echo isset($a) ? 'set' : 'unset';"},
    {"print_value", "<?php $r = print 'a'; echo $r;"},
    {"echo_inline_html", "<?php echo 'a'; ?>dropped<?php echo 'b';", "ab"},
    {"die_output", "<?php echo 'a'; die('x');"},
    {"nowdoc", "<?php echo <<<'EOT'\nline $n\nEOT;\n"},
    {"negative_zero", "<?php echo -0.0, ' ', 1e15, ' ', 0.00001;", "0 1000000000000000 0.00001"},
    {"float_precision", "<?php echo 0.1 + 0.2;", "0.30000000000000004"},
    {"division_by_zero", "<?php $r = 1 / 0; echo $r === false ? 'false' : 'other';", "false"},
    {"append_to_elements",
     "<?php $a = ['k' => 'x']; $i = 0; for ($j = 0; $j < 5; $j++) { "
     "$a['k'] .= $j; $a['n'] .= 'y'; $a[0] .= 'z'; $a[$i] .= '!'; } "
     "echo $a['k'], $a['n'], $a[0];"},
    // Shapes of decoding loops in obfuscated files (through the builtin library).
    {"xor_decode_loop",
     "<?php $x = 'ifmmp'; $o = ''; for ($i = 0; $i < strlen($x); $i++) { "
     "$o .= chr(ord($x[$i]) - 1); } echo $o;"},
    {"name_from_offsets",
     "<?php $s = 'abcdefghijklmnopqrstuvwxyz'; $f = \"$s[18]$s[19]$s[17]\" . "
     "'len'; echo $f, ':', $f('four');"},
    {"table_lookup",
     "<?php $GLOBALS['_t_'] = ['ba', 'se', '64_', 'dec', 'ode']; "
     "$n = implode('', $GLOBALS['_t_']); echo $n('aGVsbG8=');"},
    {"object_property",
     "<?php class Box {} $o = new Box; $o->p = 'v'; $o->list[1] = 5; $n = 'p'; "
     "echo $o->p, $o->list[1], $o->$n, \"$o->p\";"},
    {"object_property_inc",
     "<?php class Box {} $o = new Box; $o->n = 1; $o->n++; $o->n += 5; echo $o->n;"},
};

// The expectations are non-fatal, so one run reports every failing row instead of stopping at the
// first.
TEST(EvaluatorDifferential, AgreesWithReferenceOrDeviatesOnPurpose) {
  for (const auto& c : kDiffCases) {
    // The trace lasts until the end of this iteration, so it covers both the success check and
    // whichever output comparison follows.
    SCOPED_TRACE(c.name);
    auto ours = run_php(c.code);
    // The message is evaluated only when the check fails, which matters because error() may be
    // read only when the result holds no value. Programs that stop early, such as die_output, must
    // also come back with a value here.
    EXPECT_TRUE(ours.result.has_value()) << ours.result.error().debug();
    if (c.deviates) {
      // The stored text is the whole output run together. For casts, the pieces 12, 1, 26, F, 3
      // and 1500 give 12126F31500.
      EXPECT_EQ(ours.output, c.deviates);
      // Leaves before the reference is asked, since its answer is expected to differ; these rows
      // are therefore checked in full on every host.
      continue;
    }
    auto ref = reference_output(c.code);
    // A skipped comparison is not reported, so a passing run alone does not show that the outputs
    // were compared. A new row whose output must be checked everywhere needs its text stored in
    // the case.
    if (!ref) continue;  // no reference interpreter on this host
    // Nothing is trimmed at this point, so trailing whitespace counts, such as the line end that
    // define_constant prints last.
    EXPECT_EQ(ours.output, *ref);
  }
}

}  // namespace
}  // namespace php_vm::evaluator
