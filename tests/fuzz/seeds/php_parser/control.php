<?php
if ($a): echo 1; elseif ($b): echo 2; else: echo 3; endif;
for ($i = 0, $j = 1; $i < 3; $i++) { continue; }
foreach ($arr as $k => &$v) { $v **= 2; $w ??= $v; }
switch ($x) { case 1; echo 1; break; default: echo 2; }
while (1): break; endwhile;
do { $n--; } while ($n > 0);
try { f(); } catch (\A\B | C $e) { throw $e; } finally { }
goto end; end: return;
