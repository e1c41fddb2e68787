/*
 * Each block draws a payload from echo(), encodes it here and pastes the result into PHP text that
 * undoes the encoding; add() then appends the fixture. The encoders run in the reverse order of
 * the PHP calls that decode. Markers are numbered from the current length of the list, so
 * inserting a block renumbers those after it.
 */
#include "tests/support/obfuscated_php.hpp"

#include <algorithm>

#include "tests/support/tesmira_writer.hpp"

namespace test_support {
namespace {

const std::string kPrefix = "<?php\n$site_name = 'Example shop';\n$page_items = array(3, 5, 8);\n";
const std::string kSuffix = "\n?>\n<div class=\"footer\">All rights reserved, Example shop</div>\n";

std::string b64(const std::string& s) { return base64_encode(s); }

std::string reversed(std::string s) {
  std::reverse(s.begin(), s.end());
  return s;
}

// eval(gzinflate(str_rot13(base64_decode('...')))) around `code`.
std::string gz_rot_layer(const std::string& code) {
  // PHP evaluates from the inside out: Base64, ROT13, inflate. The code is therefore deflated
  // first, and ROT13 runs over the raw compressed bytes.
  return "eval(gzinflate(str_rot13(base64_decode('" + b64(rot13(raw_deflate(code))) + "'))));";
}

std::string xored(const std::string& data, const std::string& key) {
  std::string out = data;
  // The key repeats: with "qv7", byte 3 meets 'q' again, as in the PHP loop of xor_loop. It must
  // not be empty, since its length is the divisor.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ key[i % key.size()]);
  return out;
}

}  // namespace

std::vector<ObfuscatedPhp> obfuscated_php_fixtures() {
  std::vector<ObfuscatedPhp> out;
  // Call echo() before the add() of the same fixture: both read out.size(), and after the append
  // the marker would be one higher. The returned pointer may dangle after the next append, so use
  // it at once.
  auto add = [&](std::string name, std::string payload, const std::string& construct) {
    ObfuscatedPhp f;
    f.name = std::move(name);
    f.marker = "MARKER_" + std::to_string(out.size() + 1);
    f.payload = std::move(payload);
    f.prefix = kPrefix;
    f.suffix = kSuffix;
    f.content = kPrefix + construct + kSuffix;
    out.push_back(std::move(f));
    return &out.back();
  };
  auto echo = [&] { return "echo \"MARKER_" + std::to_string(out.size() + 1) + "\";"; };

  {
    const std::string p = echo();
    add("eval_base64", p, "eval(base64_decode('" + b64(p) + "'));")->plain_base64 = true;
  }
  {
    const std::string p = echo();
    const std::string l3 = gz_rot_layer(gz_rot_layer(gz_rot_layer(p)));
    add("three_layers_and_strrev", p, "eval(strrev(base64_decode('" + b64(reversed(l3)) + "')));");
  }
  {
    const std::string p = echo();
    // chr(97) and chr(115) give "as"; with 'se' and 'rt' the name becomes "assert".
    add("names_from_pieces_and_chr", p,
        "$x = base64_decode('" + b64(p) +
            "');\n$f = chr(97) . chr(115);\n$f .= 'se';\n$f .= "
            "'rt';\n$f($x);");
  }
  {
    const std::string p = echo();
    add("eval_through_variable", p,
        "$code = base64_decode('" + b64(p) + "');\n$f = 'ev'.'al';\n$f($code);");
  }
  {
    const std::string p = echo();
    add("call_user_func_assert", p,
        "call_user_func(\"as\" . \"se\" . \"rt\", base64_decode('" + b64(p) + "'));");
  }
  {
    // A lambda body is captured from 20 bytes on.
    const std::string p = echo() + " return 1;";
    // The echo statement alone is 16 bytes; the 10-byte tail lifts it to 26.
    add("create_function", p,
        "$lambda = create_function('', base64_decode('" + b64(p) + "'));\n$lambda();");
  }
  {
    const std::string p = echo() + " return 1;";
    // The leading brace closes the lambda's body early and the trailing slashes comment out the
    // real closing brace, so the payload runs on creation, without a call of $lambda.
    add("create_function_injection", p,
        "$lambda = create_function('', base64_decode('" + b64("}" + p + "//") + "'));");
  }
  {
    const std::string p = echo();
    add("user_decoder_function", p,
        "function qv_decode($s) { return base64_decode(strrev($s)); }\neval(qv_decode('" +
            reversed(b64(p)) + "'));");
  }
  {
    const std::string p = echo();
    add("xor_loop", p,
        "$k = 'qv7';\n$d = base64_decode('" + b64(xored(p, "qv7")) +
            "');\n$o = '';\nfor ($i = 0; $i < strlen($d); $i++) { $o .= $d[$i] ^ $k[$i % "
            "strlen($k)]; }\neval($o);");
  }
  {
    const std::string p = echo();
    add("globals_string_table", p,
        "$GLOBALS['_qv_'] = array(base64_decode('" + b64("assert") +
            "'), 'base64_decode');\n$GLOBALS['_qv_'][0]($GLOBALS['_qv_'][1]('" + b64(p) + "'));");
  }
  {
    // A dropper writes a PHP file; its data is the payload (20 bytes at least).
    const std::string p = "<?php " + echo();
    add("dropper_file_put_contents", p,
        "file_put_contents('/tmp/qv_dropped.php', base64_decode('" + b64(p) + "'));")
        ->payload_runs = false;
  }
  {
    const std::string p = echo();
    std::string code = p;
    for (int i = 0; i < 21; ++i) code = "eval(base64_decode('" + b64(code) + "'));";
    add("nested_evals_21", p, code)->payload_runs = false;
  }
  {
    const std::string p = echo();
    // The eval stands before the first qv_loop call, so the payload has run by the time the depth
    // error ends the script.
    add("endless_recursion", p,
        "function qv_loop($n) { return qv_loop($n + 1); }\neval(base64_decode('" + b64(p) +
            "'));\nqv_loop(0);")
        ->run_error = "runtime error: maximum call depth exceeded";
    out.back().plain_base64 = true;
  }
  return out;
}

}  // namespace test_support
