<?php $x = ((((((((((1))))))))));
$y = "a$b" . (int) $c . (string) $d;
create_function('$a', 'return $a;');
define('K', 1); defined('K'); isset($a[1]); empty($b); die(1);