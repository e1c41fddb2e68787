// Obfuscated PHP files built around the benign payload echo "MARKER_n";, one per wrapping
// technique the deobfuscation must see through. Each file is clean code, the obfuscated
// construct, then clean markup after a close tag, so that tests can check that the splice
// keeps both clean parts and puts the payload between them. The marker never appears in the
// file's own bytes, only in what the interpreter decodes.
#pragma once

#include <string>
#include <vector>

namespace test_support {

struct ObfuscatedPhp {
  std::string name;     // the technique, e.g. "eval_base64"
  std::string marker;   // "MARKER_<n>": found only in the decoded payload
  std::string payload;  // the decoded code, echo "MARKER_<n>"; (with a benign tail where a sink
                        // needs length)
  std::string prefix;   // the file's clean code before the construct (from the open tag)
  std::string suffix;   // the clean markup after the construct
  std::string content;  // the whole file
  // False when the payload is captured but not run (nesting too deep, or a dropper's data).
  bool payload_runs = true;
  std::string run_error;  // the error the run ends with, when it is meant to end with one
  // A bare eval(base64_decode('...')) that the scanner's inline base64 expansion opens
  // without the interpreter, so a scan finds it even without --deobfuscate.
  bool plain_base64 = false;
};

// The fixtures, numbered from 1 in this order.
std::vector<ObfuscatedPhp> obfuscated_php_fixtures();

}  // namespace test_support
