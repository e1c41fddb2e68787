<?php
$s = '';
for ($i = 0; $i < 10; $i++) { $s .= chr_($i) . $i; if ($i % 3 == 0) continue; }
while (true) { $n = isset($n) ? $n + 1 : 0; if ($n > 5) break; }
do { $k = ($k ?? 0) + 1; } while ($k < 3);
foreach ([1, 'a' => 2, 3] as $key => $val) { echo "$key=$val;"; }
switch ($s[0]) { case '0': echo 'zero'; break; default: echo 'other'; }
a: $g = ($g ?? 0) + 1; if ($g < 3) goto a;
