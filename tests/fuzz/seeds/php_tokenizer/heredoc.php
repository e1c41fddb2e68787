<?php $h = <<<EOT
  one
two
EOT;
$n = <<<'N'
raw $x
N;
