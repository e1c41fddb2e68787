<?php
echo 1 + '1', 2 - 3.5, 7 / 2, 7 % -3, 2 ** 64, 1 << 65, -8 >> 1, 'ab' ^ '  ', ~'A', !0;
echo (int)'0x1A', (float)'1e999', (string)0.1, (bool)'0', (array)null, -PHP_INT_MIN;
echo 9223372036854775807 + 1, PHP_INT_MIN / -1, PHP_INT_MIN % -1, '10' < '9a', null == [];
$o = new stdClass; $o->p = 1; $o->q[2] = 3; $o->p++; $m = 'p'; echo $o->$m, "$o->p";
try { throw new Exception('x'); } catch (E $e) { echo $e->message; } finally { echo 'f'; }
echo @$undefined['x'], FOO, defined('FOO') ? 1 : 0; define('FOO', 2); echo FOO;
