<?php
namespace App\Sub;
use Foo\Bar as Baz;
abstract class A extends \Base implements I { const X = 1; private static $c = []; var $v;
  abstract protected function f(); public function g(int $a = 2): ?self { return $a; } }
interface I { function f(); }
function &h(array $a = [], ?T $b = null, ...$rest) { static $s = 0, $t; global $g, ${'n'}; }
$c = function ($x) use (&$y, $z) { return $x; };
[$p, [$q, $r]] = $arr; list($s, , $t) = $arr;
$o->$m(1)->p[0]{1}; C::$v = C::k(2) . C::class; new \A\B(1); @eval(base64_decode($z));
$r = -$a ** 2 * !$b instanceof C ?: $d ?? $e or $f and $g xor $h;
