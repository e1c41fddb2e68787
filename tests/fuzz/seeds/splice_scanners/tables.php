echo 1;
<?php $GLOBALS['t']=Array('a','b');
$GLOBALS['t'][1](base64_decode('ZWNo' . 'byAxOw=='));
?> <b>x</b>
