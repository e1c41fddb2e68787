<?php $a = 1; eval(base64_decode("ZWNobyAxOw==")); ?>
<?php
$x=0;$y=null;
function d($s){return strrev($s);}
eval(d("x")); // tail
__halt_compiler();DATA