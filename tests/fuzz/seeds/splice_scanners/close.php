if(1){echo 1;die;}
<?php preg_replace("/x/e", $y, ""); exit; ?>
{${eval(echo 1;)}}
